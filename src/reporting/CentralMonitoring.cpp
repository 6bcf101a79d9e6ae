/*
 * Keeps one account's monitoring state and moves every service call onto a serial DispatchQueue:
 * public calls copy their arguments into a queued lambda and return, and the lambdas run in order
 * on the queue's thread. setUserName stores the credentials and then queues
 * requestSettingsOnQueue. logEvent queues postOnQueue, which builds a MonitoringEventInfo, posts
 * it and retries once with a renewed token. State shared between the queue and callers sits under
 * m_mutex. The service object is made lazily by serviceOnQueue from the stored user name and
 * password, and okToLogProgressEvent reads the shared state to decide whether another progress
 * event may be raised.
 */
#include "reporting/CentralMonitoring.h"

#include <condition_variable>
#include <cstdlib>

#include "config/Configuration.h"
#include "logging/Log.h"
#include "util/General.h"
#include "util/StringMethods.h"
#include "webservice/BackupService.h"

namespace qs {

// The figures of one queued event, captured by value in the queued lambda so the caller's
// arguments need not outlive logEvent; no totals are kept because postOnQueue derives them.
struct CentralMonitoring::Event {
  int32_t type = 0;
  uint64_t errFilesCount = 0, errFilesSize = 0;
  uint64_t unchangedFilesCount = 0, unchangedFilesSize = 0;
  uint64_t uploadedFilesCount = 0, uploadedFilesSize = 0;
};

namespace {

// False when the suffix is longer than the text, so compare never gets a start before the text; an
// empty suffix matches any text.
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// nullopt both when the key is absent and when its value is not a string, so callers cannot tell
// the two apart.
std::optional<std::string> textValue(const PlistValue::Dictionary& dictionary, const std::string& key) {
  auto entry = dictionary.find(key);
  if (entry == dictionary.end() || !entry->second.isString()) return std::nullopt;
  return entry->second.stringValue();
}

// The integer a settings value holds: a number, or a text of digits.
std::optional<int64_t> integerValue(const PlistValue& value) {
  if (value.isInteger()) return value.integerValue();
  if (!value.isString()) return std::nullopt;
  const std::string text = value.stringValue();
  try {
    size_t used = 0;
    // stoll skips leading whitespace and accepts a sign, so " -5" gives -5 and the caller's > 0
    // check refuses it; no digits or an out-of-range number throws and ends in nullopt.
    const long long n = std::stoll(text, &used);
    // Trailing characters leave `used` short of the length: "90s" stops at 2 of 3 and gives
    // nullopt.
    if (used == text.size()) return n;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

namespace {
// Kept outside the function-local static so the captureless atexit handler can reach the instance.
CentralMonitoring* g_sharedInstance = nullptr;
}  // namespace

CentralMonitoring& CentralMonitoring::sharedInstance() {
  // The lambda runs once under the thread-safe initialization of a function-local static, so
  // concurrent first calls make one instance and register one handler.
  static CentralMonitoring* instance = [] {
    g_sharedInstance =
        new CentralMonitoring([](const ServiceCredential& credential) { return makeAccountService(credential); },
                              [] { return Configuration().disableCentralMonitoring(); });
    // The queue's thread outlives main(). When the process ends while a call
    // is under way, the call would meet the web-service layer's statics
    // being destroyed; the queue gets a while to finish first (the handler
    // runs before the destructors of everything made before this instance).
    std::atexit([] { g_sharedInstance->waitUntilIdle(kExitGrace); });
    return g_sharedInstance;
  }();
  return *instance;
}

// With an empty serviceFactory, serviceOnQueue makes no service, so no settings are fetched and no
// event is sent.
CentralMonitoring::CentralMonitoring(ServiceFactory serviceFactory, std::function<bool()> isDisabled)
    : m_serviceFactory(std::move(serviceFactory)), m_isDisabled(std::move(isDisabled)) {}

CentralMonitoring::~CentralMonitoring() = default;

std::string CentralMonitoring::eventTypeName(int32_t eventType) {
  switch (eventType) {
    case kBackupStarted:
      return "BackupStarted";
    case kBackupCompleted:
      return "BackupCompleted";
    case kBackupProgress:
      return "BackupProgress";
    case kBackupCancelled:
      return "BackupCancelled";
    // An unknown type is still posted, with an empty event type name.
    default:
      return std::string();
  }
}

void CentralMonitoring::setUserName(const std::string& userName, const std::string& password,
                                    const std::string& authToken, const std::string& systemName) {
  // The values are copied into the lambda because the caller's references may be gone when it
  // runs. A changed user name or password drops the cached service so that the next serviceOnQueue
  // makes one for the new account; a changed token or system name keeps it.
  m_queue.async([this, userName, password, authToken, systemName] {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (userName != m_userName || password != m_password) m_service.reset();
    m_userName = userName;
    m_password = password;
    m_authToken = authToken;
    m_systemName = systemName;
  });
  // Queued after the store above, so the serial queue runs the settings request with the new
  // credentials.
  getSettings();
}

// Returns the cached service or makes one; with no user name or no factory it returns null, and
// callers then send nothing. The copy returned keeps the service alive through a call even if
// setUserName resets m_service meanwhile.
std::shared_ptr<BackupService> CentralMonitoring::serviceOnQueue() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_service && m_serviceFactory && !m_userName.empty())
    m_service = m_serviceFactory(ServiceCredential{m_userName, m_password});
  return m_service;
}

void CentralMonitoring::getSettings() {
  // The exception is caught inside the lambda, so a throwing service call ends in a log line on
  // the queue's thread.
  m_queue.async([this] {
    try {
      requestSettingsOnQueue();
    } catch (const std::exception& e) {
      QSLogError("\nCentralMonitoring.getSettings. %s", e.what());
    }
  });
}

void CentralMonitoring::requestSettingsOnQueue() {
  std::string token, systemName;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The defaults are restored before asking, so no service, no answer or a missing key leaves
    // doSendEvents false and 90 seconds, not an earlier account's values.
    m_doSendEvents = false;
    m_pingInterval = kDefaultPingInterval;
    token = m_authToken;
    systemName = m_systemName;
  }
  // Called after the lock above is released: serviceOnQueue takes m_mutex itself, and std::mutex
  // is not recursive.
  std::shared_ptr<BackupService> service = serviceOnQueue();
  if (!service) return;
  // The service call runs without the lock, so readers such as okToLogProgressEvent do not wait on
  // it.
  std::optional<PlistValue::Dictionary> settings = service->monitoringSettings(token, systemName);
  if (!settings) {
    QSLogWarn("\nCentralMonitoring.getSettings. No settings from the service; using the defaults.");
    return;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  // The service may qualify its key names; only their endings count.
  for (const auto& [key, value] : *settings) {
    if (endsWith(key, "DoSendEvents")) {
      // A boolean is taken as is; any other value is read through its string value and
      // SK_parseBool.
      m_doSendEvents = value.isBoolean() ? value.boolValue() : StringMethods::SK_parseBool(value.stringValue());
    } else if (endsWith(key, "PingInterval")) {
      // Accepted only from 1 to INT32_MAX, so the cast cannot overflow: 120 or "120" becomes 120,
      // while 0, -5 or 3000000000 leave the default set above.
      if (std::optional<int64_t> seconds = integerValue(value); seconds && *seconds > 0 && *seconds <= INT32_MAX)
        m_pingInterval = static_cast<int32_t>(*seconds);
      else
        QSLogWarn("\nCentralMonitoring.getSettings. Ignoring the ping interval \"%s\"", value.stringValue().c_str());
    }
  }
}

void CentralMonitoring::logEvent(int32_t eventType, uint64_t errFilesCount, uint64_t errFilesSize,
                                 uint64_t totalFilesCount, uint64_t totalFilesSize, uint64_t unchangedFilesCount,
                                 uint64_t unchangedFilesSize, uint64_t uploadedFilesCount, uint64_t uploadedFilesSize) {
  // The totals are made from their parts when the event is posted.
  (void)totalFilesCount;
  (void)totalFilesSize;
  // The switch is read on the caller's thread, so a disabled monitor queues nothing and leaves the
  // progress counter alone.
  if (m_isDisabled && m_isDisabled()) return;
  Event event{eventType,          errFilesCount,      errFilesSize,     unchangedFilesCount,
              unchangedFilesSize, uploadedFilesCount, uploadedFilesSize};
  // Raised before queuing and lowered on the queue after the post, also when it threw, so
  // okToLogProgressEvent sees the event as pending from the moment logEvent returns.
  if (eventType == kBackupProgress) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_progressEventsQueued;
  }
  m_queue.async([this, event] {
    try {
      postOnQueue(event);
    } catch (const std::exception& e) {
      QSLogError("\nCentralMonitoring.logEvent. %s", e.what());
      std::lock_guard<std::mutex> lock(m_mutex);
      // A throwing post still stamps the date, so a failure spaces the next progress event like a
      // finished post.
      m_lastLoggedDate = Clock::now();
    }
    if (event.type == kBackupProgress) {
      std::lock_guard<std::mutex> lock(m_mutex);
      --m_progressEventsQueued;
    }
  });
}

void CentralMonitoring::postOnQueue(const Event& event) {
  MonitoringEventInfo info;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The event is dropped here and lastLoggedDate stays as it was.
    if (m_userName.empty() || m_authToken.empty()) return;
    // Looked up once and stored, so later events reuse the host name until setUserName gives
    // another system name.
    if (m_systemName.empty()) m_systemName = General::localHostName();
    const Clock::time_point now = Clock::now();
    // Stamped before the duration is computed, so a BackupStarted post reports 0. Times are taken
    // when the queue posts: a completion posted 150.9 seconds after the start gives 150, since
    // duration_cast truncates.
    if (event.type == kBackupStarted) m_backupStartedDate = now;
    // Before any start in this process there is nothing to measure from.
    info.duration =
        m_backupStartedDate
            ? static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(now - *m_backupStartedDate).count())
            : 0;
    info.authToken = m_authToken;
    info.systemName = m_systemName;
  }
  info.eventType = eventTypeName(event.type);
  info.errFilesCount = event.errFilesCount;
  info.errFilesSize = event.errFilesSize;
  info.unchangedFilesCount = event.unchangedFilesCount;
  info.unchangedFilesSize = event.unchangedFilesSize;
  info.uploadedFilesCount = event.uploadedFilesCount;
  info.uploadedFilesSize = event.uploadedFilesSize;
  // For example, 2 error, 10 unchanged and 3 uploaded files give 15, whatever the caller passed;
  // the uint64_t sums wrap on overflow.
  info.totalFilesCount = event.errFilesCount + event.unchangedFilesCount + event.uploadedFilesCount;
  info.totalFilesSize = event.errFilesSize + event.unchangedFilesSize + event.uploadedFilesSize;

  // Fetched after the lock is released, because serviceOnQueue locks m_mutex.
  std::shared_ptr<BackupService> service = serviceOnQueue();
  if (service && !service->logEvent(info)) {
    // A rejected token (or no answer): one renewal, one more post.
    std::optional<PlistValue::Dictionary> account = service->accountInfo();
    std::optional<std::string> token;
    // A token is taken only when Result is the text "Success" and AccountInfo is a dictionary with
    // a string AuthenticationToken.
    if (account && textValue(*account, "Result") == std::optional<std::string>("Success")) {
      auto entry = account->find("AccountInfo");
      if (entry != account->end() && entry->second.isDictionary())
        token = textValue(*entry->second.asDictionary(), "AuthenticationToken");
    }
    if (token && !token->empty()) {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stored before the retry, so later posts and authToken() use it even if this retry is
        // refused.
        m_authToken = *token;
      }
      info.authToken = *token;
      if (!service->logEvent(info))
        QSLogWarn("\nCentralMonitoring.logEvent. The %s event was refused again after renewing the token.",
                  info.eventType.c_str());
    } else {
      QSLogWarn("\nCentralMonitoring.logEvent. The %s event was not taken and no new token was had.",
                info.eventType.c_str());
    }
  }
  // Also reached when there is no service, so a post that sent nothing still spaces progress
  // events.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lastLoggedDate = Clock::now();
}

bool CentralMonitoring::doSendEvents() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_doSendEvents;
}

int32_t CentralMonitoring::pintInterval() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pingInterval;
}

std::optional<CentralMonitoring::Clock::time_point> CentralMonitoring::lastLoggedDate() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lastLoggedDate;
}

bool CentralMonitoring::okToLogProgressEvent() const {
  if (m_isDisabled && m_isDisabled()) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_progressEventsQueued > 0) return false;
  // With an interval of 90, a post finished 60 seconds ago gives false and one finished 90 or more
  // seconds ago gives true. The interval is read at each call, so a new settings answer applies at
  // once.
  return !m_lastLoggedDate || Clock::now() - *m_lastLoggedDate >= std::chrono::seconds(m_pingInterval);
}

std::string CentralMonitoring::authToken() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_authToken;
}

bool CentralMonitoring::waitUntilIdle(std::chrono::milliseconds timeout) {
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the queued lambda, so after a timeout the lambda can still run later against a
  // State that lives on.
  auto state = std::make_shared<State>();
  m_queue.async([state] {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->done = true;
    state->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->mutex);
  // The predicate covers a notify that came before the wait and spurious wakeups.
  return state->cv.wait_for(lock, timeout, [&] { return state->done; });
}

}  // namespace qs
