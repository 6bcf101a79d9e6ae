// Protect runs against a service that breaks on purpose: cut connections,
// parts stored short, failing methods and bare 500 answers. Whatever broke,
// the files stay waiting and the following runs finish the job: the service
// ends up holding every file exactly once, with its original bytes.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ProtectTestSupport.h"
#include "common/TempDir.h"
#include "logging/QSAbstractLogger.h"
#include "logging/QSLog.h"
#include "platform/StringFormat.h"

namespace qs {
namespace {

using test::ProtectWorld;

// Keeps the text of every line the client logs.
class LogLines : public QSAbstractLogger {
 public:
  LogLines() : QSAbstractLogger("test.logLines") {}
  void logMessage(const QSLogMessage& message) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(message.logMsg());
  }
  bool contains(const std::string& text) {
    QSLog::flushLog();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::string& line : m_lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

TEST(ProtectFaultTest, RunsAfterAFaultSendEveryFileExactlyOnce) {
  auto make = [](std::function<void(service::FaultOptions&)> set) {
    service::FaultOptions faults;
    set(faults);
    return faults;
  };
  struct Case {
    const char* name;
    service::FaultOptions faults;
    // A line the client logs when it meets the fault.
    const char* seen;
  };
  const Case cases[] = {
      {"connection cut 100 bytes into a part", make([](service::FaultOptions& f) {
         f.dropPartAfterBytes = 100;
         f.dropPartCount = 2;
       }),
       "to upload file part failed"},
      {"parts stored short", make([](service::FaultOptions& f) {
         f.shortPartBytes = 300;
         f.shortPartCount = 2;
       }),
       "server size = 300"},
      {"UploadFilePart fails twice", make([](service::FaultOptions& f) { f.failMethods["UploadFilePart"] = 2; }),
       "to upload file part failed"},
      {"GetServerPartInfo fails once", make([](service::FaultOptions& f) { f.failMethods["GetServerPartInfo"] = 1; }),
       "Initializing restransfer error"},
      {"package announcement fails once",
       make([](service::FaultOptions& f) { f.failMethods["PreparePackagedFilesForProtection"] = 1; }),
       "PreparePackagedFilesForProtection"},
      {"confirmation fails twice", make([](service::FaultOptions& f) { f.failMethods["protect2"] = 2; }),
       "Error returned from confirmServerFile method"},
      {"first three requests answered 500", make([](service::FaultOptions& f) { f.status500Count = 3; }), "500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parts of 64 KiB, so that the large file travels in several parts and
    // a broken part leaves the service holding a prefix to resume from.
    ProtectWorld world(64 * 1024, c.faults);
    world.addFile("large.bin", test::randomBytes(300 * 1024, 1));
    world.addFile("medium.dat", test::randomBytes(1048577, 2));
    for (int i = 0; i < 5; ++i)
      world.addFile(stringWithFormat("small%d.txt", i), test::randomBytes(2000 + static_cast<size_t>(i), 10 + i));

    // Every fault is spent within two runs; a third has nothing to fix.
    auto lines = std::make_shared<LogLines>();
    QSLog::addLogger(lines);
    for (int run = 0; run < 3 && !world.account().updates().empty(); ++run) world.runProtect(world.makeRun());
    EXPECT_TRUE(lines->contains(c.seen)) << "the fault did not reach the run";
    QSLog::removeLogger(lines);
    EXPECT_TRUE(world.account().updates().empty());
    world.expectServiceHoldsExactlyTheFiles();
  }
}

}  // namespace
}  // namespace qs
