#pragma once

// ConfirmationWindow: a bounded number of service calls in flight at once,
// each on a thread of its own, handed back in the order they were asked.
//
// The protect run confirms every uploaded file with a call of its own; on a
// wide-area link each call costs a round trip. The window lets up to
// `capacity` of them travel together, so a round trip is paid about once per
// window instead of once per file. Each worker thread keeps its own
// connection (a SoapRelay helper in serve mode is per thread), so the calls
// really run side by side.
//
// The caller submits a call, gets a ticket, and later takes the outcome of
// the oldest ticket with takeOldest() (waiting if it is still running), or
// asks whether the oldest is done already. Nothing about the store happens
// here: the caller applies each outcome on its own thread, after the call
// succeeded, so the store never records a file as confirmed before its own
// confirmation came back.
//
// Thread-safety: submit, takeOldest, oldestIsDone and the counts are for the
// one owning thread; the calls themselves run on the workers. The
// destructor waits for the calls already running and drops the queued ones.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Error.h"

namespace qs {

class ConfirmationWindow {
 public:
  using Call = std::function<bool(Error* error)>;
  struct Outcome {
    bool ok = false;
    Error error;
  };

  // `capacity` workers (at least 1); they start on the first submit.
  explicit ConfirmationWindow(size_t capacity);
  ~ConfirmationWindow();
  ConfirmationWindow(const ConfirmationWindow&) = delete;
  ConfirmationWindow& operator=(const ConfirmationWindow&) = delete;

  size_t capacity() const { return m_capacity; }
  // Calls submitted and not yet taken.
  size_t pending() const { return m_order.size(); }
  bool full() const { return m_order.size() >= m_capacity; }

  // Queues `call`; it starts as soon as a worker is free. REQUIRES: !full().
  void submit(Call call);
  // True when there is a pending call and the oldest has finished.
  bool oldestIsDone() const;
  // Waits for the oldest pending call and hands back its outcome.
  // REQUIRES: pending() > 0.
  Outcome takeOldest();

 private:
  struct Slot {
    Call call;
    bool started = false;
    bool done = false;
    Outcome outcome;
  };
  void startWorkers();
  void work();

  const size_t m_capacity;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;  // workers: a call was queued, or stop
  mutable std::condition_variable m_finished;
  std::deque<std::shared_ptr<Slot>> m_order;   // owner's view: submitted, not taken
  std::deque<std::shared_ptr<Slot>> m_queued;  // waiting for a worker
  std::vector<std::thread> m_workers;
  bool m_stop = false;
};

}  // namespace qs
