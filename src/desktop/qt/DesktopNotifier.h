#pragma once

// DesktopNotifier: desktop notifications for a finished and a failed run,
// through the freedesktop notification service on the session bus. Without
// a session bus nothing is sent; a bus without the service answers the call
// with an error that is ignored. The call is asynchronous: the window never
// waits for the bus.

#include <QString>
#include <cstdint>

namespace qs {

class DesktopNotifier {
 public:
  // What a change of window state from `previous` to `current` tells the
  // user, if anything: an empty title means no notification.
  struct Message {
    QString title;
    QString body;
  };
  static Message messageForTransition(int32_t previous, int32_t current, bool pausedForUnreachableHost);

  // Sends the notification; false when there is no session bus to send it on.
  static bool notify(const Message& message);
};

}  // namespace qs
