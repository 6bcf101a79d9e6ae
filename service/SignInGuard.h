#pragma once

// SignInGuard: slows down password guessing. Failed password checks are
// counted per user name (known or not, so that the back-off tells nothing
// about which names exist) and per caller address. Once a name or an address
// reaches its limit of failures, every check for it is refused without
// looking at the password, for a back-off time that doubles with each
// further failure (at most 64 times the first). A right password clears the
// count of its user name (not that of the address, so that one good account
// cannot be used to go on guessing another's). Counts are forgotten
// `kForgetAfter` after the last failure or back-off of their key.
//
// Held in memory only: a restart forgets every count.
//
// Thread-safety: every member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qs::service {

struct SignInLimits {
  // Failed checks of one user name before it backs off. Default 5.
  int accountFailures = 5;
  // Failed checks from one caller address before it backs off. Default 20.
  int addressFailures = 20;
  // The first back-off; each further failure doubles it, up to 64 times.
  // Default 60 seconds.
  std::chrono::milliseconds backoff{60000};
};

class SignInGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kForgetAfter{15};

  explicit SignInGuard(SignInLimits limits);

  // Whether a password check for `userName` from `address` may run now.
  // False during a back-off, with `why` set to a text for the log.
  bool allows(const std::string& userName, const std::string& address, std::string* why);
  // A failed check; true when it started a back-off, with `why` set.
  bool failed(const std::string& userName, const std::string& address, std::string* why);
  // A right password for `userName`.
  void succeeded(const std::string& userName);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last{};
    Clock::time_point blockedUntil{};
  };
  using Table = std::unordered_map<std::string, Entry>;
  // Counts one failure of `key`; the back-off it starts (zero for none).
  Clock::duration count(Table& table, const std::string& key, int limit, Clock::time_point now);
  // Drops forgotten entries once the table grows large.
  static void prune(Table& table, Clock::time_point now);

  const SignInLimits m_limits;
  std::mutex m_mutex;
  Table m_names;
  Table m_addresses;
};

}  // namespace qs::service
