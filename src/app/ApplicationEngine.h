#pragma once

// ApplicationEngine: the session engine the application runs its backups
// with: the default engine, whose protect runs e-mail their report when the
// account asks for it and post their events to central monitoring.
//
// Thread-safety: the factory may be called from any thread; the hooks run on
// the protect run's thread.

#include <memory>

namespace qs {

class SessionEngine;

class ApplicationEngine {
 public:
  ApplicationEngine() = delete;

  // makeDefaultSessionEngine whose protect runs have RunReporting attached
  // over the process's CentralMonitoring and the standard user defaults.
  static std::shared_ptr<SessionEngine> makeSessionEngine();
};

}  // namespace qs
