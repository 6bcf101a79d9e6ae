/*
 * Wires a ProtectOperation's three hooks to reporting: a finished run's figures are remembered in
 * the defaults before the e-mail is sent, monitoring events go straight to
 * CentralMonitoring::logEvent, and the progress gate asks okToLogProgressEvent.
 */
#include "reporting/RunReporting.h"

#include "engine/ProtectOperation.h"
#include "reporting/BackupReport.h"
#include "reporting/CentralMonitoring.h"

namespace qs {

void RunReporting::attach(ProtectOperation& run, CentralMonitoring& monitoring, UserDefaults& defaults) {
  run.setReportSink([&defaults](const ProtectOperation::AfterProtectReport& report, BackupService& service) {
    BackupReport::rememberRun(report, defaults);
    BackupReport::sendIfRequested(report, service);
  });
  run.setMonitoringSink([&monitoring](const ProtectOperation::MonitoringEvent& e) {
    // e.state is passed as the event type; the totals passed are not used by logEvent, which sums
    // the parts.
    monitoring.logEvent(e.state, e.errFilesCount, e.errFilesSize, e.totalFilesCount, e.totalFilesSize,
                        e.unchangedFilesCount, e.unchangedFilesSize, e.uploadedFilesCount, e.uploadedFilesSize);
  });
  run.setProgressEventGate([&monitoring] { return monitoring.okToLogProgressEvent(); });
}

}  // namespace qs
