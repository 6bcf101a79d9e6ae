#pragma once

// QSLogFileFormatterDefault: the log-file line, "yyyy/MM/dd HH:mm:ss:SSS" in
// local time, two spaces, then the message text. Stateless and thread-safe.

#include "logging/QSLogFormatter.h"

namespace qs {

class QSLogFileFormatterDefault : public QSLogFormatter {
 public:
  std::optional<std::string> formatLogMessage(const QSLogMessage& logMessage) override;
};

}  // namespace qs
