#pragma once

// CentralMonitoring: tells the service about this computer's backups. One
// process-wide object knows the signed-in account's credentials and
// monitoring token, asks the service for the monitoring settings
// ("GetSettings") and posts backup events ("LogEvent": started, progress,
// completed, cancelled) with file counts and sizes.
//
// Every service call and every change of the object's state runs on one
// serial queue ("CentralMonitoring queue"): callers only queue work and
// return at once, so a backup run never waits for the service, and events
// arrive in the order they were raised. A monitoring call that fails, hangs
// until its time-out or gets garbage back costs the queue's thread, never
// the run.
//
// Event posts:
//   - nothing is queued when the configuration's SK_DisableCentralMonitoring
//     is true (the settings request is still made at sign-in);
//   - nothing is sent before the first sign-in gave a user name and token;
//   - the total count and size sent are the sums of the error, unchanged
//     and uploaded figures (whatever total the caller passed);
//   - the duration is the whole seconds since the last "BackupStarted"
//     raised in this process (0 before any);
//   - a post the service refuses (a rejected token) or does not answer
//     fetches the account information with the stored password once; with a
//     new token from it the same event is posted once more. No further
//     retry, nothing kept for later;
//   - lastLoggedDate is set when a post finished, sent or not.
// The service's "DoSendEvents" is kept for its readers but gates nothing.
//
// Progress spacing (okToLogProgressEvent): a progress event may be raised
// when no post has finished yet, or when at least pingInterval seconds have
// passed since the last one; never while monitoring is switched off or a
// progress event raised earlier still waits on the queue (a slow service
// would otherwise collect one per file).
//
// Thread-safety: every public member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/DispatchQueue.h"
#include "webservice/ServiceCredential.h"

namespace qs {

class BackupService;

class CentralMonitoring {
 public:
  using Clock = std::chrono::system_clock;
  // Makes the service the calls go to, for the signed-in account.
  using ServiceFactory = std::function<std::shared_ptr<BackupService>(const ServiceCredential& credential)>;

  enum EventType : int32_t {
    kBackupStarted = 0,
    kBackupCompleted = 1,
    kBackupProgress = 2,
    kBackupCancelled = 3,
  };
  static constexpr int32_t kDefaultPingInterval = 90;
  static constexpr std::chrono::seconds kExitGrace{10};

  // The process's instance, made on first use with the account's real
  // service and the configuration's switch. Never destroyed (its queue may
  // still be waiting for the service when the process ends); at exit what
  // is queued gets up to kExitGrace to finish before the process's statics
  // go.
  static CentralMonitoring& sharedInstance();

  // `isDisabled` answers SK_DisableCentralMonitoring (read at every event);
  // none: never disabled.
  explicit CentralMonitoring(ServiceFactory serviceFactory, std::function<bool()> isDisabled = {});
  // Runs what is queued, then stops the queue.
  ~CentralMonitoring();
  CentralMonitoring(const CentralMonitoring&) = delete;
  CentralMonitoring& operator=(const CentralMonitoring&) = delete;

  // "BackupStarted", "BackupCompleted", "BackupProgress", "BackupCancelled";
  // "" for anything else.
  static std::string eventTypeName(int32_t eventType);

  // At every sign-in: queues the storing of the four values, then a
  // settings request.
  void setUserName(const std::string& userName, const std::string& password, const std::string& authToken,
                   const std::string& systemName);
  // Queues a settings request: doSendEvents NO and pingInterval 90, then
  // the keys of the service's answer that end in "DoSendEvents" (a boolean
  // text) and "PingInterval" (seconds) set them.
  void getSettings();
  // Queues one event post (see above) and returns at once.
  void logEvent(int32_t eventType, uint64_t errFilesCount, uint64_t errFilesSize, uint64_t totalFilesCount,
                uint64_t totalFilesSize, uint64_t unchangedFilesCount, uint64_t unchangedFilesSize,
                uint64_t uploadedFilesCount, uint64_t uploadedFilesSize);

  bool doSendEvents() const;
  int32_t pintInterval() const;
  std::optional<Clock::time_point> lastLoggedDate() const;
  bool okToLogProgressEvent() const;
  // The token the next post uses (renewed after a refusal).
  std::string authToken() const;

  // Waits until everything queued before the call has run, or `timeout`
  // passed. True when it has run.
  bool waitUntilIdle(std::chrono::milliseconds timeout);

 private:
  struct Event;
  void postOnQueue(const Event& event);
  void requestSettingsOnQueue();
  std::shared_ptr<BackupService> serviceOnQueue();

  ServiceFactory m_serviceFactory;
  std::function<bool()> m_isDisabled;

  // Written on the queue only; read anywhere under m_mutex.
  mutable std::mutex m_mutex;
  std::string m_userName, m_password, m_authToken, m_systemName;
  bool m_doSendEvents = false;
  int32_t m_pingInterval = kDefaultPingInterval;
  std::optional<Clock::time_point> m_lastLoggedDate;
  std::optional<Clock::time_point> m_backupStartedDate;
  int m_progressEventsQueued = 0;
  std::shared_ptr<BackupService> m_service;  // for m_userName and m_password

  DispatchQueue m_queue{"CentralMonitoring queue"};
};

}  // namespace qs
