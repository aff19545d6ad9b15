#pragma once
// Counts the ticks of repeating timers and animations, delivered to any object, while installed
// on the application: how often a program at rest wakes up. A one-off timer (a pending save) is
// work to do, not a wake-up.
#include <QEvent>
#include <QObject>
#include <QStringList>
#include <QTimer>

namespace testsupport {

class TimerTicks : public QObject {
 public:
  QStringList receivers;  // class names, one per tick
  int count() const { return int(receivers.size()); }

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() != QEvent::Timer) return false;
    if (auto *timer = qobject_cast<QTimer *>(watched); timer && timer->isSingleShot()) return false;
    receivers << QString::fromLatin1(watched->metaObject()->className());
    return false;
  }
};

}  // namespace testsupport
