// Host reachability: the on-demand check and the change notifications of
// observed hosts.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "webservice/Reachability.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

TEST(Reachability, OnDemandCheck) {
  struct Case {
    std::optional<std::string> host;
    bool reachable;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"127.0.0.1", true},
      {"127.0.0.1:8470", true},  // the port does not matter
      {"localhost", true},
      {"no-such-host.invalid", false},
      {"no-such-host.invalid:80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.value_or("(nil)"));
    EXPECT_EQ(Reachability::isHostReachable(c.host), c.reachable);
  }
}

class ReachabilityObservationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunLoop::setMainThread();
    Reachability::TEST_setReachabilityCheck([this](const std::string& host) {
      std::lock_guard<std::mutex> lock(m_mutex);
      return m_reachable[host];
    });
    m_token = NotificationCenter::defaultCenter().addObserver(
        Reachability::kHostReachabilityDidChangeNotification, nullptr, [this](const Notification& n) {
          const PlistValue* flag =
              n.userInfo.count(Reachability::kIsReachableKey) ? &n.userInfo.at(Reachability::kIsReachableKey) : nullptr;
          std::lock_guard<std::mutex> lock(m_mutex);
          m_seen.push_back({static_cast<const std::string*>(n.object), flag && flag->boolValue(),
                            RunLoop::isMainThread(), n.userInfo.size()});
        });
  }
  void TearDown() override {
    NotificationCenter::defaultCenter().removeObserver(m_token);
    Reachability::TEST_setReachabilityCheck(nullptr);
  }

  // Observed hosts stay observed for the life of the process: every test
  // run uses names of its own.
  static std::string freshHost(const char* name) {
    static std::atomic<int> counter{0};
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
    EXPECT_EQ(s.userInfoCount, 1u);
  }
}

TEST_F(ReachabilityObservationTest, EachHostHasItsOwnObjectAndAnswer) {
  const std::string hostA = freshHost("a"), hostB = freshHost("b");
  setReachable(hostA, true);
  setReachable(hostB, true);
  ASSERT_TRUE(Reachability::addHostForReachabilityObservation(hostA));
  ASSERT_TRUE(Reachability::addHostForReachabilityObservation(hostB));
  EXPECT_FALSE(Reachability::addHostForReachabilityObservation(std::nullopt));
  EXPECT_FALSE(Reachability::addHostForReachabilityObservation(""));
  EXPECT_EQ(Reachability::observedHostObject("never.added.test"), nullptr);

  setReachable(hostB, false);
  Reachability::TEST_networkDidChange();
  deliver();
  EXPECT_TRUE(seenFor(Reachability::observedHostObject(hostA)).empty());
  auto notifications = seenFor(Reachability::observedHostObject(hostB));
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_FALSE(notifications[0].reachable);
}

}  // namespace
}  // namespace qs
