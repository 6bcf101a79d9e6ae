/*
 * Runs a block on another thread through a caller-supplied post function and waits until it has
 * finished, carrying any exception it throws back to the waiting caller.
 */
#include <condition_variable>
#include <exception>
#include <mutex>

#include "platform/SyncDispatch_p.h"

namespace qs::detail {

void postAndWait(const std::function<void(std::function<void()>)>& post, std::function<void()> block) {
  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool done = false;
  std::exception_ptr failure;
  // Capturing the locals by reference works only because this frame waits for `done` before it
  // returns.
  post([&] {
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

}  // namespace qs::detail
