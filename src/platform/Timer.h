#pragma once

// Timer: a one-shot or repeating timer on the main RunLoop. Its block runs on
// the main thread when the loop runs and the fire date has come; timers due
// together fire in the order of their fire dates (equal dates: in the order
// they were scheduled).
//
// A repeating timer's next fire date is its previous fire date plus the
// interval; when the loop was busy past one or more periods, the timer fires
// once and resumes on its grid (missed periods are not made up).
//
// Ownership: Timers are shared_ptr-owned. The run loop holds a scheduled
// timer until it is invalidated or, being one-shot, has fired, so a caller
// may drop its pointer and let the timer run. Invalidating releases the
// block (and whatever it captured).
//
// Thread-safety: every member may be called from any thread. After
// invalidate() returns the block is not started again; a run already under
// way on the main thread finishes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace qs {

class RunLoop;

class Timer : public std::enable_shared_from_this<Timer> {
 public:
  using Clock = std::chrono::system_clock;
  using Block = std::function<void(Timer&)>;

  // Schedules a timer that first fires `interval` from now.
  static std::shared_ptr<Timer> scheduledTimer(Clock::duration interval, bool repeats, Block block);
  // Schedules a timer that first fires at `fireDate` (at once when past) and,
  // when repeating, every `interval` after. A repeating interval of zero or
  // less is taken as 0.1 ms.
  static std::shared_ptr<Timer> scheduledTimer(Clock::time_point fireDate, Clock::duration interval, bool repeats,
                                               Block block);

  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  Clock::time_point fireDate() const;
  // Moves the next firing of a valid timer; ignored once invalid.
  void setFireDate(Clock::time_point date);
  Clock::duration interval() const;
  bool repeats() const;
  bool isValid() const;
  // Stops the timer for good and releases its block.
  void invalidate();
  // Runs the block now on the calling thread, without changing the schedule
  // of a repeating timer; a one-shot timer is invalidated afterwards.
  void fire();

 private:
  friend class RunLoop;
  Timer(Clock::time_point fireDate, Clock::duration interval, bool repeats, Block block);

  // Guarded by the main RunLoop's mutex.
  Clock::time_point m_fireDate;
  const Clock::duration m_interval;
  const bool m_repeats;
  bool m_valid = true;
  uint64_t m_sequence = 0;  // key in the run loop's schedule, with m_fireDate
  std::shared_ptr<const Block> m_block;
};

}  // namespace qs
