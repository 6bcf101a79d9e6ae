#pragma once

// RunLoop: the main thread's event loop. It runs the blocks queued with
// MainQueue::async/sync and fires the Timers, all on the main thread.
//
// The main thread is the thread that calls RunLoop::setMainThread(), or,
// when no thread has called it, the first thread that calls RunLoop::main().
// Programs call setMainThread() first thing in main(). Until either happens,
// isMainThread() answers for the process's initial thread, and blocks queued
// for the main thread wait until the loop runs.
//
// Two ways of driving the loop:
//  - Headless, the main thread calls run() (until stop()), runUntil() or
//    runOnce() itself.
//  - Under a GUI toolkit, the toolkit's own loop drives it. The GUI installs
//    a dispatcher with setDispatcher(): from then on every wake-up (a queued
//    block, a timer added or moved) calls the dispatcher, from whatever thread
//    caused it. The dispatcher must only arrange for runOnce() to be called
//    soon on the main thread (for example by posting a queued event) and then
//    arm a single-shot toolkit timer for nextTimerFireDate().
//
// Ownership: the main loop is a process-wide object that lives until exit;
// it keeps scheduled timers alive until they are invalidated or, for one-shot
// timers, have fired.
//
// Thread-safety: stop(), wakeUp(), setDispatcher() and nextTimerFireDate()
// may be called from any thread; the run family only on the main thread
// (elsewhere they return at once having done nothing).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace qs {

class Timer;

class RunLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Dispatcher = std::function<void()>;

  // The main thread's loop; the first call claims the calling thread as the
  // main thread unless setMainThread() was called before.
  static RunLoop& main();
  // Makes the calling thread the main thread (also when another thread was
  // claimed before, which only tests should need).
  static void setMainThread();
  static bool isMainThread();

  // Runs blocks and timers until stop() is called.
  void run();
  // Runs until `deadline`, or until stop(). Returns false (reached the
  // deadline) or true (stopped).
  bool runUntil(Clock::time_point deadline);
  // Runs until `predicate` is true (checked between pieces of work and at
  // least every few milliseconds, so a flag set by another thread is noticed
  // without a wake-up), until `deadline` when given, or until stop().
  // Returns the last value of `predicate`.
  bool runUntil(const std::function<bool()>& predicate, std::optional<Clock::time_point> deadline = std::nullopt);
  // Waits up to `maxWait` for work to be due, then runs the blocks queued so
  // far and the timers due now. Returns true when it ran anything.
  bool runOnce(Clock::duration maxWait = Clock::duration::zero());

  // Ends the innermost run() or runUntil() under way on the main thread; does
  // nothing when none is. From another thread, queueing the stop with
  // MainQueue::async avoids racing a loop that is about to start.
  void stop();

  // Runs the loop of the calling thread until `deadline`: the main loop on
  // the main thread; elsewhere, where there is no loop, it simply waits.
  static void runCurrentUntil(Clock::time_point deadline);

  // Installs (or, with null, removes) the GUI's dispatcher; see above.
  void setDispatcher(Dispatcher dispatcher);
  // Fire date of the earliest scheduled timer.
  std::optional<std::chrono::system_clock::time_point> nextTimerFireDate() const;
  // Wakes a waiting loop (or calls the dispatcher).
  void wakeUp();

 private:
  friend class MainQueue;
  friend class Timer;

  RunLoop() = default;
  static RunLoop& instance();

  void post(std::function<void()> block);
  // Timer bookkeeping, called by Timer with the timer's state.
  void scheduleTimer(const std::shared_ptr<Timer>& timer);
  void unscheduleTimer(Timer& timer);
  void rescheduleTimer(Timer& timer, std::chrono::system_clock::time_point fireDate);

  enum class LoopExit { Predicate, Stopped, Deadline };
  // The loop behind run() and runUntil(): `predicate` may be null.
  LoopExit loop(const std::function<bool()>* predicate, std::optional<Clock::time_point> deadline);
  bool runPass(Clock::duration maxWait);
  bool isScheduledLocked(const Timer& timer) const;
  bool fireDueTimers();
  void notifyWake();

  // Guards every member below and the scheduling state of every Timer.
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_blocks;
  // Scheduled timers by (fire date, scheduling sequence): equal dates fire in
  // the order they were scheduled.
  std::map<std::pair<std::chrono::system_clock::time_point, uint64_t>, std::shared_ptr<Timer>> m_timers;
  uint64_t m_timerSequence = 0;
  // Bumped by every wake-up, so a waiting pass can tell it was woken.
  uint64_t m_wakeGeneration = 0;
  int m_runDepth = 0;
  bool m_stopRequested = false;
  std::shared_ptr<const Dispatcher> m_dispatcher;
};

}  // namespace qs
