/*
 * Implements Timer on top of the main RunLoop. Construction clamps a repeating interval, while
 * scheduling, moving and invalidating are handed to the loop. Reads of mutable state take the
 * loop's mutex, which guards every timer's schedule.
 */
#include "platform/Timer.h"

#include <algorithm>
#include <mutex>

#include "platform/RunLoop.h"

namespace qs {

namespace {
// Floor for repeating intervals, so that a zero or negative one cannot make the timer due again on
// every pass.
constexpr std::chrono::microseconds kShortestRepeatInterval{100};
}

Timer::Timer(Clock::time_point fireDate, Clock::duration interval, bool repeats, Block block)
    : m_fireDate(fireDate),
      m_interval(repeats ? std::max<Clock::duration>(interval, kShortestRepeatInterval) : interval),
      m_repeats(repeats),
      m_block(std::make_shared<const Block>(std::move(block))) {}

Timer::~Timer() = default;

std::shared_ptr<Timer> Timer::scheduledTimer(Clock::duration interval, bool repeats, Block block) {
  return scheduledTimer(Clock::now() + interval, interval, repeats, std::move(block));
}

std::shared_ptr<Timer> Timer::scheduledTimer(Clock::time_point fireDate, Clock::duration interval, bool repeats,
                                             Block block) {
  // Built with new because the constructor is private, where make_shared could not reach it.
  std::shared_ptr<Timer> timer(new Timer(fireDate, interval, repeats, std::move(block)));
  RunLoop::instance().scheduleTimer(timer);
  return timer;
}

Timer::Clock::time_point Timer::fireDate() const {
  std::lock_guard lock(RunLoop::instance().m_mutex);
  return m_fireDate;
}

void Timer::setFireDate(Clock::time_point date) { RunLoop::instance().rescheduleTimer(*this, date); }

Timer::Clock::duration Timer::interval() const { return m_interval; }

bool Timer::repeats() const { return m_repeats; }

bool Timer::isValid() const {
  std::lock_guard lock(RunLoop::instance().m_mutex);
  return m_valid;
}

void Timer::invalidate() { RunLoop::instance().unscheduleTimer(*this); }

void Timer::fire() {
  std::shared_ptr<const Block> block;
  {
    std::lock_guard lock(RunLoop::instance().m_mutex);
    if (!m_valid) return;
    // The shared copy keeps the block alive while it runs, even if invalidate() releases it
    // meanwhile.
    block = m_block;
  }
  if (block) (*block)(*this);
  if (!m_repeats) invalidate();
}

}  // namespace qs
