/*
 * Decides which window-state changes are worth a desktop notification and sends them through the
 * freedesktop Notify call. messageForTransition() checks its cases in order, and the first one
 * that matches wins. notify() drops an empty message and otherwise only queues the call.
 */
#include "desktop/qt/DesktopNotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QVariantMap>

#include "session/SessionProgressModel.h"
#include "util/General.h"

namespace qs {

DesktopNotifier::Message DesktopNotifier::messageForTransition(int32_t previous, int32_t current,
                                                               bool pausedForUnreachableHost) {
  // An unchanged state never notifies, so repeated updates do not repeat a notification.
  if (previous == current) return {};
  if (current == kWindowRunCompleted) return {QObject::tr("Backup finished"), QObject::tr("Your files are backed up.")};
  // A scan that stops without the user asking for it (no "stopping" state
  // before it) failed.
  if (current == kWindowScanStopped && previous != kWindowScanStopping)
    return {QObject::tr("Backup failed"), QObject::tr("The scan stopped before it was complete.")};
  // A pause for any other reason gives no message.
  if (current == kWindowProtectionPaused && pausedForUnreachableHost)
    return {QObject::tr("Backup paused"),
            QObject::tr("The backup service cannot be reached. The backup goes on when it is back.")};
  if (current == kWindowAccountNotActive)
    return {QObject::tr("Backup failed"), QObject::tr("Your account is not active.")};
  return {};
}

bool DesktopNotifier::notify(const Message& message) {
  if (message.title.isEmpty()) return false;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications", "Notify");
  // Notify arguments: app name, a replaces-id of 0 for a new notification, icon name, summary,
  // body, no actions, no hints, and an expiry of 10000 milliseconds.
  call << QString::fromStdString(General::productName()) << 0u << QString("quayside") << message.title << message.body
       << QStringList() << QVariantMap() << 10000;
  // Fire and forget: no service on the bus only makes the call fail.
  return bus.send(call);
}

}  // namespace qs
