/*
 * Runs SOAP calls for the application through a SoapRelay helper process, in the mode that mode()
 * picks for each call. In serve mode each thread owns one long-lived helper, held in a
 * thread_local slot and in a process-wide Registry. acquireHelper marks it busy, exchange writes
 * one frame and reads one back, and releaseHelper either keeps it idle (waking the janitor) or
 * ends it. The janitor, endServingHelpers, thread exit, releaseHelper and the atexit handler all
 * end helpers through takeOutLocked, whose ended flag lets exactly one of them end each process.
 * Per-call mode starts one process per call through runOneCall, with the secrets in its
 * environment.
 */
#include "webservice/SoapRelayClient.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "config/Configuration.h"
#include "logging/Log.h"
#include "platform/Process.h"
#include "util/Base64.h"
#include "webservice/SoapInvocation.h"
#include "webservice/SoapRelay.h"

// Read by currentEnvironment, so that a one-call helper's extra variables are added to this
// process's variables instead of replacing them.
extern char** environ;

namespace qs {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a helper asked to end (its input closed) may take before it is
// killed.
constexpr milliseconds kEndGrace{1000};

// Guards modeOverride(). Both are function-local statics, so they are built on first use from any
// thread.
std::mutex& modeMutex() {
  static std::mutex m;
  return m;
}
std::optional<SoapRelayClient::Mode>& modeOverride() {
  static std::optional<SoapRelayClient::Mode> mode;
  return mode;
}

// ---- Serving helpers ------------------------------------------------------

struct ServingHelper {
  std::filesystem::path path;
  Process process;
  // Guarded by the registry's mutex.
  bool busy = false;           // in a call of its thread
  bool ended = false;          // taken out of the registry; whoever set this ends the process
  bool endAfterCall = false;   // endServingHelpers() came during a call
  Clock::time_point lastUsed;  // end of its last call
};

// Closes the helper's input and allows kEndGrace (1 s) before killing it. Both paths wait, so the
// process is always reaped.
void endGracefully(ServingHelper& helper) {
  helper.process.closeStandardInput();  // the helper reads end of input and exits 0
  if (!helper.process.waitUntilExit(kEndGrace)) {
    helper.process.kill();
    helper.process.waitUntilExit();
  }
}

// Used for a helper that broke in a call and may be stuck: no grace period, killed and then
// reaped.
void endAtOnce(ServingHelper& helper) {
  helper.process.kill();
  helper.process.waitUntilExit();
}

// Declared ahead so that registry() can register it with atexit when the Registry is first built.
void endAllAtExit();

// Every serving helper alive, and the janitor that ends idle ones. Made once
// and kept until the process ends (threads may still call during exit).
struct Registry {
  // Guards helpers, the janitor fields and every ServingHelper's busy, ended, endAfterCall and
  // lastUsed.
  std::mutex mutex;
  // Notified when an idle deadline may now come before the janitor's planned wake-up, when
  // stopping is set, or when the idle limit changes.
  std::condition_variable changed;
  std::vector<std::shared_ptr<ServingHelper>> helpers;
  std::thread janitor;
  // The janitor is started lazily by wakeJanitorForLocked, when a helper first goes idle, not when
  // the Registry is built.
  bool janitorStarted = false;
  // Set only by endAllAtExit. It ends janitorLoop, keeps a new janitor from starting, and makes
  // releaseHelper end helpers instead of keeping them.
  bool stopping = false;
  // When the janitor will look again (max: only when woken).
  Clock::time_point janitorWakeAt = Clock::time_point::max();
  // The test override of kIdleLimit, set by TEST_setIdleLimit.
  std::optional<milliseconds> idleOverride;

  milliseconds idleLimit() const {
    return idleOverride ? *idleOverride : std::chrono::duration_cast<milliseconds>(SoapRelayClient::kIdleLimit);
  }

  // Takes `helper` out; true when the caller must now end its process.
  bool takeOutLocked(const std::shared_ptr<ServingHelper>& helper) {
    // Several parties can try to end one helper: the janitor, thread exit, endServingHelpers,
    // atexit and releaseHelper. The first flips ended and owns the shutdown; the rest get false,
    // so no process is ended twice.
    if (helper->ended) return false;
    helper->ended = true;
    std::erase(helpers, helper);
    return true;
  }

  // Ends idle helpers whose lastUsed plus the idle limit has passed, and otherwise sleeps until
  // the earliest future deadline. Example: with a 60 s limit, a helper last used at t=10 s and now
  // t=50 s, the deadline is 70 s, so the janitor sleeps until 70 s unless woken.
  void janitorLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
      const Clock::time_point now = Clock::now();
      const milliseconds idle = idleLimit();
      std::vector<std::shared_ptr<ServingHelper>> expired;
      Clock::time_point next = Clock::time_point::max();
      for (const auto& helper : helpers) {
        // A busy helper has no deadline. releaseHelper stamps lastUsed and wakes the janitor when
        // the helper goes idle.
        if (helper->busy) continue;
        Clock::time_point deadline = helper->lastUsed + idle;
        if (deadline <= now)
          expired.push_back(helper);
        else
          next = std::min(next, deadline);
      }
      if (!expired.empty()) {
        for (const auto& helper : expired) takeOutLocked(helper);
        // Helpers are taken out under the lock but ended without it, because endGracefully can
        // wait up to kEndGrace for each one. The scan then restarts because the list may have
        // changed meanwhile.
        lock.unlock();
        for (const auto& helper : expired) endGracefully(*helper);
        lock.lock();
        continue;
      }
      // Published so that wakeJanitorForLocked can tell whether a new deadline comes before the
      // planned wake-up.
      janitorWakeAt = next;
      if (next == Clock::time_point::max())
        changed.wait(lock);
      else
        changed.wait_until(lock, next);
      janitorWakeAt = Clock::time_point::max();
    }
  }

  // Called with the mutex held, after `helper` became idle or was added.
  void wakeJanitorForLocked(const ServingHelper& helper) {
    // After stopping no janitor is started, because endAllAtExit has already joined it.
    if (stopping) return;
    // The first idle helper starts the janitor. Its first scan already covers this helper, so no
    // notify is needed.
    if (!janitorStarted) {
      janitorStarted = true;
      janitor = std::thread([this] { janitorLoop(); });
      return;
    }
    // Notifies only when this helper's deadline comes before the janitor's planned wake-up. A
    // later deadline is seen at that wake-up anyway.
    if (helper.lastUsed + idleLimit() < janitorWakeAt) changed.notify_all();
  }
};

Registry& registry() {
  // This lambda runs once under the language's thread-safe static initialisation, so endAllAtExit
  // is registered exactly once.
  static Registry* r = [] {
    auto* made = new Registry;  // kept until the process ends
    std::atexit(endAllAtExit);
    return made;
  }();
  return *r;
}

// Stops and joins the janitor first, so it no longer ends helpers at the same time. It then ends
// every idle helper gracefully and kills the busy ones whose threads are still in a call.
void endAllAtExit() {
  Registry& r = registry();
  std::vector<std::shared_ptr<ServingHelper>> idle;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.stopping = true;
    r.changed.notify_all();
  }
  if (r.janitor.joinable()) r.janitor.join();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    // Iterates over a copy because takeOutLocked erases from r.helpers.
    for (const auto& helper : std::vector<std::shared_ptr<ServingHelper>>(r.helpers)) {
      if (helper->busy) {
        // Its thread is still in a call while the process exits: stop the
        // helper; the thread's read then fails.
        helper->process.kill();
      } else if (r.takeOutLocked(helper)) {
        idle.push_back(helper);
      }
    }
  }
  for (const auto& helper : idle) endGracefully(*helper);
}

// The calling thread's helper; ended with the thread.
struct ThreadSlot {
  // May already have been ended by the janitor or endServingHelpers; acquireHelper checks ended
  // before reusing it.
  std::shared_ptr<ServingHelper> helper;
  // Runs when the thread ends, through thread_local destruction, and ends the thread's helper.
  ~ThreadSlot() { retire(); }
  // Empties the slot, and ends the helper only if takeOutLocked reports that this call took it
  // out.
  void retire() {
    if (!helper) return;
    std::shared_ptr<ServingHelper> old = std::move(helper);
    helper.reset();
    bool mine;
    {
      Registry& r = registry();
      std::lock_guard<std::mutex> lock(r.mutex);
      mine = r.takeOutLocked(old);
    }
    if (mine) endGracefully(*old);
  }
};

// One slot per thread, so a thread reuses only its own helper and two threads never share a
// helper's pipes.
thread_local ThreadSlot t_slot;

// The calling thread's helper for `path`, marked busy; started when the
// thread has none (or one for another path, or one that was ended). Null
// when no helper could be started.
std::shared_ptr<ServingHelper> acquireHelper(const std::filesystem::path& path) {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    // Reuse needs a helper that is not ended and was started for the same path. busy is set under
    // the lock so that the janitor cannot end it.
    if (t_slot.helper && !t_slot.helper->ended && t_slot.helper->path == path) {
      t_slot.helper->busy = true;
      return t_slot.helper;
    }
  }
  // Called outside the lock, because retire takes the mutex itself and may wait for the old helper
  // to exit.
  t_slot.retire();
  auto helper = std::make_shared<ServingHelper>();
  helper->path = path;
  helper->process.setArguments({path.string(), SoapRelay::kServeArgument});
  helper->process.setStandardInput(Process::Stdio::Pipe);
  helper->process.setStandardOutput(Process::Stdio::Pipe);
  // The launch runs without the lock, so a slow start does not hold up other threads.
  Error error;
  if (!helper->process.launch(&error)) {
    QSLogError("\nSoapRelayClient. Unable to start %s: %s", path.c_str(), error.description.c_str());
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(r.mutex);
  // Marked busy before it is registered. The janitor therefore never sees it idle with a default
  // lastUsed, whose deadline would already have passed.
  helper->busy = true;
  r.helpers.push_back(helper);
  t_slot.helper = helper;
  return helper;
}

// Hands the helper back after a call: kept when `healthy`, else ended.
void releaseHelper(const std::shared_ptr<ServingHelper>& helper, bool healthy) {
  Registry& r = registry();
  bool endIt = false;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    helper->busy = false;
    // Stamped at release, so the idle countdown starts when the call ends.
    helper->lastUsed = Clock::now();
    // A broken exchange, an endServingHelpers request during the call, or process exit takes the
    // helper out instead of keeping it.
    if (!healthy || helper->endAfterCall || r.stopping)
      endIt = r.takeOutLocked(helper);
    else
      r.wakeJanitorForLocked(*helper);
  }
  if (!endIt) return;
  // Clears the slot so that the thread's next call starts a new helper.
  if (t_slot.helper == helper) t_slot.helper.reset();
  // A helper that answered in full gets the graceful path. A broken one may be stuck, so it is
  // killed.
  if (healthy)
    endGracefully(*helper);
  else
    endAtOnce(*helper);
}

// Clamped at zero, so a passed deadline gives 0, which exchange treats as a time-out.
milliseconds remainingUntil(Clock::time_point deadline) {
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

// One request frame out, one reply frame back. False (with `why`) when the
// exchange broke: the helper is then no longer usable.
bool exchange(ServingHelper& helper, const PlistValue::Data& request, milliseconds helperLimit,
              Clock::time_point deadline, SoapRelayClient::Outcome* outcome, std::string* why) {
  // Refused before sending, because the helper treats a longer frame as broken and exits with 254.
  if (request.size() > SoapRelay::kMaxFrameBytes) {
    *why = "request too large";
    return false;
  }
  std::string frame(SoapRelay::kFrameHeaderBytes, '\0');
  // The header holds the length and then the helper's own limit in ms. Example: a 300-byte request
  // with a 60 s limit gives 300 and 60000.
  SoapRelay::encodeFrameHeader(static_cast<uint32_t>(request.size()), static_cast<uint32_t>(helperLimit.count()),
                               reinterpret_cast<uint8_t*>(frame.data()));
  frame.append(request.begin(), request.end());
  Error error;
  // The write draws on the same deadline as the read that follows.
  if (!helper.process.writeStandardInput(frame.data(), frame.size(), remainingUntil(deadline), &error)) {
    *why = "sending the request failed: " + error.description;
    return false;
  }
  std::string reply;
  uint32_t status = 0, length = 0;
  bool haveHeader = false;
  // Collects bytes until the 8-byte header is in, then until the header plus length bytes are in.
  // Example: with status 0 and length 1000, the loop ends once reply holds 1008 bytes.
  for (;;) {
    if (!haveHeader && reply.size() >= SoapRelay::kFrameHeaderBytes) {
      SoapRelay::decodeFrameHeader(reinterpret_cast<const uint8_t*>(reply.data()), &status, &length);
      // Checked before waiting for the body, so a bad length cannot make the client wait for, or
      // buffer, up to 4 GiB.
      if (length > SoapRelay::kMaxFrameBytes) {
        *why = "reply length out of range";
        return false;
      }
      haveHeader = true;
    }
    if (haveHeader && reply.size() >= SoapRelay::kFrameHeaderBytes + length) break;
    milliseconds left = remainingUntil(deadline);
    if (left.count() == 0) {
      *why = "no reply within the time limit";
      return false;
    }
    // A read that met end of file after some data closed the pipe.
    if (helper.process.standardOutputFd() < 0) {
      *why = "the helper ended inside the reply";
      return false;
    }
    pollfd fd{helper.process.standardOutputFd(), POLLIN, 0};
    // poll takes an int of milliseconds, so each wait is capped at one hour. The deadline is
    // checked again after every wake.
    int ready = poll(&fd, 1, static_cast<int>(std::min<int64_t>(left.count(), 60 * 60 * 1000)));
    if (ready < 0 && errno != EINTR) {
      *why = std::string("waiting for the reply failed: ") + std::strerror(errno);
      return false;
    }
    // An EINTR or a poll time-out loops back to check the deadline again.
    if (ready <= 0) continue;
    Process::ReadStatus read = helper.process.readAvailable(&reply);
    if (read == Process::ReadStatus::EndOfFile || read == Process::ReadStatus::Failed) {
      *why = "the helper ended inside the reply";
      return false;
    }
  }
  // Each request gets exactly one reply. An extra byte means the stream is out of step, so the
  // helper is not reused.
  if (reply.size() != SoapRelay::kFrameHeaderBytes + length) {
    *why = "bytes after the reply";
    return false;
  }
  reply.erase(0, SoapRelay::kFrameHeaderBytes);
  outcome->status = static_cast<int>(status);
  outcome->output = std::move(reply);
  return true;
}

// Splits each entry at its first '=', so values may contain '='. Entries without '=' are skipped,
// and for a repeated name emplace keeps the first value.
std::map<std::string, std::string> currentEnvironment() {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals) variables.emplace(std::string(*entry, static_cast<size_t>(equals - *entry)), std::string(equals + 1));
  }
  return variables;
}

}  // namespace

SoapRelayClient::Mode SoapRelayClient::modeFromConfiguration(const Configuration& configuration) {
  const std::string value = configuration.stringForKey(ConfigKeys::SK_ADM_SoapRelayMode);
  // Only an exact match counts: a different case or surrounding spaces make the value
  // unrecognised.
  if (value == kPerCallModeName) return Mode::PerCall;
  if (!value.empty() && value != kServeModeName) {
    // The value is read again on every call, so the warning is limited to once per process.
    static std::once_flag warned;
    std::call_once(warned, [&] {
      QSLogWarn("\nSoapRelayClient. %s \"%s\" is neither \"%s\" nor \"%s\"; serving", ConfigKeys::SK_ADM_SoapRelayMode,
                value.c_str(), kServeModeName, kPerCallModeName);
    });
  }
  return Mode::Serve;
}

SoapRelayClient::Mode SoapRelayClient::mode() {
  {
    std::lock_guard<std::mutex> lock(modeMutex());
    if (modeOverride()) return *modeOverride();
  }
  // Without an override a Configuration of the main bundle is built for every call.
  return modeFromConfiguration(Configuration(Bundle::mainBundle()));
}

void SoapRelayClient::TEST_setMode(std::optional<Mode> mode) {
  std::lock_guard<std::mutex> lock(modeMutex());
  modeOverride() = mode;
}

milliseconds SoapRelayClient::applicationTimeLimit(milliseconds helperLimit) {
  // The margin is a tenth of the helper's limit, kept between 1 s and 5 s. Examples: 60 s gives 65
  // s, 30 s gives 33 s, 3 s gives 4 s.
  milliseconds margin = std::clamp(helperLimit / 10, milliseconds(1000), milliseconds(5000));
  return helperLimit + margin;
}

SoapRelayClient::Outcome SoapRelayClient::call(const std::filesystem::path& helper, PlistValue::Dictionary request) {
  // InProcess is reached only through TEST_setMode.
  switch (mode()) {
    case Mode::PerCall:
      return callPerCall(helper, std::move(request));
    case Mode::InProcess:
      return callInProcess(request);
    case Mode::Serve:
      break;
  }
  return callServing(helper, request);
}

SoapRelayClient::Outcome SoapRelayClient::callServing(const std::filesystem::path& helperPath,
                                                      const PlistValue::Dictionary& request) {
  Outcome outcome;
  // The secrets stay in the archive, because it travels over the pipe and not in an argument.
  const PlistValue::Data archive = PlistValue(request).toBinary();
  // The limit is sent in the frame, so the serving helper keeps the same limit as this process's
  // environment sets.
  const milliseconds helperLimit = SoapRelay::timeLimitFromEnvironment();
  std::shared_ptr<ServingHelper> helper = acquireHelper(helperPath);
  // A helper that could not start yields the default outcome, status -1.
  if (!helper) return outcome;
  // The deadline starts after acquisition, so the time a fresh helper takes to launch does not
  // count against the call.
  const Clock::time_point deadline = Clock::now() + applicationTimeLimit(helperLimit);
  std::string why;
  bool exchanged = exchange(*helper, archive, helperLimit, deadline, &outcome, &why);
  if (!exchanged) {
    QSLogError("\nSoapRelayClient. Serving helper %d failed (%s); it is replaced",
               static_cast<int>(helper->process.pid()), why.c_str());
    // The partial outcome is discarded, so the caller sees status -1.
    outcome = Outcome();
  } else if (outcome.status != SoapRelay::kStatusOK || outcome.output.empty()) {
    // The helper itself never answers so; one that does is not trusted with
    // the next call.
    QSLogError("\nSoapRelayClient. Serving helper %d answered with status %d and %zu bytes; it is replaced",
               static_cast<int>(helper->process.pid()), outcome.status, outcome.output.size());
    exchanged = false;
  }
  releaseHelper(helper, exchanged);
  return outcome;
}

SoapRelayClient::Outcome SoapRelayClient::callPerCall(const std::filesystem::path& helper,
                                                      PlistValue::Dictionary request) {
  // The secrets are moved out before encoding, so the argument, which every local user can read,
  // never carries them.
  PlistValue::Dictionary secrets = SoapRelay::takeSecrets(request);
  PlistValue::Data archive = PlistValue(std::move(request)).toBinary();
  std::string argument = Base64::base64EncodingWithLineLength(archive, Base64::kNoLineBreaks);
  std::map<std::string, std::string> environment;
  // The variable is set only when there are secrets. An empty map leaves the helper with this
  // process's environment unchanged.
  if (!secrets.empty())
    environment[SoapRelay::kSecretsVariable] =
        Base64::base64EncodingWithLineLength(PlistValue(std::move(secrets)).toBinary(), Base64::kNoLineBreaks);
  return runOneCall(helper, {argument}, environment, applicationTimeLimit(SoapRelay::timeLimitFromEnvironment()));
}

SoapRelayClient::Outcome SoapRelayClient::callInProcess(const PlistValue::Dictionary& request) {
  Outcome outcome;
  // Runs on the calling thread without a helper. The statuses match the ones a helper would exit
  // with, so callers handle every mode alike.
  std::optional<PlistValue::Dictionary> result = SoapInvocation::invoke(request, SoapRelay::timeLimitFromEnvironment());
  if (!result) {
    outcome.status = SoapRelay::kStatusNoResult;
    return outcome;
  }
  PlistValue::Data bytes = PlistValue(std::move(*result)).toBinary();
  outcome.status = bytes.empty() ? SoapRelay::kStatusEmptyArchive : SoapRelay::kStatusOK;
  outcome.output.assign(bytes.begin(), bytes.end());
  return outcome;
}

SoapRelayClient::Outcome SoapRelayClient::runOneCall(const std::filesystem::path& helper,
                                                     const std::vector<std::string>& arguments,
                                                     const std::map<std::string, std::string>& extraEnvironment,
                                                     milliseconds timeLimit) {
  Outcome outcome;
  // One deadline covers reading the reply, sending the acknowledgement and waiting for the exit.
  const Clock::time_point deadline = Clock::now() + timeLimit;
  std::string helperPath = helper.string();
  std::vector<std::string> argv{helperPath};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Process relay;
  relay.setArguments(std::move(argv));
  if (!extraEnvironment.empty()) {
    std::map<std::string, std::string> environment = currentEnvironment();
    // An extra variable replaces a variable of the same name in this environment.
    for (const auto& [name, value] : extraEnvironment) environment[name] = value;
    relay.setEnvironment(std::move(environment));
  }
  relay.setStandardInput(Process::Stdio::Pipe);
  relay.setStandardOutput(Process::Stdio::Pipe);
  Error error;
  if (!relay.launch(&error)) {
    QSLogError("\nWebServiceBroker.runRelayProcess. Unable to start %s: %s", helperPath.c_str(),
               error.description.c_str());
    return outcome;
  }
  // Read to end of file first: the helper closes its output before it waits
  // for the acknowledgement, so this cannot deadlock however large the reply.
  if (!relay.readToEnd(&outcome.output, nullptr, remainingUntil(deadline), &error)) {
    QSLogError("\nWebServiceBroker.runRelayProcess. Reading from %s failed: %s", helperPath.c_str(),
               error.description.c_str());
    // On a time-out the helper is killed and the partial output dropped. After any other read
    // failure, whatever was read is acknowledged and the helper's exit status is still collected.
    if (error.code == ETIMEDOUT) {
      relay.kill();
      relay.waitUntilExit();
      return Outcome();
    }
  }
  // The acknowledgement is the received byte count, little-endian and cut to 32 bits. Example:
  // 1000 bytes gives E8 03 00 00.
  uint32_t received = static_cast<uint32_t>(outcome.output.size());
  uint8_t ack[4] = {static_cast<uint8_t>(received), static_cast<uint8_t>(received >> 8),
                    static_cast<uint8_t>(received >> 16), static_cast<uint8_t>(received >> 24)};
  (void)relay.writeStandardInput(ack, sizeof ack, remainingUntil(deadline));  // a helper that already left needs none
  // Closing the input also lets a helper that meets end of file instead of four bytes go on and
  // exit.
  relay.closeStandardInput();
  // At least kEndGrace is allowed even when the deadline has passed, because the reply is already
  // complete.
  if (!relay.waitUntilExit(std::max(remainingUntil(deadline), kEndGrace))) {
    QSLogError("\nWebServiceBroker.runRelayProcess. %s did not exit after its reply; killed", helperPath.c_str());
    relay.kill();
    relay.waitUntilExit();
    return Outcome();
  }
  // A helper that did not end by exiting, for example one killed by a signal, gives -1 and not a
  // helper status.
  outcome.status = relay.terminationReason() == Process::TerminationReason::Exit ? relay.terminationStatus() : -1;
  return outcome;
}

void SoapRelayClient::endServingHelpers() {
  Registry& r = registry();
  std::vector<std::shared_ptr<ServingHelper>> idle;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    // Iterates over a copy because takeOutLocked erases from r.helpers.
    for (const auto& helper : std::vector<std::shared_ptr<ServingHelper>>(r.helpers)) {
      // A busy helper is flagged rather than killed in the middle of its call; releaseHelper ends
      // it when the call returns.
      if (helper->busy)
        helper->endAfterCall = true;
      else if (r.takeOutLocked(helper))
        idle.push_back(helper);
    }
  }
  // Ended outside the lock, because each helper may take up to kEndGrace.
  for (const auto& helper : idle) endGracefully(*helper);
}

size_t SoapRelayClient::servingHelperCount() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.helpers.size();
}

std::optional<pid_t> SoapRelayClient::TEST_servingHelperPid() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // An ended helper counts as none, even though the slot still holds it.
  if (!t_slot.helper || t_slot.helper->ended) return std::nullopt;
  return t_slot.helper->process.pid();
}

void SoapRelayClient::TEST_setIdleLimit(std::optional<milliseconds> limit) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.idleOverride = limit;
  // Wakes the janitor so that a shorter limit applies at once, not at the wake-up it had planned.
  r.changed.notify_all();
}

}  // namespace qs
