/*
 * Builds the default session engine with a hook that attaches run reporting to each protect run it
 * starts.
 */
#include "app/ApplicationEngine.h"

#include "engine/ProtectOperation.h"
#include "platform/UserDefaults.h"
#include "reporting/CentralMonitoring.h"
#include "reporting/RunReporting.h"
#include "session/SessionEngine.h"

namespace qs {

std::shared_ptr<SessionEngine> ApplicationEngine::makeSessionEngine() {
  return makeDefaultSessionEngine([](ProtectOperation& run) {
    RunReporting::attach(run, CentralMonitoring::sharedInstance(), UserDefaults::standardUserDefaults());
  });
}

}  // namespace qs
