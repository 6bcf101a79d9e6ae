// Faults the service injects on purpose: cut connections, short part
// answers, failing methods, bare 500 answers and delays, each off until asked
// for, and each spent after its count so that a retrying client gets through.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>

#include "logging/QSAbstractLogger.h"
#include "logging/QSLog.h"
#include "platform/StringFormat.h"
#include "service/ServiceTestSupport.h"

namespace qs::service {
namespace {

using test::callSoap;
using test::RunningService;
using test::uploadHeaders;

std::string crcText(const std::string& bytes) {
  return stringWithFormat("%x", Base64::updateCRC32(0, bytes.data(), bytes.size()));
}

struct Reply {
  int http = 0;  // 0: no answer at all
  std::string status, size, checkSum, body;
};

class FaultedService {
 public:
  explicit FaultedService(FaultOptions faults) : m_service(options(std::move(faults))) {
    m_service.addAccount("alice", "pw");
    // The upload folder is made without a request, which the faults would hit.
    m_folder = "uploads\\alice\\R";
    EXPECT_TRUE(m_service.store().makeUploadFolder(m_service.store().accountNamed("alice")->id, m_folder));
    m_headers = uploadHeaders("alice", m_folder, "__F.zip.aes256");
  }

  static Reply reply(const httplib::Result& res) {
    if (!res) return {};
    return {res->status, res->get_header_value("Status"), res->get_header_value("Size"),
            res->get_header_value("CheckSum"), res->body};
  }
  Reply partInfo() { return reply(m_service.client().Get("/upload/partinfo", m_headers)); }
  Reply sendPart(const std::string& bytes) {
    httplib::Headers h = m_headers;
    h.emplace("X-Quayside-PartSize", std::to_string(bytes.size()));
    return reply(m_service.client().Post("/upload/part", h, bytes, "application/octet-stream"));
  }
  test::SoapAnswer protect(size_t byteCount) {
    return callSoap(m_service, "protect2",
                    {{"userName", "alice"},
                     {"password", "pw"},
                     {"actualFilePath", "/home/alice/f.txt"},
                     {"encryptedFileName", "__F.zip.aes256"},
                     {"encryptedFilePath", m_folder},
                     {"systemName", "laptop"},
                     {"lngFileSizeInBytesFromClient", std::to_string(byteCount)}},
                    "/soap/server");
  }
  RunningService& service() { return m_service; }

 private:
  static ServiceOptions options(FaultOptions faults) {
    ServiceOptions o;
    o.faults = std::move(faults);
    return o;
  }
  RunningService m_service;
  std::string m_folder;
  httplib::Headers m_headers;
};

TEST(ServiceFaultTest, UploadFaultsFireTheirCountThenLetTheClientThrough) {
  const std::string file = qs::test::randomBytes(3000, 7);
  struct Case {
    const char* name;
    FaultOptions faults;
    // What the first attempt at the first part of 1000 bytes gets.
    int firstHttp;
    std::string firstSize;  // "" for none
    // Size held after that attempt.
    std::string heldAfterFirst;
    // Attempts at that part before one succeeds.
    int attempts;
  };
  auto make = [](std::function<void(FaultOptions&)> set) {
    FaultOptions f;
    set(f);
    return f;
  };
  const Case cases[] = {
      {"connection cut after 100 bytes", make([](FaultOptions& f) {
         f.dropPartAfterBytes = 100;
         f.dropPartCount = 1;
       }),
       0, "", "0", 2},
      {"connection cut before the body", make([](FaultOptions& f) {
         f.dropPartAfterBytes = 0;
         f.dropPartCount = 2;
       }),
       0, "", "0", 3},
      {"short answer of 300 bytes", make([](FaultOptions& f) {
         f.shortPartBytes = 300;
         f.shortPartCount = 1;
       }),
       200, "300", "300", 1},
      {"UploadFilePart fails twice", make([](FaultOptions& f) { f.failMethods["UploadFilePart"] = 2; }), 500, "", "0",
       3},
      {"bare 500 once", make([](FaultOptions& f) { f.status500Count = 1; }), 500, "", "0", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultedService s(c.faults);
    Reply first = s.sendPart(file.substr(0, 1000));
    EXPECT_EQ(first.http, c.firstHttp);
    if (!c.firstSize.empty()) {
      EXPECT_EQ(first.size, c.firstSize);
    }
    if (c.firstHttp == 500) {
      EXPECT_NE(first.status, "True");
    }
    Reply held = s.partInfo();
    EXPECT_EQ(held.size, c.heldAfterFirst);
    EXPECT_EQ(held.checkSum, crcText(file.substr(0, std::stoul(c.heldAfterFirst))));

    // A client that resends from the size the service reports gets the whole
    // file through once the fault is spent.
    int attempts = 1;
    for (int guard = 0; guard < 10; ++guard) {
      Reply info = s.partInfo();
      ASSERT_EQ(info.http, 200);
      size_t offset = std::stoul(info.size);
      if (offset == file.size()) break;
      Reply r = s.sendPart(file.substr(offset, 1000));
      if (offset == 0) ++attempts;
      if (r.http != 200) {
        EXPECT_NE(r.status, "True");
      }
    }
    EXPECT_EQ(attempts, c.attempts);
    Reply done = s.partInfo();
    EXPECT_EQ(done.size, "3000");
    EXPECT_EQ(done.checkSum, crcText(file));
    EXPECT_EQ(s.protect(file.size())["protect2Result"], "Success");
  }
}

TEST(ServiceFaultTest, FailingSoapMethodAnswersAFaultAndKeepsTheUpload) {
  FaultOptions faults;
  faults.failMethods["protect2"] = 1;
  faults.failMethods["GetServerPartInfo"] = 1;
  FaultedService s(faults);
  EXPECT_EQ(s.partInfo().http, 500);
  ASSERT_EQ(s.sendPart("0123456789").size, "10");

  test::SoapAnswer failed = s.protect(10);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed["faultcode"].substr(failed["faultcode"].find(':') + 1), "Server");
  EXPECT_EQ(failed["faultstring"], "InjectedFault");
  // Other methods are untouched, and the retry finds the upload still there.
  EXPECT_EQ(callSoap(s.service(), "Authenticate", {{"userName", "alice"}, {"password", "pw"}})["AuthenticateResult"],
            "Success");
  EXPECT_EQ(s.protect(10)["protect2Result"], "Success");
}

TEST(ServiceFaultTest, DelayHoldsEveryAnswer) {
  FaultOptions faults;
  faults.delay = std::chrono::milliseconds(300);
  FaultedService s(faults);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(s.partInfo().http, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));

  // A client that waits less than that gets no answer.
  httplib::Client impatient("127.0.0.1", s.service().port());
  impatient.set_read_timeout(0, 100000);
  EXPECT_FALSE(impatient.Get("/upload/partinfo"));
}

TEST(ServiceFaultTest, FaultFlagsAreReadStrictly) {
  struct Case {
    std::string flag, value;
    bool ok;
  };
  const Case cases[] = {
      {"--fault-delay", "250", true},       {"--fault-delay", "-1", false},
      {"--fault-500", "3", true},           {"--fault-500", "0", false},
      {"--fault-fail", "protect2", true},   {"--fault-fail", "protect2:4", true},
      {"--fault-fail", ":4", false},        {"--fault-fail", "protect2:0", false},
      {"--fault-drop-part", "0", true},     {"--fault-drop-part", "4096:2", true},
      {"--fault-drop-part", "x", false},    {"--fault-short-part", "10:1", true},
      {"--fault-short-part", "-10", false}, {"--fault-short-part", "10:x", false},
      {"--fault-unknown", "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag + " " + c.value);
    FaultOptions options;
    std::string problem;
    EXPECT_EQ(FaultInjection::parseFlag(c.flag, c.value, options, &problem), c.ok) << problem;
    EXPECT_EQ(options.any(), c.ok && !(c.flag == "--fault-delay" && c.value == "0"));
  }
  FaultOptions options;
  ASSERT_TRUE(FaultInjection::parseFlag("--fault-fail", "protect2:4", options, nullptr));
  ASSERT_TRUE(FaultInjection::parseFlag("--fault-drop-part", "4096:2", options, nullptr));
  EXPECT_EQ(options.failMethods.at("protect2"), 4);
  EXPECT_EQ(options.dropPartAfterBytes, 4096);
  EXPECT_EQ(options.dropPartCount, 2);
  EXPECT_FALSE(FaultOptions().any());
}

// Log lines captured while it lives.
class LogLines : public QSAbstractLogger {
 public:
  LogLines() : QSAbstractLogger("test.faultLog") {}
  void logMessage(const QSLogMessage& message) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(message.logMsg());
  }
  std::string lineWith(const std::string& text) {
    QSLog::flushLog();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::string& line : m_lines)
      if (line.find(text) != std::string::npos) return line;
    return {};
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

TEST(ServiceFaultTest, AFailedWriteOfAPartIsLoggedWithItsCause) {
  // A file size limit makes the part's writes fail for real, as a full disk
  // would (EFBIG here instead of ENOSPC); SIGXFSZ is ignored so that the
  // write returns the error.
  FaultedService faulted({});
  ASSERT_EQ(faulted.sendPart("first bytes").size, "11");
  const std::filesystem::path blob =
      faulted.service()
          .store()
          .upload(*faulted.service().store().uploadFolder(faulted.service().store().accountNamed("alice")->id,
                                                          "uploads\\alice\\R"),
                  "__F.zip.aes256")
          ->blobPath;
  auto log = std::make_shared<LogLines>();
  QSLog::addLogger(log);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 256 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // 1 MiB: the service takes a part in 1 MiB writes, so the write fails
  // once the whole body has been read and the answer is read in full.
  Reply refused = faulted.sendPart(std::string(1 << 20, 'x'));
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);
  QSLog::removeLogger(log);

  EXPECT_EQ(refused.http, 500);
  EXPECT_EQ(refused.status, "False");
  const std::string line = log->lineWith("Cannot write");
  EXPECT_NE(line.find(blob.string()), std::string::npos) << line;
  EXPECT_NE(line.find(strerror(EFBIG)), std::string::npos) << line;
  // Nothing of the part is kept; the upload goes on from where it was.
  EXPECT_EQ(faulted.partInfo().size, "11");
  EXPECT_EQ(std::filesystem::file_size(blob), 11u);
  EXPECT_EQ(faulted.sendPart(" and more").size, "20");
  EXPECT_EQ(faulted.partInfo().checkSum, crcText("first bytes and more"));
}

}  // namespace
}  // namespace qs::service
