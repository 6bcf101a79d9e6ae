#include "desktop/qt/RunLoopBridge.h"

#include <algorithm>
#include <chrono>

#include "platform/RunLoop.h"

namespace qs {

RunLoopBridge::RunLoopBridge(QObject* parent) : QObject(parent) {
  m_timer.setSingleShot(true);
  connect(&m_timer, &QTimer::timeout, this, &RunLoopBridge::pump);
  RunLoop::main().setDispatcher([this] { wake(); });
  wake();  // blocks queued before the window existed
}

RunLoopBridge::~RunLoopBridge() { RunLoop::main().setDispatcher(nullptr); }

void RunLoopBridge::wake() {
  // From any thread: one queued call at a time is enough, it runs everything due.
  if (m_pending.exchange(true)) return;
  QMetaObject::invokeMethod(this, &RunLoopBridge::pump, Qt::QueuedConnection);
}

void RunLoopBridge::pump() {
  m_pending = false;
  RunLoop::main().runOnce();
  arm();
}

void RunLoopBridge::arm() {
  const auto next = RunLoop::main().nextTimerFireDate();
  if (!next) {
    m_timer.stop();
    return;
  }
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*next - std::chrono::system_clock::now());
  m_timer.start(static_cast<int>(std::clamp<long long>(wait.count(), 0, 24LL * 3600 * 1000)));
}

}  // namespace qs
