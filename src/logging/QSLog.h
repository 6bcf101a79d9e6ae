#pragma once

// QSLog: the central entry of the logging framework.
//
// Callers on any thread hand it a message with a level mask, a flag and a
// context (the macros of logging/Log.h do this for the application). QSLog
// stamps the message and passes it, on the serial logging queue
// "quayside.logging", to every registered logger; each logger writes it on
// its own serial queue. Every logger sees messages in the order they reached
// the logging queue, so messages logged from one thread keep their order.
//
// Asynchronous calls return once the message is queued; synchronous calls
// (the application's errors) return once every logger has written it and
// everything queued before it. A message holds one of
// kMaximumQueuedMessages slots from the call until the last logger has
// written it: beyond that many, callers block until the loggers catch up,
// so a stalled disk slows the application instead of exhausting memory.
//
// With no logger registered (before set-up, or in a tool that never sets
// logging up) each message is written straight to standard error in the
// standard-error logger's line format, so early failures are never silent.
// The same happens to a message logged from inside a logger (say, a logger
// reporting its own failure), which could not wait on the queues it is
// running on.
//
// Pending messages are flushed when the application posts
// kApplicationWillTerminateNotification and when the process exits normally
// (exit() or return from main).
//
// Thread-safety: every operation may be called from any thread. Loggers must
// not add or remove loggers, or flush, from their own logMessage().

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qs {

class DispatchQueue;
class QSAbstractLogger;
class QSLogMessage;

// A registered logger and the serial queue its work runs on.
struct QSLoggerNode {
  std::shared_ptr<QSAbstractLogger> logger;
  DispatchQueue* loggerQueue = nullptr;
};

class QSLog {
 public:
  static constexpr int32_t kFlagError = 1;
  static constexpr int32_t kFlagWarning = 2;
  static constexpr int32_t kFlagInfo = 4;
  static constexpr int32_t kFlagVerbose = 8;

  static constexpr const char* kLoggingQueueLabel = "quayside.logging";
  // Posted by the application as it quits; QSLog flushes on it.
  static constexpr const char* kApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";
  // Messages that may wait in the logging queue before callers block.
  static constexpr long kMaximumQueuedMessages = 1000;

  // Registers `logger` (ignored when null or already registered); it
  // receives every message logged after this returns. Its didAddLogger() has
  // run when this returns.
  static void addLogger(std::shared_ptr<QSAbstractLogger> logger);
  // Unregisters `logger` after it has written every message queued before
  // this call; its willRemoveLogger() has run when this returns.
  static void removeLogger(const std::shared_ptr<QSAbstractLogger>& logger);
  static void removeAllLoggers();
  static std::vector<std::shared_ptr<QSAbstractLogger>> allLoggers();

  // Logs a printf-style message when `flag` is in `level`. `file`,
  // `function` and `line` name the call site.
  static void log(bool asynchronous, int32_t level, int32_t flag, int32_t context, const char* file,
                  const char* function, int line, const char* format, ...) __attribute__((format(printf, 8, 9)));
  // Logs an already built message.
  static void log(bool asynchronous, std::shared_ptr<const QSLogMessage> logMessage);

  // Waits until every message queued so far is written, then asks every
  // logger to flush.
  static void flushLog();

  // The serial queue all logging work goes through.
  static DispatchQueue& loggingQueue();

  // Per-class log levels: a class that keeps its own level registers a
  // getter and setter under its name so tools can list and change them.
  struct RegisteredClass {
    std::string name;
    std::function<int32_t()> qsLogLevel;
    std::function<void(int32_t)> setQsLogLevel;
  };
  // Registers (or replaces the entry of the same name).
  static void registerClass(RegisteredClass registeredClass);
  static std::vector<RegisteredClass> registeredClasses();
  static std::vector<std::string> registeredClassNames();
  static std::optional<int32_t> levelForClassWithName(const std::string& name);
  // Returns false when no class of that name is registered.
  static bool setLevelForClassWithName(int32_t level, const std::string& name);
};

}  // namespace qs
