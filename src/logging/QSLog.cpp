#include "logging/QSLog.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <mutex>

#include "logging/LoggingScope_internal.h"
#include "logging/QSAbstractLogger.h"
#include "logging/QSLogMessage.h"
#include "logging/QSTTYLogger.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/StringFormat.h"

namespace qs {

namespace {

using detail::LoggingScope;

struct LogState {
  DispatchQueue loggingQueue{QSLog::kLoggingQueueLabel};
  DispatchGroup group;
  DispatchSemaphore queueSlots{QSLog::kMaximumQueuedMessages};
  // Touched on the logging queue only.
  std::vector<QSLoggerNode> nodes;
  // Mirrors nodes.size() for callers deciding whether anyone listens.
  std::atomic<size_t> loggerCount{0};

  std::mutex classesMutex;
  std::vector<QSLog::RegisteredClass> classes;
};

void flushAtExit() { QSLog::flushLog(); }

LogState& state() {
  // Made on first use and never destroyed: messages may be logged (and
  // flushed) while static objects are being destroyed at exit.
  static LogState* const s = [] {
    auto* created = new LogState;
    created->nodes.reserve(4);
    std::atexit(flushAtExit);
    NotificationCenter::defaultCenter().addObserver(QSLog::kApplicationWillTerminateNotification, nullptr,
                                                    [](const Notification&) { QSLog::flushLog(); });
    return created;
  }();
  return *s;
}

// Writes `logMessage` on standard error from the calling thread.
void writeDirectly(const QSLogMessage& logMessage) { QSTTYLogger::sharedInstance()->logMessage(logMessage); }

// On the logging queue: hands the message to every logger on its own queue.
// The message keeps its queue slot until the last logger has written it.
// A synchronous message waits here until every logger is done with it (and
// so with everything queued before it); an asynchronous one lets the
// logging queue go on to the next message while the loggers write, so a
// stream of messages keeps every thread busy instead of waking each in turn.
void dispatchToLoggers(const std::shared_ptr<const QSLogMessage>& logMessage, bool waitForLoggers) {
  LoggingScope scope;
  LogState& s = state();
  if (s.nodes.empty()) {
    s.queueSlots.signal();
    return;
  }
  auto pending = std::make_shared<std::atomic<size_t>>(s.nodes.size());
  for (const QSLoggerNode& node : s.nodes) {
    node.loggerQueue->async(s.group, [logger = node.logger, logMessage, pending] {
      LoggingScope loggerScope;
      logger->logMessage(*logMessage);
      if (pending->fetch_sub(1) == 1) state().queueSlots.signal();
    });
  }
  if (waitForLoggers) s.group.wait();
}

}  // namespace

DispatchQueue& QSLog::loggingQueue() { return state().loggingQueue; }

void QSLog::addLogger(std::shared_ptr<QSAbstractLogger> logger) {
  if (!logger) return;
  auto add = [logger] {
    LoggingScope scope;
    LogState& s = state();
    for (const QSLoggerNode& node : s.nodes) {
      if (node.logger == logger) return;
    }
    logger->loggerQueue().sync([&logger] {
      LoggingScope loggerScope;
      logger->didAddLogger();
    });
    s.nodes.push_back(QSLoggerNode{logger, &logger->loggerQueue()});
    s.loggerCount.store(s.nodes.size());
  };
  // From inside logging work a synchronous call could wait on itself.
  if (LoggingScope::isActive()) {
    state().loggingQueue.async(add);
  } else {
    state().loggingQueue.sync(add);
  }
}

void QSLog::removeLogger(const std::shared_ptr<QSAbstractLogger>& logger) {
  if (!logger) return;
  auto remove = [logger] {
    LoggingScope scope;
    LogState& s = state();
    const auto it = std::find_if(s.nodes.begin(), s.nodes.end(),
                                 [&logger](const QSLoggerNode& node) { return node.logger == logger; });
    if (it == s.nodes.end()) return;
    logger->loggerQueue().sync([&logger] {
      LoggingScope loggerScope;
      logger->willRemoveLogger();
    });
    s.nodes.erase(it);
    s.loggerCount.store(s.nodes.size());
  };
  if (LoggingScope::isActive()) {
    state().loggingQueue.async(remove);
  } else {
    state().loggingQueue.sync(remove);
  }
}

void QSLog::removeAllLoggers() {
  auto removeAll = [] {
    LoggingScope scope;
    LogState& s = state();
    for (const QSLoggerNode& node : s.nodes) {
      node.loggerQueue->sync([&node] {
        LoggingScope loggerScope;
        node.logger->willRemoveLogger();
      });
    }
    s.nodes.clear();
    s.loggerCount.store(0);
  };
  if (LoggingScope::isActive()) {
    state().loggingQueue.async(removeAll);
  } else {
    state().loggingQueue.sync(removeAll);
  }
}

std::vector<std::shared_ptr<QSAbstractLogger>> QSLog::allLoggers() {
  std::vector<std::shared_ptr<QSAbstractLogger>> loggers;
  auto collect = [&loggers] {
    for (const QSLoggerNode& node : state().nodes) loggers.push_back(node.logger);
  };
  if (LoggingScope::isActive()) return loggers;  // Unknowable without waiting on ourselves.
  state().loggingQueue.sync(collect);
  return loggers;
}

void QSLog::log(bool asynchronous, int32_t level, int32_t flag, int32_t context, const char* file, const char* function,
                int line, const char* format, ...) {
  if ((level & flag) == 0) return;
  std::string text;
  if (format) {
    va_list args;
    va_start(args, format);
    text = stringWithFormatV(format, args);
    va_end(args);
  }
  log(asynchronous, std::make_shared<const QSLogMessage>(std::move(text), level, flag, context, file, function, line,
                                                         DispatchQueue::currentQueueLabel()));
}

void QSLog::log(bool asynchronous, std::shared_ptr<const QSLogMessage> logMessage) {
  if (!logMessage) return;
  LogState& s = state();
  if (LoggingScope::isActive() || s.loggerCount.load() == 0) {
    writeDirectly(*logMessage);
    return;
  }
  // A free slot first: a full queue holds the caller here.
  s.queueSlots.wait();
  auto block = [logMessage, asynchronous] { dispatchToLoggers(logMessage, !asynchronous); };
  if (asynchronous) {
    s.loggingQueue.async(std::move(block));
  } else {
    s.loggingQueue.sync(std::move(block));
  }
}

void QSLog::flushLog() {
  // Inside logging work the queues are busy with the caller; a flush could
  // only wait on itself.
  if (LoggingScope::isActive()) return;
  state().loggingQueue.sync([] {
    LoggingScope scope;
    for (const QSLoggerNode& node : state().nodes) {
      node.loggerQueue->sync([&node] {
        LoggingScope loggerScope;
        node.logger->flush();
      });
    }
  });
}

void QSLog::registerClass(RegisteredClass registeredClass) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.classesMutex);
  for (RegisteredClass& existing : s.classes) {
    if (existing.name == registeredClass.name) {
      existing = std::move(registeredClass);
      return;
    }
  }
  s.classes.push_back(std::move(registeredClass));
}

std::vector<QSLog::RegisteredClass> QSLog::registeredClasses() {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.classesMutex);
  return s.classes;
}

std::vector<std::string> QSLog::registeredClassNames() {
  std::vector<std::string> names;
  for (const RegisteredClass& registered : registeredClasses()) names.push_back(registered.name);
  return names;
}

std::optional<int32_t> QSLog::levelForClassWithName(const std::string& name) {
  for (const RegisteredClass& registered : registeredClasses()) {
    if (registered.name == name && registered.qsLogLevel) return registered.qsLogLevel();
  }
  return std::nullopt;
}

bool QSLog::setLevelForClassWithName(int32_t level, const std::string& name) {
  for (const RegisteredClass& registered : registeredClasses()) {
    if (registered.name == name && registered.setQsLogLevel) {
      registered.setQsLogLevel(level);
      return true;
    }
  }
  return false;
}

}  // namespace qs
