#include "platform/RunLoop.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/Timer.h"

namespace qs {

namespace {

// Default-constructed (no thread) until a thread is claimed as the main one.
std::atomic<std::thread::id> g_mainThread{};

// How long a loop waiting for a predicate sleeps at most before it looks
// again, so that a flag set by another thread without a wake-up is noticed.
constexpr std::chrono::milliseconds kPredicatePoll{10};
// Timer dates are wall-clock dates; a waiting loop looks again at least this
// often so that a change of the system clock is noticed.
constexpr std::chrono::seconds kWallClockRecheck{1};
// Upper bound of a single wait (keeps duration arithmetic far from overflow).
constexpr std::chrono::hours kLongestWait{1};

}  // namespace

RunLoop& RunLoop::instance() {
  // Never destroyed: other threads may still queue work while the process exits.
  static RunLoop* loop = new RunLoop();
  return *loop;
}

RunLoop& RunLoop::main() {
  std::thread::id none;
  g_mainThread.compare_exchange_strong(none, std::this_thread::get_id());
  return instance();
}

void RunLoop::setMainThread() { g_mainThread.store(std::this_thread::get_id()); }

bool RunLoop::isMainThread() {
  const std::thread::id main = g_mainThread.load();
  if (main == std::thread::id()) return gettid() == getpid();
  return main == std::this_thread::get_id();
}

void RunLoop::run() { loop(nullptr, std::nullopt); }

bool RunLoop::runUntil(Clock::time_point deadline) { return loop(nullptr, deadline) == LoopExit::Stopped; }

bool RunLoop::runUntil(const std::function<bool()>& predicate, std::optional<Clock::time_point> deadline) {
  loop(&predicate, deadline);
  return predicate();
}

RunLoop::LoopExit RunLoop::loop(const std::function<bool()>* predicate, std::optional<Clock::time_point> deadline) {
  if (!isMainThread()) return LoopExit::Deadline;
  {
    std::lock_guard lock(m_mutex);
    ++m_runDepth;
  }
  LoopExit exit;
  for (;;) {
    if (predicate && (*predicate)()) {
      exit = LoopExit::Predicate;
      break;
    }
    {
      std::lock_guard lock(m_mutex);
      if (m_stopRequested) {
        exit = LoopExit::Stopped;
        break;
      }
    }
    const auto now = Clock::now();
    if (deadline && now >= *deadline) {
      exit = LoopExit::Deadline;
      break;
    }
    Clock::duration wait = kLongestWait;
    if (predicate) wait = kPredicatePoll;
    if (deadline) wait = std::min(wait, *deadline - now);
    runPass(wait);
  }
  std::lock_guard lock(m_mutex);
  --m_runDepth;
  // A stop is meant for the loop under way when it was asked for; one that
  // arrives while this loop ends for another reason must not end an outer one.
  m_stopRequested = false;
  return exit;
}

bool RunLoop::runOnce(Clock::duration maxWait) {
  if (!isMainThread()) return false;
  return runPass(maxWait);
}

bool RunLoop::runPass(Clock::duration maxWait) {
  size_t blockCount;
  {
    std::unique_lock lock(m_mutex);
    const auto zero = Clock::duration::zero();
    bool timerDue = !m_timers.empty() && m_timers.begin()->first.first <= std::chrono::system_clock::now();
    if (m_blocks.empty() && !timerDue && !m_stopRequested && maxWait > zero) {
      Clock::duration wait = std::min<Clock::duration>(maxWait, kLongestWait);
      if (!m_timers.empty()) {
        const auto untilTimer = m_timers.begin()->first.first - std::chrono::system_clock::now();
        wait = std::min(
            {wait, std::chrono::duration_cast<Clock::duration>(untilTimer), Clock::duration(kWallClockRecheck)});
        wait = std::max(wait, zero);
      }
      const uint64_t generation = m_wakeGeneration;
      m_cv.wait_for(lock, wait, [&] { return !m_blocks.empty() || m_stopRequested || m_wakeGeneration != generation; });
    }
    blockCount = m_blocks.size();
  }
  // Blocks are taken one at a time so that a block running a nested loop
  // leaves the others queued in order for that loop.
  bool ran = false;
  for (size_t i = 0; i < blockCount; ++i) {
    std::function<void()> block;
    {
      std::lock_guard lock(m_mutex);
      if (m_blocks.empty()) break;
      block = std::move(m_blocks.front());
      m_blocks.pop_front();
    }
    block();
    ran = true;
  }
  if (fireDueTimers()) ran = true;
  return ran;
}

bool RunLoop::isScheduledLocked(const Timer& timer) const {
  auto it = m_timers.find({timer.m_fireDate, timer.m_sequence});
  return it != m_timers.end() && it->second.get() == &timer;
}

bool RunLoop::fireDueTimers() {
  const auto now = std::chrono::system_clock::now();
  std::vector<std::shared_ptr<Timer>> due;
  {
    std::lock_guard lock(m_mutex);
    for (auto it = m_timers.begin(); it != m_timers.end() && it->first.first <= now; ++it) due.push_back(it->second);
  }
  // Each timer due at `now` fires at most once per pass; an earlier one's
  // block may have invalidated or moved a later one, which is checked again.
  bool fired = false;
  for (auto& timer : due) {
    std::shared_ptr<const Timer::Block> block;
    {
      std::lock_guard lock(m_mutex);
      if (!timer->m_valid || !isScheduledLocked(*timer) || timer->m_fireDate > now) continue;
      m_timers.erase({timer->m_fireDate, timer->m_sequence});
      if (timer->m_repeats) {
        const auto periods = (now - timer->m_fireDate) / timer->m_interval + 1;
        timer->m_fireDate += periods * timer->m_interval;
        timer->m_sequence = ++m_timerSequence;
        m_timers.emplace(std::make_pair(timer->m_fireDate, timer->m_sequence), timer);
      }
      block = timer->m_block;
    }
    if (block) (*block)(*timer);
    fired = true;
    if (!timer->m_repeats) {
      // A one-shot timer is spent unless its block set a new fire date.
      std::shared_ptr<const Timer::Block> released;
      std::lock_guard lock(m_mutex);
      if (!isScheduledLocked(*timer)) {
        timer->m_valid = false;
        released = std::move(timer->m_block);
      }
    }
  }
  return fired;
}

void RunLoop::stop() {
  {
    std::lock_guard lock(m_mutex);
    if (m_runDepth == 0) return;
    m_stopRequested = true;
    ++m_wakeGeneration;
  }
  m_cv.notify_all();
}

void RunLoop::runCurrentUntil(Clock::time_point deadline) {
  if (isMainThread())
    instance().runUntil(deadline);
  else
    std::this_thread::sleep_until(deadline);
}

void RunLoop::setDispatcher(Dispatcher dispatcher) {
  std::lock_guard lock(m_mutex);
  m_dispatcher = dispatcher ? std::make_shared<const Dispatcher>(std::move(dispatcher)) : nullptr;
}

std::optional<std::chrono::system_clock::time_point> RunLoop::nextTimerFireDate() const {
  std::lock_guard lock(m_mutex);
  if (m_timers.empty()) return std::nullopt;
  return m_timers.begin()->first.first;
}

void RunLoop::wakeUp() {
  {
    std::lock_guard lock(m_mutex);
    ++m_wakeGeneration;
  }
  notifyWake();
}

// Call without the mutex held: the dispatcher may call back into the loop.
void RunLoop::notifyWake() {
  std::shared_ptr<const Dispatcher> dispatcher;
  {
    std::lock_guard lock(m_mutex);
    dispatcher = m_dispatcher;
  }
  m_cv.notify_all();
  if (dispatcher) (*dispatcher)();
}

void RunLoop::post(std::function<void()> block) {
  {
    std::lock_guard lock(m_mutex);
    m_blocks.push_back(std::move(block));
    ++m_wakeGeneration;
  }
  notifyWake();
}

void RunLoop::scheduleTimer(const std::shared_ptr<Timer>& timer) {
  {
    std::lock_guard lock(m_mutex);
    timer->m_sequence = ++m_timerSequence;
    m_timers.emplace(std::make_pair(timer->m_fireDate, timer->m_sequence), timer);
    ++m_wakeGeneration;
  }
  notifyWake();
}

void RunLoop::unscheduleTimer(Timer& timer) {
  // Released after unlocking: the block's captures and the timer itself may
  // run destructors that call back into the loop.
  std::shared_ptr<Timer> held;
  std::shared_ptr<const Timer::Block> released;
  {
    std::lock_guard lock(m_mutex);
    if (!timer.m_valid) return;
    timer.m_valid = false;
    released = std::move(timer.m_block);
    auto it = m_timers.find({timer.m_fireDate, timer.m_sequence});
    if (it != m_timers.end() && it->second.get() == &timer) {
      held = std::move(it->second);
      m_timers.erase(it);
    }
  }
}

void RunLoop::rescheduleTimer(Timer& timer, std::chrono::system_clock::time_point fireDate) {
  {
    std::lock_guard lock(m_mutex);
    if (!timer.m_valid) return;
    std::shared_ptr<Timer> held;
    auto it = m_timers.find({timer.m_fireDate, timer.m_sequence});
    if (it != m_timers.end() && it->second.get() == &timer) {
      held = std::move(it->second);
      m_timers.erase(it);
    } else {
      held = timer.shared_from_this();  // a one-shot timer re-armed from its own block
    }
    timer.m_fireDate = fireDate;
    timer.m_sequence = ++m_timerSequence;
    m_timers.emplace(std::make_pair(fireDate, timer.m_sequence), std::move(held));
    ++m_wakeGeneration;
  }
  notifyWake();
}

}  // namespace qs
