#pragma once
// Time as the screens see it: now, today and single-shot timers. Tests drive a ManualClock.
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QCoro/QCoroTask>
#include <chrono>
#include <functional>
#include <map>

namespace velun::ui {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual QDateTime now() const { return QDateTime::currentDateTime(); }
  QDate today() const { return now().date(); }
  // Calls fn once after the delay, unless context is gone by then.
  virtual void after(std::chrono::milliseconds delay, QObject *context, std::function<void()> fn);
  // Completes after the delay; never when the context dies first.
  QCoro::Task<void> sleep(std::chrono::milliseconds delay);

  static Clock &system();
};

// A clock that moves only when told to; due timers fire in time order inside advance().
class ManualClock : public Clock {
 public:
  explicit ManualClock(QDateTime start = QDateTime(QDate(2026, 3, 2), QTime(9, 0)));
  QDateTime now() const override { return now_; }
  void after(std::chrono::milliseconds delay, QObject *context, std::function<void()> fn) override;
  void advance(std::chrono::milliseconds by);
  int pending() const { return int(timers_.size()); }

 private:
  struct Timer {
    QPointer<QObject> context;
    std::function<void()> fn;
  };
  QDateTime now_;
  std::multimap<QDateTime, Timer> timers_;
};

}  // namespace velun::ui
