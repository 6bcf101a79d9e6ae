/*
 * Runs submitted calls on a fixed pool of worker threads and hands their outcomes back in
 * submission order. Each call lives in a shared Slot held by two queues: m_order, which the owner
 * drains oldest first through takeOldest, and m_queued, which workers pop in the same order. A
 * worker stores the outcome and sets done under the mutex, then wakes the owner through
 * m_finished.
 */
#include "engine/ConfirmationWindow.h"

#include <exception>

#include "logging/Log.h"

namespace qs {

// A capacity of 0 becomes 1, so at least one worker starts and takeOldest can always be answered.
ConfirmationWindow::ConfirmationWindow(size_t capacity) : m_capacity(capacity == 0 ? 1 : capacity) {}

ConfirmationWindow::~ConfirmationWindow() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Setting m_stop and clearing the queue under the lock makes idle workers return; join then
    // waits for calls already running.
    m_stop = true;
    m_queued.clear();
  }
  m_wake.notify_all();
  for (std::thread& worker : m_workers) worker.join();
}

void ConfirmationWindow::startWorkers() {
  m_workers.reserve(m_capacity);
  for (size_t i = 0; i < m_capacity; ++i) m_workers.emplace_back([this] { work(); });
}

void ConfirmationWindow::submit(Call call) {
  // Workers start on the first submit, so a window that never gets a call starts no thread.
  if (m_workers.empty()) startWorkers();
  auto slot = std::make_shared<Slot>();
  slot->call = std::move(call);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_order.push_back(slot);
    m_queued.push_back(std::move(slot));
  }
  m_wake.notify_one();
}

bool ConfirmationWindow::oldestIsDone() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return !m_order.empty() && m_order.front()->done;
}

ConfirmationWindow::Outcome ConfirmationWindow::takeOldest() {
  std::unique_lock<std::mutex> lock(m_mutex);
  std::shared_ptr<Slot> slot = m_order.front();
  // Waits on m_finished until a worker has marked this very slot done; the local shared_ptr keeps
  // the slot alive while waiting.
  m_finished.wait(lock, [&] { return slot->done; });
  m_order.pop_front();
  return std::move(slot->outcome);
}

void ConfirmationWindow::work() {
  for (;;) {
    std::shared_ptr<Slot> slot;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_wake.wait(lock, [&] { return m_stop || !m_queued.empty(); });
      if (m_stop) return;
      slot = std::move(m_queued.front());
      m_queued.pop_front();
      slot->started = true;
    }
    Outcome outcome;
    try {
      outcome.ok = slot->call(&outcome.error);
    } catch (const std::exception& e) {
      QSLogError("\nConfirmationWindow. A call failed with an exception: %s", e.what());
      outcome.ok = false;
      outcome.error = Error{"ConfirmationWindow", 1, e.what()};
    }
    slot->call = nullptr;  // drop what the call held before the owner looks
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      slot->outcome = std::move(outcome);
      slot->done = true;
    }
    m_finished.notify_all();
  }
}

}  // namespace qs
