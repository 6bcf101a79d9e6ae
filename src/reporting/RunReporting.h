#pragma once

// RunReporting: what a protect run reports, attached to the run: its report
// e-mail (BackupReport::sendIfRequested, the run's figures remembered in
// the user defaults first), its monitoring events (into a CentralMonitoring)
// and the spacing of its progress events (that object's
// okToLogProgressEvent).
//
// Thread-safety: attach before the run starts; the hooks run on the run's
// thread. `monitoring` and `defaults` must outlive the run.

namespace qs {

class CentralMonitoring;
class ProtectOperation;
class UserDefaults;

class RunReporting {
 public:
  RunReporting() = delete;
  static void attach(ProtectOperation& run, CentralMonitoring& monitoring, UserDefaults& defaults);
};

}  // namespace qs
