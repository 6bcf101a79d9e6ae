/*
 * Forwards blocks to the main RunLoop. async posts a block; sync runs it inline on the main
 * thread, or else posts it and waits.
 */
#include "platform/MainQueue.h"

#include "platform/RunLoop.h"
#include "platform/SyncDispatch_p.h"

namespace qs {

void MainQueue::async(std::function<void()> block) { RunLoop::instance().post(std::move(block)); }

void MainQueue::sync(std::function<void()> block) {
  if (isMainThread()) {
    block();
    return;
  }
  detail::postAndWait(&MainQueue::async, std::move(block));
}

bool MainQueue::isMainThread() { return RunLoop::isMainThread(); }

}  // namespace qs
