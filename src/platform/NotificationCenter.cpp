#include "platform/NotificationCenter.h"

#include <algorithm>

namespace qs {

NotificationCenter& NotificationCenter::defaultCenter() {
  // Never destroyed: worker threads may still post while the process exits.
  static NotificationCenter* center = new NotificationCenter();
  return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, const void* object,
                                                          Observer observer) {
  auto registration = std::make_shared<Registration>();
  registration->name = name;
  registration->object = object;
  registration->observer = std::move(observer);
  std::lock_guard lock(m_mutex);
  const Token token = m_nextToken++;
  m_registrations.emplace(token, std::move(registration));
  return token;
}

void NotificationCenter::removeObserver(Token token) {
  std::shared_ptr<Registration> registration;
  std::unique_lock lock(m_mutex);
  auto it = m_registrations.find(token);
  if (it == m_registrations.end()) return;
  registration = std::move(it->second);
  m_registrations.erase(it);
  registration->removed = true;
  // Wait out calls under way on other threads, so that the observer's
  // captures may be destroyed once we return. Calls on this thread (removal
  // from inside the callback, or from a nested post) cannot be waited for.
  const auto self = std::this_thread::get_id();
  m_callEnded.wait(lock, [&] {
    return std::all_of(registration->callers.begin(), registration->callers.end(),
                       [&](std::thread::id caller) { return caller == self; });
  });
  lock.unlock();
  // The observer (and its captures) is destroyed here, outside the lock,
  // unless a call on this thread still holds the registration.
}

void NotificationCenter::post(const Notification& notification) {
  std::vector<std::shared_ptr<Registration>> matching;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& [token, registration] : m_registrations) {
      if (registration->name != notification.name) continue;
      if (registration->object && registration->object != notification.object) continue;
      matching.push_back(registration);
    }
  }
  const auto self = std::this_thread::get_id();
  for (const auto& registration : matching) {
    {
      std::lock_guard lock(m_mutex);
      if (registration->removed) continue;  // removed by an earlier observer or another thread
      registration->callers.push_back(self);
    }
    try {
      registration->observer(notification);
    } catch (...) {
      std::lock_guard lock(m_mutex);
      registration->callers.erase(std::find(registration->callers.begin(), registration->callers.end(), self));
      m_callEnded.notify_all();
      throw;
    }
    std::lock_guard lock(m_mutex);
    registration->callers.erase(std::find(registration->callers.begin(), registration->callers.end(), self));
    m_callEnded.notify_all();
  }
}

void NotificationCenter::post(const std::string& name, const void* object, PlistValue::Dictionary userInfo) {
  post(Notification{name, object, std::move(userInfo)});
}

}  // namespace qs
