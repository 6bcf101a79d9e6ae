/*
 * Tests QSLog's delivery. Errors are written to every logger before the logging call returns.
 * Other messages are queued and arrive in order by flushLog. When the queue is full, the caller
 * blocks. With no loggers, messages fall back to standard error. Further checks cover level masks,
 * per-logger formatters, adding and removing loggers, message metadata, flushing on the
 * termination notification, and the registry of per-class levels. Each test starts and ends with
 * no loggers, through the shared fixture.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "common/TempDir.h"
#include "logging/ContextFilterLogFormatter.h"
#include "logging/Log.h"
#include "logging/LoggingTestSupport.h"
#include "logging/QSFileLogger.h"
#include "logging/QSLog.h"
#include "logging/QSLogFileManagerDefault.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"

namespace qs {
namespace {

using test::RecordingLogger;

using QSLogTest = test::QSLogFixture;

// Even the logger with a 30 ms delay per message must hold both texts when QSLogError returns. The
// info queued earlier must come first, so a synchronous error does not overtake queued messages.
TEST_F(QSLogTest, ErrorsAreWrittenBeforeTheCallReturns) {
  auto slow = std::make_shared<RecordingLogger>("test.slow");
  slow->setDelay(std::chrono::milliseconds(30));
  auto other = std::make_shared<RecordingLogger>("test.other");
  QSLog::addLogger(slow);
  QSLog::addLogger(other);

  QSLogInfo("info %d", 1);
  QSLogError("error %s", "two");

  // No flush: both loggers already hold the error, after the earlier info.
  const std::vector<std::string> expected = {"info 1", "error two"};
  EXPECT_EQ(slow->texts(), expected);
  EXPECT_EQ(other->texts(), expected);
}

// 500 mixed warnings and infos, all queued, arrive in the order they were logged.
TEST_F(QSLogTest, AsynchronousMessagesArriveInOrderAfterFlush) {
  auto logger = std::make_shared<RecordingLogger>();
  QSLog::addLogger(logger);
  std::vector<std::string> expected;
  for (int i = 0; i < 500; ++i) {
    if (i % 3 == 0) {
      QSLogWarn("message %d", i);
    } else {
      QSLogInfo("message %d", i);
    }
    expected.push_back("message " + std::to_string(i));
  }
  QSLog::flushLog();
  EXPECT_EQ(logger->texts(), expected);
}

// 8 threads × 1500 messages = 12000. Every hundredth message of each thread (i % 100 == 99) is an
// error, so queued and synchronous messages mix under contention.
TEST_F(QSLogTest, ManyThreadsLoggingAtOnceLoseNothing) {
  test::TempDir tmp;
  auto manager = std::make_shared<QSLogFileManagerDefault>(tmp.path());
  auto fileLogger = std::make_shared<QSFileLogger>(manager);
  fileLogger->setMaximumFileSize(0);  // one file, so line order can be read back
  auto recorder = std::make_shared<RecordingLogger>();
  QSLog::addLogger(fileLogger);
  QSLog::addLogger(recorder);

  constexpr int kThreads = 8;
  constexpr int kPerThread = 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (i % 100 == 99) {
          QSLogError("thread %d seq %d", t, i);
        } else {
          QSLogInfo("thread %d seq %d", t, i);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  QSLog::flushLog();

  EXPECT_EQ(recorder->texts().size(), static_cast<size_t>(kThreads * kPerThread));
  const auto files = manager->sortedLogFilePaths();
  ASSERT_EQ(files.size(), 1u);
  std::istringstream content(test::readFile(files[0]));
  // Missing entries start at 0. Each thread's sequence numbers must appear in the file as 0, 1, 2
  // and so on, so per-thread order survives the mix of both paths.
  std::map<int, int> nextSeq;
  std::string text;
  size_t lines = 0;
  while (std::getline(content, text)) {
    ASSERT_THAT(text, ::testing::MatchesRegex(test::kSlashedTimestampRe + "  thread [0-9]+ seq [0-9]+"));
    int t = -1;
    int seq = -1;
    // Parsing starts at the double space, which skips the timestamp.
    ASSERT_EQ(std::sscanf(text.c_str() + text.find("  thread "), "  thread %d seq %d", &t, &seq), 2);
    ASSERT_EQ(seq, nextSeq[t]) << "thread " << t << " out of order";
    nextSeq[t] = seq + 1;
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kPerThread));
}

// The held logger takes one message and stalls, and the rest fill the queue. The producer must
// block once kMaximumQueuedMessages calls have returned.
TEST_F(QSLogTest, AFullQueueBlocksTheCaller) {
  auto stalled = std::make_shared<RecordingLogger>();
  stalled->hold();
  QSLog::addLogger(stalled);

  std::atomic<long> returned{0};
  const long total = QSLog::kMaximumQueuedMessages + 5;
  std::thread producer([&] {
    for (long i = 0; i < total; ++i) {
      QSLogInfo("m%ld", i);
      returned.fetch_add(1);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The loop waits up to 20 s for the producer to reach the limit. The extra 200 ms gives it time
  // to overrun if blocking did not happen.
  while (returned.load() < QSLog::kMaximumQueuedMessages && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Every slot is taken (one message is with the stalled logger, the rest
  // wait in the queue): the next call blocks.
  EXPECT_EQ(returned.load(), QSLog::kMaximumQueuedMessages);

  // Releasing the logger unblocks the producer, and all total messages are then delivered.
  stalled->release();
  producer.join();
  QSLog::flushLog();
  EXPECT_EQ(returned.load(), total);
  EXPECT_EQ(stalled->texts().size(), static_cast<size_t>(total));
}

// With no loggers, the line still reaches standard error: a dashed timestamp, then the process,
// pid and thread prefix, then the text.
TEST_F(QSLogTest, WithoutLoggersMessagesStillReachStandardError) {
  test::StderrCapture capture;
  QSLogInfo("early %s failure", "start-up");
  const std::string text = capture.text();
  EXPECT_THAT(text, ::testing::MatchesRegex(test::kDashedTimestampRe + " " + test::kProcessThreadRe +
                                            "early start-up failure\n"));
}

// The level acts as a mask on the message flag: with level 3, the info flag is dropped and the
// warning flag is kept.
TEST_F(QSLogTest, MessagesOutsideTheLevelMaskAreDropped) {
  auto logger = std::make_shared<RecordingLogger>();
  QSLog::addLogger(logger);
  QSLog::log(false, 3, QSLog::kFlagInfo, 0, __FILE__, __func__, __LINE__, "not in mask 3");
  QSLog::log(false, 3, QSLog::kFlagWarning, 0, __FILE__, __func__, __LINE__, "in mask 3");
  EXPECT_EQ(logger->texts(), std::vector<std::string>{"in mask 3"});
}

// A logger that reports its own trouble through the ordinary macros.
class ComplainingLogger : public RecordingLogger {
 public:
  // The logger logs an error and flushes from inside logMessage. The test expects this to finish,
  // with the nested message reaching standard error and not this logger's recorded texts.
  void logMessage(const QSLogMessage& message) override {
    RecordingLogger::logMessage(message);
    QSLogError("complaint about %s", message.logMsg().c_str());
    QSLog::flushLog();
  }
};

TEST_F(QSLogTest, LoggingFromInsideALoggerDoesNotDeadlock) {
  auto logger = std::make_shared<ComplainingLogger>();
  QSLog::addLogger(logger);
  test::StderrCapture capture;
  QSLogError("trigger");
  QSLogInfo("second");
  QSLog::flushLog();
  const std::string text = capture.text();
  EXPECT_EQ(logger->texts(), (std::vector<std::string>{"trigger", "second"}));
  EXPECT_NE(text.find("complaint about trigger\n"), std::string::npos) << text;
  EXPECT_NE(text.find("complaint about second\n"), std::string::npos) << text;
}

// The denylist formatter belongs to one logger, so context 5 is dropped only there.
TEST_F(QSLogTest, FormatterSuppressesMessagesForItsLoggerOnly) {
  auto filtered = std::make_shared<RecordingLogger>("test.filtered");
  auto deny = std::make_shared<ContextDenylistFilterLogFormatter>();
  deny->addToDenylist(5);
  filtered->setLogFormatter(deny);
  auto plain = std::make_shared<RecordingLogger>("test.plain");
  QSLog::addLogger(filtered);
  QSLog::addLogger(plain);

  for (int context : {0, 5, 6}) {
    QSLog::log(false, 7, QSLog::kFlagError, context, __FILE__, __func__, __LINE__, "context %d", context);
  }
  EXPECT_EQ(filtered->texts(), (std::vector<std::string>{"context 0", "context 6"}));
  EXPECT_EQ(plain->texts(), (std::vector<std::string>{"context 0", "context 5", "context 6"}));
}

// Adding the same logger twice registers it once. All messages here are errors, so delivery is
// synchronous and no flush is needed before reading the texts.
TEST_F(QSLogTest, AddingAndRemovingLoggers) {
  auto first = std::make_shared<RecordingLogger>("test.first");
  auto second = std::make_shared<RecordingLogger>("test.second");
  QSLog::addLogger(first);
  QSLog::addLogger(first);  // once only
  QSLog::addLogger(second);
  EXPECT_EQ(QSLog::allLoggers().size(), 2u);
  QSLogError("both");
  QSLog::removeLogger(first);
  QSLogError("second only");
  EXPECT_EQ(first->texts(), std::vector<std::string>{"both"});
  EXPECT_EQ(second->texts(), (std::vector<std::string>{"both", "second only"}));
  QSLog::removeAllLoggers();
  EXPECT_TRUE(QSLog::allLoggers().empty());
}

TEST_F(QSLogTest, MessagesCarryTheirOrigin) {
  // This logger keeps whole messages, not formatted text, so their metadata can be inspected.
  struct Capture : QSAbstractLogger {
    Capture() : QSAbstractLogger("test.capture") {}
    void logMessage(const QSLogMessage& m) override { messages.push_back(m); }
    std::vector<QSLogMessage> messages;
  };
  auto capture = std::make_shared<Capture>();
  QSLog::addLogger(capture);
  DispatchQueue queue("test.origin.queue");
  uint32_t queueThread = 0;
  // The error is logged on the queue's thread, so that message must carry the queue's label and
  // thread id.
  queue.sync([&] {
    queueThread = QSLogMessage::currentThreadID();
    QSLogError("from a queue");
  });
  // The line is taken as __LINE__ + 1 because the log call is on the next line.
  const int line = __LINE__ + 1;
  QSLog::log(false, 7, QSLog::kFlagWarning, 3, __FILE__, "SessionController.handleScanDidEnd", line, "plain");

  ASSERT_EQ(capture->messages.size(), 2u);
  const QSLogMessage& fromQueue = capture->messages[0];
  EXPECT_EQ(fromQueue.queueLabel(), "test.origin.queue");
  EXPECT_EQ(fromQueue.machThreadID(), queueThread);
  EXPECT_EQ(fromQueue.logFlag(), QSLog::kFlagError);
  EXPECT_EQ(fromQueue.logLevel(), 7);
  const QSLogMessage& plain = capture->messages[1];
  // fileName comes from __FILE__ with the folders and ".cpp" removed.
  EXPECT_EQ(plain.fileName(), "QSLogTest");
  EXPECT_EQ(plain.methodName(), "SessionController.handleScanDidEnd");
  EXPECT_EQ(plain.lineNumber(), line);
  EXPECT_EQ(plain.logContext(), 3);
  EXPECT_EQ(plain.machThreadID(), QSLogMessage::currentThreadID());
  EXPECT_NE(plain.machThreadID(), queueThread);
  EXPECT_LE(fromQueue.timestamp(), plain.timestamp());
}

TEST_F(QSLogTest, TerminationNoticeFlushesPendingMessages) {
  auto logger = std::make_shared<RecordingLogger>();
  logger->setDelay(std::chrono::milliseconds(2));
  QSLog::addLogger(logger);
  for (int i = 0; i < 50; ++i) QSLogInfo("pending %d", i);
  // Posting the notification must deliver all 50 pending messages before post returns, despite the
  // 2 ms delay per message.
  NotificationCenter::defaultCenter().post(QSLog::kApplicationWillTerminateNotification);
  EXPECT_EQ(logger->texts().size(), 50u);
}

TEST_F(QSLogTest, RegisteredClassLevels) {
  int32_t level = 7;
  // The getter and setter lambdas read and write the local level by reference.
  QSLog::registerClass({"ScanOperation", [&] { return level; }, [&](int32_t value) { level = value; }});
  const auto names = QSLog::registeredClassNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "ScanOperation"), names.end());
  EXPECT_EQ(QSLog::levelForClassWithName("ScanOperation"), 7);
  // Setting returns true only for a registered name, and then the registered setter is called. An
  // unknown name returns false, and asking for its level gives no value.
  EXPECT_TRUE(QSLog::setLevelForClassWithName(1, "ScanOperation"));
  EXPECT_EQ(level, 1);
  EXPECT_FALSE(QSLog::setLevelForClassWithName(1, "NoSuchClass"));
  EXPECT_FALSE(QSLog::levelForClassWithName("NoSuchClass").has_value());
  // The test relies on a second registration under the same name replacing the first.
  QSLog::registerClass({"ScanOperation", nullptr, nullptr});  // leave nothing dangling
}

}  // namespace
}  // namespace qs
