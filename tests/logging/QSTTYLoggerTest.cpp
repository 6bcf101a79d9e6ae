/*
 * Checks the terminal logger's output byte for byte and under concurrent use. capturePipe runs a
 * callback against a pipe's write end, closes that end and reads until end of file, so everything
 * the callback logs must be written before it returns. The first test compares the exact text for
 * a default line, a formatted line and a dropped one. The second has four threads log through the
 * shared instance onto captured standard error and checks that every line arrived whole.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "logging/LogTimestamp.h"
#include "logging/LoggingTestSupport.h"
#include "logging/QSTTYLogger.h"
#include "platform/StringFormat.h"
#include "platform/XdgPaths.h"

namespace qs {
namespace {

// Everything written to a pipe by `write`.
template <typename Fn>
std::string capturePipe(Fn&& write) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Closing the write end once the callback returns is what ends the read loop; while it stays
  // open, read waits for more data instead of returning zero.
  write(fds[1]);
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  return out;
}

class FixedFormatter : public QSLogFormatter {
 public:
  std::optional<std::string> formatLogMessage(const QSLogMessage& m) override {
    // Returning nullopt drops the message: the third message below uses context 9 and leaves no
    // trace in the expected output.
    if (m.logContext() == 9) return std::nullopt;
    return "formatted: " + m.logMsg();
  }
};

TEST(QSTTYLoggerTest, LineCarriesTimeProcessAndThread) {
  const auto when = std::chrono::system_clock::now();
  const std::string out = capturePipe([&](int fd) {
    auto logger = std::make_shared<QSTTYLogger>(fd);
    logger->logMessage(QSLogMessage("\nGeneral.x. hello %s", 7, 1, 0, __FILE__, __func__, 1, "", when, 0xbeef));
    logger->setLogFormatter(std::make_shared<FixedFormatter>());
    logger->logMessage(QSLogMessage("second", 7, 1, 0, __FILE__, __func__, 1, "", when, 0xbeef));
    logger->logMessage(QSLogMessage("suppressed", 7, 1, 9, __FILE__, __func__, 1, "", when, 0xbeef));
  });
  // Only the first message gets the timestamp, executable name and "[pid:thread] " prefix, with
  // thread 0xbeef shown as "beef"; its "%s" and leading newline are written as given. Once a
  // formatter is set, its text replaces the whole line, and each line ends with one newline.
  const std::string expected = formatLogTimestamp(when, LogTimestampStyle::kDashed) + " " + XdgPaths::executableName() +
                               stringWithFormat("[%i:beef] ", int(::getpid())) + "\nGeneral.x. hello %s\n" +
                               "formatted: second\n";
  EXPECT_EQ(out, expected);
}

TEST(QSTTYLoggerTest, SharedInstanceWritesWholeLinesToStandardError) {
  // Many threads at once: every line must arrive whole.
  test::StderrCapture capture;
  std::vector<std::thread> threads;
  const std::string payload(300, 'p');
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        QSTTYLogger::sharedInstance()->logMessage(QSLogMessage(payload, 7, 4, 0, __FILE__, __func__, 1, ""));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(capture.text());
  std::string text;
  int count = 0;
  while (std::getline(lines, text)) {
    ASSERT_THAT(text, ::testing::MatchesRegex(test::kDashedTimestampRe + " " + test::kProcessThreadRe + "p+"));
    ASSERT_TRUE(text.ends_with("] " + payload)) << text;
    ++count;
  }
  // Four threads of 200 messages each give 800 lines; an interleaved write would break a line's
  // pattern or change the count.
  EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace qs
