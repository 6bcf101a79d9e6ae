#pragma once

// Private to the platform layer: the label of the queue whose work the
// calling thread is running. Worker threads of DispatchQueue and
// OperationQueue set it for the lifetime of the thread; other threads leave
// it null. Read through DispatchQueue::currentQueueLabel().

#include <string>

namespace qs::detail {

// The label of the current thread's queue, or null. The string must outlive
// every use on this thread (the queues keep it in state their threads own).
void setCurrentQueueLabel(const std::string* label);
const std::string* currentQueueLabel();

}  // namespace qs::detail
