// Host reachability: the on-demand check and the change notifications of
// observed hosts.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "platform/NotificationCenter.h"
#include "platform/Process.h"
#include "platform/RunLoop.h"
#include "webservice/Reachability.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

// A TCP listener on a loopback port that can stop and start again on the
// same port (connections are left in its backlog, never accepted).
class LoopbackListener {
 public:
  // Port 0 lets the kernel choose a free port. listenOn stores the chosen port, so start() can
  // bind the same one again.
  LoopbackListener() { listenOn(0); }
  ~LoopbackListener() { stop(); }
  // Resets the descriptor after closing it, so a later stop() or the destructor does not close it
  // twice.
  void stop() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }
  void start() { listenOn(m_port); }
  uint16_t port() const { return m_port; }
  std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }

 private:
  void listenOn(uint16_t port) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(m_fd, 0);
    int one = 1;
    // SO_REUSEADDR lets start() bind the remembered port again soon after stop().
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // An ASSERT inside this void helper returns only from listenOn, not from the calling test.
    ASSERT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    ASSERT_EQ(listen(m_fd, 128), 0);
    socklen_t length = sizeof address;
    // Reads back the port the kernel assigned when 0 was requested.
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
  }
  int m_fd = -1;
  uint16_t m_port = 0;
};

TEST(Reachability, OnDemandCheck) {
  LoopbackListener listening;
  LoopbackListener stopped;
  stopped.stop();
  struct Case {
    std::optional<std::string> host;
    bool reachable;
  };
  // A host with a port counts as reachable only if a connection to that port succeeds. A port that
  // has been closed, even in bracketed form, fails. ".invalid" names never resolve. A port of 0 is
  // expected to pass, so it is not checked by connecting.
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"127.0.0.1", true},
      {"localhost", true},
      {listening.host(), true},  // a port must take a connection
      {"localhost:" + std::to_string(listening.port()), true},
      {stopped.host(), false},  // nothing listens there
      {"[127.0.0.1]:" + std::to_string(stopped.port()), false},
      {"127.0.0.1:http-alt", true},  // not a port number: judged by name and route
      {"127.0.0.1:0", true},
      {"no-such-host.invalid", false},
      {"no-such-host.invalid:80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.value_or("(nil)"));
    EXPECT_EQ(Reachability::isHostReachable(c.host), c.reachable);
  }
}

// A service that stops changes no route: an observed host with a port is
// checked periodically, and its stop and its return are both posted.
TEST(ReachabilityPortRecheck, AServiceStoppingAndReturningIsPosted) {
  // Marks this thread as the main thread, so notifications queued for the main thread reach the
  // observer while runUntil runs here.
  RunLoop::setMainThread();
  LoopbackListener service;
  const std::string host = service.host();
  std::mutex mutex;
  std::vector<bool> answers;
  // The observer has no object filter, so it checks the host string itself; hosts observed in
  // other tests may post too. A missing reachable key counts as false.
  auto token = NotificationCenter::defaultCenter().addObserver(
      Reachability::kHostReachabilityDidChangeNotification, nullptr, [&](const Notification& n) {
        const auto* object = static_cast<const std::string*>(n.object);
        if (!object || *object != host) return;
        auto it = n.userInfo.find(Reachability::kIsReachableKey);
        std::lock_guard<std::mutex> lock(mutex);
        answers.push_back(it != n.userInfo.end() && it->second.boolValue());
      });
  // Copies the answers under the same mutex the observer takes.
  auto seen = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return answers;
  };
  // Waits through three periodic rechecks plus the longest connect, so a slow check still lands
  // inside the wait.
  const auto patience = Reachability::kPortRecheckInterval * 3 + Reachability::kConnectLimit;
  ASSERT_TRUE(Reachability::addHostForReachabilityObservation(host));

  // Closing the listener changes no route, so only the periodic connect to the port can see it.
  // The first post must be false.
  service.stop();
  RunLoop::main().runUntil([&] { return !seen().empty(); }, std::chrono::steady_clock::now() + patience);
  EXPECT_EQ(seen(), std::vector<bool>{false});

  // Binds the same port again, so the host string still matches and the second post must be true.
  service.start();
  RunLoop::main().runUntil([&] { return seen().size() > 1; }, std::chrono::steady_clock::now() + patience);
  EXPECT_EQ(seen(), (std::vector<bool>{false, true}));
  // Removed before the locals captured by reference go out of scope.
  NotificationCenter::defaultCenter().removeObserver(token);
}

class ReachabilityObservationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunLoop::setMainThread();
    // Replaces the real check with a lookup in m_reachable. operator[] inserts false for an
    // unknown host, so unlisted hosts read as unreachable.
    Reachability::TEST_setReachabilityCheck([this](const std::string& host) {
      std::lock_guard<std::mutex> lock(m_mutex);
      return m_reachable[host];
    });
    m_token = NotificationCenter::defaultCenter().addObserver(
        Reachability::kHostReachabilityDidChangeNotification, nullptr, [this](const Notification& n) {
          const PlistValue* flag =
              n.userInfo.count(Reachability::kIsReachableKey) ? &n.userInfo.at(Reachability::kIsReachableKey) : nullptr;
          std::lock_guard<std::mutex> lock(m_mutex);
          // Records the object pointer, the flag, whether delivery ran on the main thread and the
          // size of userInfo, for the assertions.
          m_seen.push_back({static_cast<const std::string*>(n.object), flag && flag->boolValue(),
                            RunLoop::isMainThread(), n.userInfo.size()});
        });
  }
  void TearDown() override {
    // The observer captures this, so it is removed before the fixture is destroyed.
    NotificationCenter::defaultCenter().removeObserver(m_token);
    Reachability::TEST_setReachabilityCheck(nullptr);
  }

  // Observed hosts stay observed for the life of the process: every test
  // run uses names of its own.
  static std::string freshHost(const char* name) {
    static std::atomic<int> counter{0};
    // Each call gives a new name, for example "service-1.observed.test", from a counter shared by
    // all tests.
    return std::string(name) + "-" + std::to_string(++counter) + ".observed.test";
  }

  void setReachable(const std::string& host, bool reachable) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reachable[host] = reachable;
  }
  // Lets the main loop deliver what was queued for it.
  void deliver() { RunLoop::main().runUntil(std::chrono::steady_clock::now() + 50ms); }

  struct Seen {
    const std::string* object;
    bool reachable;
    bool onMainThread;
    size_t userInfoCount;
  };
  // Notifications of one host (hosts of earlier tests may post too).
  std::vector<Seen> seenFor(const std::string* object) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Seen> result;
    for (const Seen& s : m_seen)
      if (s.object == object) result.push_back(s);
    return result;
  }

  std::mutex m_mutex;
  std::map<std::string, bool> m_reachable;
  std::vector<Seen> m_seen;
  NotificationCenter::Token m_token = 0;
};

TEST_F(ReachabilityObservationTest, ChangesArePostedOncePerChangeOnTheMainThread) {
  const std::string host = freshHost("service");
  setReachable(host, true);
  ASSERT_TRUE(Reachability::addHostForReachabilityObservation(host));
  // Adding a host again still returns true and returns the same object.
  ASSERT_TRUE(Reachability::addHostForReachabilityObservation(host));  // observed once
  const std::string* object = Reachability::observedHostObject(host);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(*object, host);

  // No change, no notification (the first answer is the baseline).
  Reachability::TEST_networkDidChange();
  deliver();
  EXPECT_TRUE(seenFor(object).empty());

  setReachable(host, false);
  Reachability::TEST_networkDidChange();
  // Two checks that give the same false answer post only once; the final true answer posts a
  // second time.
  Reachability::TEST_networkDidChange();  // the same answer again is no change
  deliver();
  setReachable(host, true);
  Reachability::TEST_networkDidChange();
  deliver();

  auto notifications = seenFor(object);
  ASSERT_EQ(notifications.size(), 2u);
  EXPECT_EQ(notifications[0].object, object);
  EXPECT_FALSE(notifications[0].reachable);
  EXPECT_TRUE(notifications[1].reachable);
  for (const Seen& s : notifications) {
    EXPECT_TRUE(s.onMainThread);
    // userInfo holds only the reachable key.
    EXPECT_EQ(s.userInfoCount, 1u);
  }
}

TEST_F(ReachabilityObservationTest, EachHostHasItsOwnObjectAndAnswer) {
  const std::string hostA = freshHost("a"), hostB = freshHost("b");
  setReachable(hostA, true);
  setReachable(hostB, true);
  ASSERT_TRUE(Reachability::addHostForReachabilityObservation(hostA));
  ASSERT_TRUE(Reachability::addHostForReachabilityObservation(hostB));
  // A missing or empty host is refused and never observed.
  EXPECT_FALSE(Reachability::addHostForReachabilityObservation(std::nullopt));
  EXPECT_FALSE(Reachability::addHostForReachabilityObservation(""));
  EXPECT_EQ(Reachability::observedHostObject("never.added.test"), nullptr);

  setReachable(hostB, false);
  Reachability::TEST_networkDidChange();
  deliver();
  // Only hostB changed, so hostA posts nothing.
  EXPECT_TRUE(seenFor(Reachability::observedHostObject(hostA)).empty());
  auto notifications = seenFor(Reachability::observedHostObject(hostB));
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_FALSE(notifications[0].reachable);
}

// The route monitor end to end: in a network namespace of its own (where the
// loopback interface starts down), bringing loopback up must make 127.0.0.1
// reachable and post that. The test runs itself again under `unshare -rn`;
// where user namespaces are not allowed it is skipped.
constexpr const char* kInNamespaceVariable = "QS_TEST_IN_NET_NAMESPACE";

bool setLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  // The request is zeroed first and at most IFNAMSIZ - 1 bytes are copied, so the name stays
  // terminated.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  // The current flags are read first and IFF_UP is added to them, so the other flags stay as they
  // were.
  request.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return ok;
}

TEST(ReachabilityRouteMonitor, LoopbackComingUpIsPosted) {
  // In the outer run, the test starts this binary again under unshare -rn, running only this
  // suite. The variable marks the inner run and is cleared again afterwards.
  if (!std::getenv(kInNamespaceVariable)) {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec);
    setenv(kInNamespaceVariable, "1", 1);
    auto result = Process::run({"unshare", "-rn", self.string(), "--gtest_filter=ReachabilityRouteMonitor.*"},
                               std::string(), 60s);
    unsetenv(kInNamespaceVariable);
    // Skips if unshare could not run or if the child never reached the test, which happens when
    // namespaces are refused.
    if (!result || result->standardOutput.find("[ RUN      ] ReachabilityRouteMonitor") == std::string::npos)
      GTEST_SKIP() << "no network namespace available";
    EXPECT_FALSE(result->timedOut);
    // Passes only if the child exited with status 0; its output is shown if it failed.
    EXPECT_TRUE(result->reason == Process::TerminationReason::Exit && result->status == 0)
        << result->standardOutput << result->standardError;
    return;
  }

  RunLoop::setMainThread();
  const std::string host = "127.0.0.1";
  // Loopback starts down, so the first answer, the baseline, is unreachable.
  ASSERT_FALSE(Reachability::isHostReachable(host)) << "loopback is expected down in a new namespace";
  std::atomic<int> posted{0};
  std::atomic<bool> reachable{false};
  auto token = NotificationCenter::defaultCenter().addObserver(
      Reachability::kHostReachabilityDidChangeNotification, nullptr, [&](const Notification& n) {
        auto it = n.userInfo.find(Reachability::kIsReachableKey);
        reachable = it != n.userInfo.end() && it->second.boolValue();
        ++posted;
      });
  ASSERT_TRUE(Reachability::addHostForReachabilityObservation(host));
  // Bringing loopback up changes a route, which the monitor should report within 10 s as exactly
  // one reachable post.
  ASSERT_TRUE(setLoopbackUp());
  RunLoop::main().runUntil([&] { return posted.load() > 0; }, std::chrono::steady_clock::now() + 10s);
  NotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_EQ(posted.load(), 1);
  EXPECT_TRUE(reachable.load());
  EXPECT_TRUE(Reachability::isHostReachable(host));
}

}  // namespace
}  // namespace qs
