#pragma once

// Helpers shared by the logging tests: a logger that records what it is
// given, a capture of standard error, and an xattr probe.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/QSAbstractLogger.h"
#include "logging/QSLog.h"

namespace qs::test {

// POSIX extended expressions (for ::testing::MatchesRegex) of the timestamps.
inline const std::string kDashedTimestampRe = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3}";
inline const std::string kSlashedTimestampRe = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3}";
// "<process>[<pid>:<thread>] " of a standard-error line.
inline const std::string kProcessThreadRe = "[^ ]+\\[[0-9]+:[0-9a-f]+\\] ";

// Records the text of every message it writes (after its formatter). Can
// hold every write until released, to simulate a stalled destination.
class RecordingLogger : public QSAbstractLogger {
 public:
  explicit RecordingLogger(std::string name = "test.recordingLogger") : QSAbstractLogger(std::move(name)) {}

  void logMessage(const QSLogMessage& logMessage) override {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_released.wait(lock, [this] { return !m_holding; });
    }
    if (m_delay.count() > 0) std::this_thread::sleep_for(m_delay);
    std::optional<std::string> text = formattedText(logMessage);
    if (!text) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_texts.push_back(std::move(*text));
  }

  void hold() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holding = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_holding = false;
    }
    m_released.notify_all();
  }
  void setDelay(std::chrono::milliseconds delay) { m_delay = delay; }

  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_texts;
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_released;
  bool m_holding = false;
  std::chrono::milliseconds m_delay{0};
  std::vector<std::string> m_texts;
};

// Every test leaves QSLog without loggers, as it found it.
class QSLogFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    QSLog::flushLog();
    QSLog::removeAllLoggers();
  }
};

// Redirects file descriptor 2 into a pipe for the object's life; text()
// restores stderr and returns what was written.
class StderrCapture {
 public:
  StderrCapture() {
    if (::pipe(m_pipe) != 0) throw std::runtime_error("pipe failed");
    std::fflush(stderr);
    m_saved = ::dup(STDERR_FILENO);
    ::dup2(m_pipe[1], STDERR_FILENO);
    ::close(m_pipe[1]);
    m_reader = std::thread([this] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(m_pipe[0], buffer, sizeof buffer)) > 0) m_text.append(buffer, static_cast<size_t>(n));
    });
  }
  ~StderrCapture() { text(); }

  const std::string& text() {
    if (m_saved >= 0) {
      std::fflush(stderr);
      ::dup2(m_saved, STDERR_FILENO);
      ::close(m_saved);
      m_saved = -1;
      m_reader.join();
      ::close(m_pipe[0]);
    }
    return m_text;
  }

 private:
  int m_pipe[2] = {-1, -1};
  int m_saved = -1;
  std::thread m_reader;
  std::string m_text;
};

// Whether `dir`'s file system keeps user extended attributes.
inline bool userXattrsSupported(const std::filesystem::path& dir) {
  const auto probe = dir / ".xattr-probe";
  FILE* f = std::fopen(probe.c_str(), "w");
  if (!f) return false;
  std::fclose(f);
  const bool ok = ::setxattr(probe.c_str(), "user.quayside.probe", "1", 1, 0) == 0;
  std::filesystem::remove(probe);
  return ok;
}

#define QS_SKIP_WITHOUT_XATTRS(dir)                                                                    \
  if (!::qs::test::userXattrsSupported(dir))                                                           \
  GTEST_SKIP() << "the temporary file system does not support user extended attributes; the archived " \
                  "mark cannot be tested here"

}  // namespace qs::test
