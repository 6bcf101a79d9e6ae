#pragma once

// RunLoopBridge: lets Qt's event loop drive the main RunLoop. Every wake-up
// of the RunLoop (a block queued from any thread, a timer added or moved)
// posts one queued call that runs the due work on the main thread, and a
// single-shot Qt timer is armed for the RunLoop's next timer.
//
// Main thread: create it after the QApplication; it removes its dispatcher
// when destroyed.

#include <QObject>
#include <QTimer>
#include <atomic>

namespace qs {

class RunLoopBridge : public QObject {
  Q_OBJECT
 public:
  explicit RunLoopBridge(QObject* parent = nullptr);
  ~RunLoopBridge() override;

 private:
  void wake();
  void pump();
  void arm();

  QTimer m_timer;
  std::atomic<bool> m_pending{false};
};

}  // namespace qs
