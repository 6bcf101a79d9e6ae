// Formatters, timestamps and message fields: pure functions of a message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "logging/ContextFilterLogFormatter.h"
#include "logging/DispatchQueueLogFormatter.h"
#include "logging/LogTimestamp.h"
#include "logging/QSLogFileFormatterDefault.h"
#include "logging/QSSyslogLogger.h"

namespace qs {
namespace {

using Clock = std::chrono::system_clock;

// Timestamps are local time; pin the zone so expectations are fixed.
class UtcFixture : public ::testing::Test {
 protected:
  // Formatted timestamps use local time, so each test forces UTC and calls tzset so the C library
  // rereads the zone. TearDown puts the caller's zone back.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The value is copied before setenv, because the pointer getenv returned may not stay valid
    // after the environment changes. nullopt records "unset" apart from an empty value, so
    // TearDown can unsetenv instead of setting an empty zone.
    m_savedTz = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (m_savedTz) {
      setenv("TZ", m_savedTz->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Negative values give time points before the epoch.
  static Clock::time_point at(int64_t millisSinceEpoch) {
    return Clock::time_point(std::chrono::milliseconds(millisSinceEpoch));
  }
  // Only the text, time, queue label and context vary between tests. The thread id 0x1a2b is
  // fixed, so the queue formatter's fallback can be checked as the hex text "1a2b".
  static QSLogMessage message(const std::string& text, Clock::time_point when, std::string queue = "",
                              int32_t context = 0) {
    return QSLogMessage(text, 7, 4, context, "src/x/File.cpp", "fn", 1, std::move(queue), when, 0x1a2b);
  }

 private:
  std::optional<std::string> m_savedTz;
};

using LogTimestampTest = UtcFixture;

// Each pair differs only in the date separator. The fraction is always three digits after a colon.
// The case of -1 ms shows that milliseconds are floored rather than truncated toward zero: it
// becomes 23:59:59:999 on the previous day, not a negative fraction. The 2200 case lies past the
// range of 32-bit signed seconds, which ends in 2038.
TEST_F(LogTimestampTest, FormatsBothStylesWithMilliseconds) {
  struct Case {
    int64_t millis;
    const char* dashed;
    const char* slashed;
  };
  const Case cases[] = {
      {1709622489045, "2024-03-05 07:08:09:045", "2024/03/05 07:08:09:045"},
      {0, "1970-01-01 00:00:00:000", "1970/01/01 00:00:00:000"},
      {-1, "1969-12-31 23:59:59:999", "1969/12/31 23:59:59:999"},  // before the epoch
      {7289654399999, "2200-12-31 23:59:59:999", "2200/12/31 23:59:59:999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.millis);
    EXPECT_EQ(formatLogTimestamp(at(c.millis), LogTimestampStyle::kDashed), c.dashed);
    EXPECT_EQ(formatLogTimestamp(at(c.millis), LogTimestampStyle::kSlashed), c.slashed);
  }
}

using FileFormatterTest = UtcFixture;

// The default file formatter writes the slashed timestamp and two spaces, then the text exactly as
// given, leading newline included. It adds no trailing newline.
TEST_F(FileFormatterTest, TimestampTwoSpacesMessage) {
  QSLogFileFormatterDefault formatter;
  EXPECT_EQ(formatter.formatLogMessage(message("\nGeneral.copy. 100%", at(1709622489045))),
            "2024/03/05 07:08:09:045  \nGeneral.copy. 100%");
}

using DispatchQueueLogFormatterTest = UtcFixture;

// The label sits in brackets and is padded to queueLength on the chosen side, but a longer label
// is never truncated. A label with a replacement is shown as its replacement. An empty label falls
// back to the message's thread id in hex, which is padded like a label.
TEST_F(DispatchQueueLogFormatterTest, ShowsTheQueue) {
  struct Case {
    const char* name;
    const char* label;
    size_t queueLength;
    bool rightAlign;
    const char* expected;
  };
  const Case cases[] = {
      {"plain", "scan.queue", 0, false, "2024-03-05 07:08:09:045 [scan.queue] hi"},
      {"padded", "scan", 8, false, "2024-03-05 07:08:09:045 [scan    ] hi"},
      {"right aligned", "scan", 8, true, "2024-03-05 07:08:09:045 [    scan] hi"},
      {"longer than the width", "scan.queue", 4, false, "2024-03-05 07:08:09:045 [scan.queue] hi"},
      {"main thread replaced", "com.apple.main-thread", 0, false, "2024-03-05 07:08:09:045 [main] hi"},
      {"custom replacement", "recovery_sync_queue", 0, false, "2024-03-05 07:08:09:045 [sync] hi"},
      {"no queue: thread id", "", 6, true, "2024-03-05 07:08:09:045 [  1a2b] hi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchQueueLogFormatter formatter;
    // The replacement is set in every case, but only the "custom replacement" label matches it, so
    // the other cases also show that it does not leak onto other labels.
    formatter.setReplacementString("sync", "recovery_sync_queue");
    formatter.setQueueLength(c.queueLength);
    formatter.setRightAlign(c.rightAlign);
    EXPECT_EQ(formatter.formatLogMessage(message("hi", at(1709622489045), c.label)), c.expected);
  }
}

TEST_F(DispatchQueueLogFormatterTest, ReplacementsCanBeRemoved) {
  DispatchQueueLogFormatter formatter;
  formatter.setReplacementString("sync", "recovery_sync_queue");
  EXPECT_EQ(formatter.replacementStringForQueueLabel("recovery_sync_queue"), "sync");
  // An empty replacement removes the mapping, so the raw label is shown again.
  formatter.setReplacementString("", "recovery_sync_queue");
  EXPECT_EQ(formatter.replacementStringForQueueLabel("recovery_sync_queue"), "");
  EXPECT_EQ(formatter.formatLogMessage(message("hi", at(0), "recovery_sync_queue")),
            "1970-01-01 00:00:00:000 [recovery_sync_queue] hi");
}

using ContextFilterTest = UtcFixture;

// Both formatters are fed the same list and must make opposite decisions. A suppressed message
// comes back as nullopt, and a passed one comes back with its text unchanged.
TEST_F(ContextFilterTest, AllowlistAndDenylistAreOpposites) {
  ContextAllowlistFilterLogFormatter allow;
  ContextDenylistFilterLogFormatter deny;
  for (int32_t context : {1, 3, -2}) {
    allow.addToAllowlist(context);
    deny.addToDenylist(context);
  }
  allow.removeFromAllowlist(3);
  deny.removeFromDenylist(3);
  // Contexts were added as 1, 3, -2 and 3 was removed, so the expected lists show the result comes
  // back in ascending order whatever the insertion order.
  EXPECT_EQ(allow.allowlist(), (std::vector<int32_t>{-2, 1}));
  EXPECT_EQ(deny.denylist(), (std::vector<int32_t>{-2, 1}));

  // 0 and 2 were never listed, and 3 was listed and then removed, so it must now behave like an
  // unlisted context.
  for (int32_t context : {-2, 0, 1, 2, 3}) {
    SCOPED_TRACE(context);
    const bool listed = context == -2 || context == 1;
    EXPECT_EQ(allow.isOnAllowlist(context), listed);
    const QSLogMessage msg = message("text", at(0), "", context);
    const auto allowed = allow.formatLogMessage(msg);
    const auto notDenied = deny.formatLogMessage(msg);
    EXPECT_EQ(allowed.has_value(), listed);
    EXPECT_EQ(notDenied.has_value(), !listed);
    // value_or turns a suppressed result into "text", so this check only constrains the text when
    // the message passed.
    EXPECT_EQ(allowed.value_or("text"), "text") << "the text passes unchanged";
    EXPECT_EQ(notDenied.value_or("text"), "text");
  }
}

// fileName keeps the last path component and strips only its last extension: "archive.tar.gz"
// gives "archive.tar". A name that starts with a dot keeps the dot. An empty or null file gives an
// empty name.
TEST(QSLogMessageTest, FileNameDropsFoldersAndExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"src/session/SessionController.cpp", "SessionController"},
      {"/abs/dir.d/General", "General"},
      {"Base64.h", "Base64"},
      {"dir/.hidden", ".hidden"},
      {"a/b/archive.tar.gz", "archive.tar"},
      {"", ""},
  };
  for (const auto& [file, expected] : cases) {
    SCOPED_TRACE(file);
    QSLogMessage msg("m", 7, 1, 0, file, nullptr, 0, "");
    EXPECT_EQ(msg.fileName(), expected);
  }
  EXPECT_EQ(QSLogMessage("m", 7, 1, 0, nullptr, nullptr, 0, "").fileName(), "");
}

// Each pair is a level and its expected priority. Levels 0, 7 and 15 all expect the same priority.
TEST(QSSyslogLoggerTest, PriorityFollowsTheLevelMask) {
  const std::pair<int32_t, int> cases[] = {{1, 2}, {2, 3}, {3, 4}, {7, 5}, {0, 5}, {15, 5}};
  for (const auto& [level, priority] : cases) {
    SCOPED_TRACE(level);
    EXPECT_EQ(QSSyslogLogger::syslogPriorityForLogLevel(level), priority);
  }
}

}  // namespace
}  // namespace qs
