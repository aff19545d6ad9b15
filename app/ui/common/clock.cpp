#include "app/ui/common/clock.h"

#include "platform/mail/net/signal_wait.h"

#include <QTimer>
#include <memory>

namespace velun::ui {

namespace {
class SleepGate : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void rang();
};
}  // namespace

void Clock::after(std::chrono::milliseconds delay, QObject *context, std::function<void()> fn) {
  // From 2 s on, Qt picks a coarse timer, which may fire 5 % early: an undo delay is a promise.
  QTimer::singleShot(delay, Qt::PreciseTimer, context, std::move(fn));
}

QCoro::Task<void> Clock::sleep(std::chrono::milliseconds delay) {
  // The gate dies with this frame, so no later ring can resume an ended coroutine.
  auto gate = std::make_unique<SleepGate>();
  SleepGate *g = gate.get();
  after(delay, g, [g] { Q_EMIT g->rang(); });
  co_await platform::mail::signalWait(g, &SleepGate::rang);
}

Clock &Clock::system() {
  static Clock clock;
  return clock;
}

ManualClock::ManualClock(QDateTime start) : now_(std::move(start)) {}

void ManualClock::after(std::chrono::milliseconds delay, QObject *context, std::function<void()> fn) {
  timers_.emplace(now_.addMSecs(delay.count()), Timer{context, std::move(fn)});
}

void ManualClock::advance(std::chrono::milliseconds by) {
  const QDateTime end = now_.addMSecs(by.count());
  while (!timers_.empty() && timers_.begin()->first <= end) {
    auto it = timers_.begin();
    now_ = it->first;
    Timer t = std::move(it->second);
    timers_.erase(it);
    if (t.context) t.fn();
  }
  now_ = end;
}

}  // namespace velun::ui

#include "clock.moc"
