#include "platform/DispatchQueue.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/CurrentQueue_p.h"
#include "platform/MainQueue.h"
#include "platform/SyncDispatch_p.h"

namespace qs {

namespace detail {

namespace {
thread_local const std::string* t_currentQueueLabel = nullptr;
}

void setCurrentQueueLabel(const std::string* label) { t_currentQueueLabel = label; }
const std::string* currentQueueLabel() { return t_currentQueueLabel; }

}  // namespace detail

// Everything the worker threads touch lives here, shared between the queue
// object and its threads, so that a thread never depends on the DispatchQueue
// object itself (which may be destroyed from inside one of its blocks).
struct DispatchQueue::State {
  std::string label;
  size_t width = 1;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> blocks;
  bool stopping = false;
  std::vector<std::thread> threads;
};

namespace {

// Linux limits thread names to 15 characters; the tail of a reverse-DNS
// label is the telling part.
void nameThisThread(const std::string& label) {
  std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

DispatchQueue::DispatchQueue(std::string label) : DispatchQueue(std::move(label), 1) {}

DispatchQueue::DispatchQueue(std::string label, size_t width) : m_state(std::make_shared<State>()) {
  m_state->label = std::move(label);
  m_state->width = std::max<size_t>(width, 1);
  for (size_t i = 0; i < m_state->width; ++i) m_state->threads.emplace_back(&DispatchQueue::workerLoop, m_state);
}

DispatchQueue::~DispatchQueue() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(m_state->mutex);
    m_state->stopping = true;
    threads.swap(m_state->threads);
  }
  m_state->cv.notify_all();
  const auto self = std::this_thread::get_id();
  for (auto& thread : threads) {
    if (thread.get_id() == self)
      thread.detach();  // destroyed from our own block: this thread drains and ends on its own
    else
      thread.join();
  }
}

void DispatchQueue::workerLoop(std::shared_ptr<State> state) {
  nameThisThread(state->label);
  detail::setCurrentQueueLabel(&state->label);
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->cv.wait(lock, [&] { return !state->blocks.empty() || state->stopping; });
    if (state->blocks.empty()) break;  // stopping and drained
    auto block = std::move(state->blocks.front());
    state->blocks.pop_front();
    lock.unlock();
    block();
    block = nullptr;  // release captures before taking the lock again
    lock.lock();
  }
  detail::setCurrentQueueLabel(nullptr);
}

void DispatchQueue::async(std::function<void()> block) {
  {
    std::lock_guard lock(m_state->mutex);
    m_state->blocks.push_back(std::move(block));
  }
  m_state->cv.notify_one();
}

void DispatchQueue::async(DispatchGroup& group, std::function<void()> block) {
  group.enter();
  async([&group, block = std::move(block)] {
    block();
    group.leave();
  });
}

bool DispatchQueue::isCurrent() const { return detail::currentQueueLabel() == &m_state->label; }

void DispatchQueue::sync(std::function<void()> block) {
  if (isCurrent()) {
    block();
    return;
  }
  detail::postAndWait([this](std::function<void()> b) { async(std::move(b)); }, std::move(block));
}

const std::string& DispatchQueue::label() const { return m_state->label; }

size_t DispatchQueue::width() const { return m_state->width; }

std::string DispatchQueue::currentQueueLabel() {
  if (const std::string* label = detail::currentQueueLabel()) return *label;
  return MainQueue::isMainThread() ? "main" : "";
}

DispatchQueue& DispatchQueue::globalBackground() {
  // Never destroyed: blocks may still be queued from other threads while the
  // process exits.
  static DispatchQueue* queue = [] {
    const unsigned cores = std::thread::hardware_concurrency();
    return new DispatchQueue("global.background", std::clamp<size_t>(cores, 2, 4));
  }();
  return *queue;
}

}  // namespace qs
