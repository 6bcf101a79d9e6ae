#pragma once

// PowerAssertion: the calls that keep the machine from idle sleep during a
// backup run or a SOAP call (process activities) and the display awake during
// a restore (display-sleep assertions).
//
// This platform offers no such service to an unprivileged desktop program in
// a form worth depending on, so every call here does nothing and hands out
// tokens that are merely counted; the call sites stay as they are so a real
// implementation (for example a logind inhibitor) can be slotted in here.
//
// Thread-safety: every function may be called from any thread.

#include <cstdint>
#include <string>

namespace qs {

class PowerAssertion {
 public:
  using ActivityToken = uint64_t;
  using AssertionId = uint32_t;

  // Options of a user-initiated activity (all bits of 0x00FFFFFF).
  static constexpr uint64_t kActivityUserInitiated = 0x00FFFFFFULL;

  // Begins an activity with `options` and a human-readable `reason`; end it
  // with endActivity(). Returns a non-zero token.
  static ActivityToken beginActivity(uint64_t options, const std::string& reason);
  static void endActivity(ActivityToken token);

  // Asks that the display not go to sleep; release with release(). Returns a
  // non-zero id.
  static AssertionId preventDisplaySleep(const std::string& reason);
  static void release(AssertionId id);

  // Activities and assertions begun and not yet ended (for diagnostics).
  static int64_t activeCount();

  // Scoped form: an activity for the lifetime of the object.
  class Activity {
   public:
    Activity(uint64_t options, const std::string& reason) : m_token(beginActivity(options, reason)) {}
    ~Activity() { endActivity(m_token); }
    Activity(const Activity&) = delete;
    Activity& operator=(const Activity&) = delete;

   private:
    ActivityToken m_token;
  };
};

}  // namespace qs
