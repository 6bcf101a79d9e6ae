#pragma once

// The logging macros every part of the application uses. Each call logs under
// level mask 7 (error | warning | information) with context 0 and carries the
// source file, function and line. Errors are written synchronously (the call
// returns once every logger has the message); warnings and information are
// queued. The format is printf-style.
//
//   QSLogError("\nGeneral.SK_appSupportDirectory. Unable to ...:\n%s", text.c_str());

#include "logging/QSLog.h"

#define QS_LOG_LEVEL_APP 7

#define QSLogError(...) \
  ::qs::QSLog::log(false, QS_LOG_LEVEL_APP, ::qs::QSLog::kFlagError, 0, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define QSLogWarn(...) \
  ::qs::QSLog::log(true, QS_LOG_LEVEL_APP, ::qs::QSLog::kFlagWarning, 0, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define QSLogInfo(...) \
  ::qs::QSLog::log(true, QS_LOG_LEVEL_APP, ::qs::QSLog::kFlagInfo, 0, __FILE__, __func__, __LINE__, __VA_ARGS__)
