#pragma once

// SessionType: a named category of sessions. The model keeps it; no
// behaviour depends on it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/ManagedObject.h"

namespace qs {

class ManagedObjectContext;
class Session;

class SessionType : public ManagedObject {
 public:
  std::optional<std::string> sessionType() const { return stringForKey("sessionType"); }
  void setSessionType(const std::string& value) { setValue("sessionType", value); }
  std::vector<std::shared_ptr<Session>> withSessions() const { return objectsForKey<Session>("withSessions"); }
  void addWithSessionsObject(ManagedObject& session) { addObject("withSessions", session); }
  void removeWithSessionsObject(ManagedObject& session) { removeObject("withSessions", session); }

  // The last SessionType with this name, or null; a fetch error is logged.
  static std::shared_ptr<SessionType> sessionTypeWithName(const std::string& name, ManagedObjectContext& context);
};

}  // namespace qs
