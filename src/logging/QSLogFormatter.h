#pragma once

// QSLogFormatter: turns a message into the text a logger writes. A formatter
// that returns nullopt suppresses the message for the logger it is attached
// to. Formatters may be called from several loggers' queues at once and must
// be thread-safe.

#include <optional>
#include <string>

#include "logging/QSLogMessage.h"

namespace qs {

class QSLogFormatter {
 public:
  virtual ~QSLogFormatter() = default;
  virtual std::optional<std::string> formatLogMessage(const QSLogMessage& logMessage) = 0;
};

}  // namespace qs
