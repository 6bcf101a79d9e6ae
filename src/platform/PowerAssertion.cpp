/*
 * Counts begun activities and display-sleep assertions in one process-wide atomic counter and
 * hands out tokens from a second counter that starts at 1, so a fresh token or id is non-zero;
 * options and reasons are not used.
 */
#include "platform/PowerAssertion.h"

#include <atomic>

namespace qs {

namespace {
std::atomic<uint64_t> g_nextToken{1};
std::atomic<int64_t> g_active{0};
}  // namespace

PowerAssertion::ActivityToken PowerAssertion::beginActivity(uint64_t, const std::string&) {
  ++g_active;
  return g_nextToken++;
}

void PowerAssertion::endActivity(ActivityToken token) {
  // A zero token marks nothing begun, so ending it leaves the count as it is.
  if (token != 0) --g_active;
}

PowerAssertion::AssertionId PowerAssertion::preventDisplaySleep(const std::string&) {
  ++g_active;
  return static_cast<AssertionId>(g_nextToken++);
}

void PowerAssertion::release(AssertionId id) {
  if (id != 0) --g_active;
}

int64_t PowerAssertion::activeCount() { return g_active.load(); }

}  // namespace qs
