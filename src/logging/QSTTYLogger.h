#pragma once

// QSTTYLogger: writes each message as one line on standard error:
//
//   2024-05-01 13:45:12:345 Quayside[4242:1a2b] <message>
//
// (local time, process name, process id, thread id in hexadecimal). With a
// formatter, the formatted text alone is written, followed by "\n". Each line
// goes out in a single writev(2), so lines from several processes or threads
// sharing the terminal never interleave mid-line; the process name and id are
// encoded once.
//
// Thread-safety: logMessage() may also be called directly from any thread
// (QSLog does so when no logger is registered).

#include <string>

#include "logging/QSAbstractLogger.h"

namespace qs {

class QSTTYLogger : public QSAbstractLogger {
 public:
  static constexpr const char* kLoggerName = "quayside.logging.ttyLogger";

  // The logger that writes to standard error; made on first use, never
  // destroyed.
  static const std::shared_ptr<QSTTYLogger>& sharedInstance();

  // A logger writing to `fd` instead (the caller keeps `fd` open while the
  // logger lives).
  explicit QSTTYLogger(int fd);

  void logMessage(const QSLogMessage& logMessage) override;

 private:
  const int m_fd;
  // "<process name>[<pid>:" ready to write.
  const std::string m_processPrefix;
};

}  // namespace qs
