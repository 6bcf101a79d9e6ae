#include "platform/MainQueue.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "platform/RunLoop.h"

namespace qs {

void MainQueue::async(std::function<void()> block) { RunLoop::instance().post(std::move(block)); }

void MainQueue::sync(std::function<void()> block) {
  if (isMainThread()) {
    block();
    return;
  }
  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool done = false;
  std::exception_ptr failure;
  async([&] {
    try {
      block();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(doneMutex);
    done = true;
    doneCv.notify_one();
  });
  std::unique_lock lock(doneMutex);
  doneCv.wait(lock, [&] { return done; });
  if (failure) std::rethrow_exception(failure);
}

bool MainQueue::isMainThread() { return RunLoop::isMainThread(); }

}  // namespace qs
