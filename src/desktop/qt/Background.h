#pragma once

// Background: runs work off the window's thread and hands its result back to
// a receiver on the window's thread. A receiver destroyed in the meantime
// gets nothing. The window never waits for the service or the store.
//
//   Background::run(this, [] { return slowCall(); }, [this](Result r) { show(r); });

#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <functional>
#include <memory>
#include <utility>

namespace qs {

class Background {
 public:
  template <typename Work, typename Done>
  static void run(QObject* receiver, Work work, Done done) {
    QPointer<QObject> guard(receiver);
    QThreadPool::globalInstance()->start([guard, work = std::move(work), done = std::move(done)]() mutable {
      auto result = std::make_shared<decltype(work())>(work());
      if (!guard) return;
      QMetaObject::invokeMethod(
          guard.data(),
          [guard, result, done = std::move(done)]() mutable {
            if (guard) done(std::move(*result));
          },
          Qt::QueuedConnection);
    });
  }
};

}  // namespace qs
