/*
 * Keeps two tables of failure entries, one keyed by user name and one by caller address, behind
 * one mutex: allows only reads them, failed counts into both through count, which starts or
 * lengthens a back-off, and succeeded drops only the name's entry. Either table can refuse a check
 * on its own, and an empty address is never counted or checked.
 */
#include "service/SignInGuard.h"

#include <algorithm>

#include "platform/StringFormat.h"

namespace qs::service {

namespace {

// Past this many entries a table drops what it has forgotten; past the
// second, also the counts that block nothing yet (many names or addresses
// failing once each).
constexpr size_t kPruneAbove = 10000;
constexpr size_t kHardLimit = 100000;

// Whole seconds to the end of a back-off, rounded up and at least 1, so a log text never reads 0:
// 200 ms left gives 1, 60.2 s gives 61.
long long secondsLeft(SignInGuard::Clock::time_point until, SignInGuard::Clock::time_point now) {
  auto left = std::chrono::ceil<std::chrono::seconds>(until - now).count();
  return std::max<long long>(left, 1);
}

}  // namespace

SignInGuard::SignInGuard(SignInLimits limits) : m_limits(limits) {}

bool SignInGuard::allows(const std::string& userName, const std::string& address, std::string* why) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(m_mutex);
  auto name = m_names.find(userName);
  if (name != m_names.end() && now < name->second.blockedUntil) {
    *why = stringWithFormat("%d failed sign-ins for this user name, backing off for %lld more seconds",
                            name->second.failures, secondsLeft(name->second.blockedUntil, now));
    return false;
  }
  auto from = address.empty() ? m_addresses.end() : m_addresses.find(address);
  if (from != m_addresses.end() && now < from->second.blockedUntil) {
    *why = stringWithFormat("%d failed sign-ins from this address, backing off for %lld more seconds",
                            from->second.failures, secondsLeft(from->second.blockedUntil, now));
    return false;
  }
  return true;
}

SignInGuard::Clock::duration SignInGuard::count(Table& table, const std::string& key, int limit,
                                                Clock::time_point now) {
  // Pruning runs before the lookup, so it may erase this key's stale entry, which table[key] then
  // makes again with no failures.
  if (table.size() > kPruneAbove) prune(table, now);
  Entry& e = table[key];
  // An entry idle past kForgetAfter, measured from its last failure or the end of its back-off,
  // whichever is later, starts again from zero, so a key blocked long ago gets the first back-off
  // again rather than a doubled one.
  if (e.failures > 0 && now - std::max(e.last, e.blockedUntil) > kForgetAfter) e = Entry{};
  ++e.failures;
  e.last = now;
  // The back-off starts at the limit-th failure itself; a limit of 0 or less counts failures but
  // never blocks.
  if (limit <= 0 || e.failures < limit) return Clock::duration::zero();
  // Doubling is capped at 6: with the defaults (limit 5, 60 s) failure 5 gives 60 s, failure 6
  // gives 120 s, and failure 11 or later gives 64 × 60 = 3840 s.
  const int doublings = std::min(e.failures - limit, 6);
  const Clock::duration backoff = std::chrono::duration_cast<Clock::duration>(m_limits.backoff) * (1 << doublings);
  e.blockedUntil = now + backoff;
  return backoff;
}

bool SignInGuard::failed(const std::string& userName, const std::string& address, std::string* why) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(m_mutex);
  const Clock::duration byName = count(m_names, userName, m_limits.accountFailures, now);
  const Clock::duration byAddress =
      address.empty() ? Clock::duration::zero() : count(m_addresses, address, m_limits.addressFailures, now);
  if (byName == Clock::duration::zero() && byAddress == Clock::duration::zero()) return false;
  std::string text;
  if (byName != Clock::duration::zero())
    text = stringWithFormat("%d failed sign-ins for this user name: backing off for %lld seconds",
                            m_names[userName].failures, secondsLeft(now + byName, now));
  if (byAddress != Clock::duration::zero())
    text +=
        stringWithFormat("%s%d failed sign-ins from this address: backing off for %lld seconds",
                         text.empty() ? "" : "; ", m_addresses[address].failures, secondsLeft(now + byAddress, now));
  *why = text;
  return true;
}

void SignInGuard::succeeded(const std::string& userName) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_names.erase(userName);
}

void SignInGuard::prune(Table& table, Clock::time_point now) {
  for (auto it = table.begin(); it != table.end();) {
    const Entry& e = it->second;
    it = now - std::max(e.last, e.blockedUntil) > kForgetAfter ? table.erase(it) : std::next(it);
  }
  if (table.size() <= kHardLimit) return;
  // Runs only when dropping forgotten entries was not enough: every entry not blocking right now
  // goes, counts below their limit included, so blocked keys keep their back-off.
  for (auto it = table.begin(); it != table.end();)
    it = now >= it->second.blockedUntil ? table.erase(it) : std::next(it);
}

}  // namespace qs::service
