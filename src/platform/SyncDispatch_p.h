#pragma once

// Shared by the queues' sync(): hands a block to another thread through
// `post` and waits until it has run there.

#include <functional>

namespace qs::detail {

// Queues `block` with `post` and blocks until it has run; an exception the
// block throws is rethrown in the caller. REQUIRES: the caller is not the
// thread that will run the block (the callers run it directly then).
void postAndWait(const std::function<void(std::function<void()>)>& post, std::function<void()> block);

}  // namespace qs::detail
