#pragma once

// NotificationCenter: named notifications delivered synchronously, on the
// poster's thread, to every observer registered for that name (and for that
// sender, or for any sender when registered with a null object).
//
// Observers are removed with the token addObserver returns. Thread-safe:
// observers may be added, removed and posted to from any thread; an observer
// removed during a post is not called after removeObserver returns (unless
// removal happens from inside its own callback).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlistValue.h"

namespace qs {

struct Notification {
  std::string name;
  const void* object = nullptr;  // the sender, compared by identity
  PlistValue::Dictionary userInfo;
};

class NotificationCenter {
 public:
  using Observer = std::function<void(const Notification&)>;
  using Token = uint64_t;

  static NotificationCenter& defaultCenter();

  // `object` null observes every sender.
  Token addObserver(const std::string& name, const void* object, Observer observer);
  void removeObserver(Token token);
  void post(const Notification& notification);
  void post(const std::string& name, const void* object = nullptr, PlistValue::Dictionary userInfo = {});

 private:
  struct Registration {
    std::string name;
    const void* object = nullptr;
    Observer observer;
    bool removed = false;
    // Threads inside this observer's callback right now (one entry per call).
    std::vector<std::thread::id> callers;
  };

  std::mutex m_mutex;
  std::condition_variable m_callEnded;
  // By token, so observers are called in the order they were added.
  std::map<Token, std::shared_ptr<Registration>> m_registrations;
  Token m_nextToken = 1;
};

}  // namespace qs
