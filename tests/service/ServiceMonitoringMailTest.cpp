// Monitoring events kept by the service and listed by its command line, the
// ping interval it hands out, tokens revoked by the administrator, and
// report e-mails handed to an SMTP relay instead of the outbox.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "service/ServiceCommandLine.h"
#include "service/ServiceTestSupport.h"
#include "util/Base64.h"

namespace qs::service {
namespace {

using test::callSoap;
using test::RunningService;

// Calls GetAccountInfo with the user's password and returns the AuthenticationToken element, which
// the monitoring calls below send as authToken instead of a password.
std::string tokenOf(RunningService& service, const std::string& user, const std::string& password) {
  test::SoapAnswer info = callSoap(service, "GetAccountInfo", {{"userName", user}, {"password", password}});
  return info["AuthenticationToken"];
}

// The monitoring methods sit on the /soap/monitoring endpoint rather than the default one, so
// every LogEvent is posted there; callers read the answer's Code element.
test::SoapAnswer postEvent(RunningService& service, const std::vector<std::pair<std::string, std::string>>& params) {
  return callSoap(service, "LogEvent", params, "/soap/monitoring");
}

TEST(ServiceMonitoringTest, EventsAreKeptInOrderAndListedByTheCommandLine) {
  ServiceOptions options;
  // This value is set here so that GetSettings can be checked to hand it back unchanged as "300".
  options.monitoringPingInterval = 300;
  RunningService service(options);
  service.addAccount("alice", "pw-alice");
  service.addAccount("bob", "pw-bob");
  const std::string token = tokenOf(service, "alice", "pw-alice");
  ASSERT_FALSE(token.empty());

  test::SoapAnswer settings =
      callSoap(service, "GetSettings", {{"userName", "alice"}, {"authToken", token}}, "/soap/monitoring");
  EXPECT_EQ(settings["PingInterval"], "300");

  // Builds one full LogEvent parameter list in which only the type, the uploaded count and the
  // system name vary; the counts and sizes come in pairs, so the listing below shows them as, for
  // example, "errors 3/300".
  auto event = [&](const std::string& type, const std::string& uploaded, const std::string& system) {
    return std::vector<std::pair<std::string, std::string>>{{"eventType", type},
                                                            {"userName", "alice"},
                                                            {"authToken", token},
                                                            {"systemName", system},
                                                            {"backupDuration", "42"},
                                                            {"clientVersion", "9.8.7"},
                                                            {"clientDate", "2026-12-13T14:00:00"},
                                                            {"isScheduled", "true"},
                                                            {"errorFilesCount", "3"},
                                                            {"errorFilesSize", "300"},
                                                            {"totalFilesCount", "20"},
                                                            {"totalFilesSize", "2300"},
                                                            {"unchangedFilesCount", "5"},
                                                            {"unchangedFilesSize", "500"},
                                                            {"uploadedFilesCount", uploaded},
                                                            {"uploadedFilesSize", "1500"}};
  };
  EXPECT_EQ(postEvent(service, event("BackupStarted", "0", "laptop"))["Code"], "Success");
  EXPECT_EQ(postEvent(service, event("BackupProgress", "12abc", "laptop"))["Code"], "Success");
  // A system name with line breaks and tabs must not break the listing.
  EXPECT_EQ(postEvent(service, event("BackupCompleted", "12", "lap\ttop\nBackupForged"))["Code"], "Success");

  const int64_t alice = service.store().accountNamed("alice")->id;
  // Events come back per account in the order they were posted, so index 1 is the BackupProgress
  // event with the bad count.
  const std::vector<MonitoringEventRecord> events = service.store().events(alice);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].eventType, "BackupStarted");
  EXPECT_EQ(events[1].eventType, "BackupProgress");
  EXPECT_EQ(events[2].eventType, "BackupCompleted");
  EXPECT_EQ(events[1].uploadedFilesCount, 0u) << "a count that is not a number is kept as 0";
  EXPECT_EQ(events[2].uploadedFilesCount, 12u);
  EXPECT_EQ(events[2].errFilesCount, 3u);
  EXPECT_EQ(events[2].totalFilesSize, 2300u);
  EXPECT_EQ(events[2].duration, 42);
  EXPECT_TRUE(events[2].isScheduled);
  EXPECT_TRUE(service.store().events(service.store().accountNamed("bob")->id).empty());

  // The command line reads the same data directory while the service still runs; it should exit 0
  // with one line per event.
  std::ostringstream out, err;
  const std::string data = service.dataDirectory().string();
  ASSERT_EQ(ServiceCommandLine::run({"--data", data, "events", "alice"}, out, err), 0) << err.str();
  std::vector<std::string> lines;
  std::istringstream listing(out.str());
  for (std::string line; std::getline(listing, line);) lines.push_back(line);
  // Exactly three lines shows that the newline inside the third event's system name did not split
  // its entry into two lines.
  ASSERT_EQ(lines.size(), 3u) << out.str();
  EXPECT_NE(
      lines[0].find("\tBackupStarted\tlaptop\t42s\terrors 3/300\ttotal 20/2300\tunchanged 5/500\tuploaded 0/1500"),
      std::string::npos)
      << lines[0];
  // The tab and the newline are both shown as spaces, so the forged name stays inside a single
  // tab-separated field.
  EXPECT_NE(lines[2].find("\tBackupCompleted\tlap top BackupForged\t"), std::string::npos) << lines[2];

  std::ostringstream none, noneErr;
  // An unknown account exits with 1, and a missing account argument exits with 2.
  EXPECT_EQ(ServiceCommandLine::run({"--data", data, "events", "nobody"}, none, noneErr), 1);
  EXPECT_EQ(ServiceCommandLine::run({"--data", data, "events"}, none, noneErr), 2);
}

TEST(ServiceMonitoringTest, RevokedTokensAreRefusedUntilTheAccountInformationGivesANewOne) {
  RunningService service;
  service.addAccount("alice", "pw-alice");
  const std::string old = tokenOf(service, "alice", "pw-alice");
  std::ostringstream out, err;
  // Tokens are revoked through the command line while the service keeps running, so the refusal
  // below shows that the running service sees the change.
  ASSERT_EQ(ServiceCommandLine::run({"--data", service.dataDirectory().string(), "account", "revoke-tokens", "alice"},
                                    out, err),
            0)
      << err.str();
  const std::vector<std::pair<std::string, std::string>> started{
      {"eventType", "BackupStarted"}, {"userName", "alice"}, {"authToken", old}};
  EXPECT_EQ(postEvent(service, started)["Code"], "InvalidAuthenticationTokenFault");
  // Asking for the account information again gives a fresh token that differs from the revoked
  // one; only the event sent with it is kept, which gives the count of 1.
  const std::string renewed = tokenOf(service, "alice", "pw-alice");
  EXPECT_NE(renewed, old);
  EXPECT_EQ(postEvent(service, {{"eventType", "BackupStarted"}, {"userName", "alice"}, {"authToken", renewed}})["Code"],
            "Success");
  EXPECT_EQ(service.store().events(service.store().accountNamed("alice")->id).size(), 1u);
  EXPECT_EQ(ServiceCommandLine::run({"--data", service.dataDirectory().string(), "account", "revoke-tokens", "nobody"},
                                    out, err),
            1);
}

// A relay on a loopback port that speaks just enough SMTP to take messages,
// one connection at a time, and keeps what it was given.
class FakeSmtpRelay {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free loopback port, which
  // getsockname reads back. The thread starts last, after m_port is known.
  FakeSmtpRelay() {
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listener, 4) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t length = sizeof address;
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  ~FakeSmtpRelay() { stop(); }
  // Shutting the listening socket down makes the blocked accept fail, so serve returns and the
  // join can finish. The socket is closed only after the join, and m_listener is set to -1, so a
  // second call, such as the destructor's after the test's own call, does nothing.
  void stop() {
    if (m_listener >= 0) shutdown(m_listener, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    if (m_listener >= 0) close(m_listener);
    m_listener = -1;
  }
  int port() const { return m_port; }
  struct Message {
    std::string from, to, data;
  };
  // Returns a copy taken under the lock, because the serving thread appends messages concurrently.
  std::vector<Message> messages() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
  }

 private:
  // Sessions are handled one after another on this thread, so a second connection waits in the
  // backlog until the current session ends. Any accept failure, including the one caused by stop,
  // ends the loop.
  void serve() {
    for (;;) {
      int fd = accept(m_listener, nullptr, nullptr);
      if (fd < 0) return;
      session(fd);
      close(fd);
    }
  }
  // Bytes past the first CRLF stay in the buffer for the next call. For example, "EHLO x\r\nMAIL"
  // gives the line "EHLO x" and leaves "MAIL". The function returns false on end of stream or
  // error, dropping any unfinished line.
  static bool readLine(int fd, std::string& buffer, std::string& line) {
    for (;;) {
      size_t end = buffer.find("\r\n");
      if (end != std::string::npos) {
        line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        return true;
      }
      char chunk[4096];
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }
  void session(int fd) {
    // The write result is ignored on purpose; the (void)! form silences the unused-result warning.
    auto say = [fd](const std::string& text) { (void)!write(fd, text.data(), text.size()); };
    say("220 relay ESMTP\r\n");
    std::string buffer, line;
    Message message;
    while (readLine(fd, buffer, line)) {
      if (line.rfind("EHLO", 0) == 0 || line.rfind("HELO", 0) == 0) {
        say("250 relay\r\n");
      } else if (line.rfind("MAIL FROM:", 0) == 0) {
        message.from = line.substr(10);
        say("250 OK\r\n");
      } else if (line.rfind("RCPT TO:", 0) == 0) {
        // Only one recipient is kept; a later RCPT TO overwrites the earlier one.
        message.to = line.substr(8);
        say("250 OK\r\n");
      } else if (line == "DATA") {
        // Message lines are collected with their CRLF restored until the line holding a single
        // dot, then the message is stored before the 250 reply.
        say("354 go on\r\n");
        while (readLine(fd, buffer, line) && line != ".") message.data += line + "\r\n";
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_messages.push_back(message);
        }
        say("250 queued\r\n");
      } else if (line == "QUIT") {
        say("221 bye\r\n");
        return;
      } else {
        // Any other command is simply accepted with 250.
        say("250 OK\r\n");
      }
    }
  }

  // A value of -1 marks a relay that has been stopped or that never opened its socket.
  int m_listener = -1;
  int m_port = 0;
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<Message> m_messages;
};

// Uses the error_code overload, so a missing outbox folder counts as 0 instead of throwing.
size_t outboxCount(const std::filesystem::path& data) {
  std::error_code ec;
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(data / "outbox", ec))
    if (entry.path().extension() == ".eml") ++n;
  return n;
}

TEST(ServiceMailRelayTest, MessagesGoToTheRelayAndStayInTheOutboxWhenItCannotTakeThem) {
  FakeSmtpRelay relay;
  ServiceOptions options;
  options.smtpRelay = "127.0.0.1:" + std::to_string(relay.port());
  RunningService service(options);
  service.addAccount("alice", "pw-alice");
  auto send = [&] {
    return callSoap(service, "sendEmail",
                    {{"strToAddress", "alice@example.org"},
                     {"strFromAddress", "reports@example.org"},
                     {"strSubject", "Quayside - Backup Report"},
                     {"strBody", "<p>3 files failed</p>"},
                     {"blnIsHtmlFormat", "1"}})["sendEmailResult"];
  };

  EXPECT_EQ(send(), "true");
  std::vector<FakeSmtpRelay::Message> messages = relay.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].from, "<reports@example.org>");
  EXPECT_EQ(messages[0].to, "<alice@example.org>");
  const std::string& data = messages[0].data;
  EXPECT_EQ(data.rfind("From: reports@example.org\r\nTo: alice@example.org\r\n", 0), 0u) << data;
  // The body starts after the first blank line; it is decoded from base64 and must match the HTML
  // that was sent.
  std::vector<uint8_t> body = Base64::dataWithBase64EncodedString(data.substr(data.find("\r\n\r\n") + 4));
  EXPECT_EQ(std::string(body.begin(), body.end()), "<p>3 files failed</p>");
  EXPECT_EQ(outboxCount(service.dataDirectory()), 0u) << "a relayed message is not kept in the outbox";

  // The relay goes away: the caller is told, and the message is not lost.
  relay.stop();
  // With the relay gone, the service answers false, and the message is left in the outbox as one
  // .eml file.
  EXPECT_EQ(send(), "false");
  EXPECT_EQ(outboxCount(service.dataDirectory()), 1u);
}

}  // namespace
}  // namespace qs::service
