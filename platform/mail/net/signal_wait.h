#pragma once
// Awaits one emission of a signal, or a time-out. QCoro 0.8's qCoro(obj, signal, timeout)
// resumes through a queued call per emission, so two emissions before the coroutine ran
// resume it twice (a crash). Here only the first emission or the time-out counts; the
// coroutine is resumed from the event loop, never inside the emission, and never at all
// once the object is gone.
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <memory>

namespace platform::mail {

template <typename T, typename Signal>
class SignalWait {
 public:
  SignalWait(T *object, Signal signal, std::chrono::milliseconds timeout)
      : object_(object), signal_(signal), timeout_(timeout) {}
  SignalWait(const SignalWait &) = delete;
  // Only before the wait began (the awaitable may be moved into the coroutine frame).
  SignalWait(SignalWait &&other) noexcept
      : object_(other.object_), signal_(other.signal_), timeout_(other.timeout_) {}
  SignalWait &operator=(const SignalWait &) = delete;
  ~SignalWait() {
    QObject::disconnect(signalConn_);
    QObject::disconnect(timerConn_);
  }

  bool await_ready() const noexcept { return object_.isNull(); }
  void await_suspend(std::coroutine_handle<> handle) {
    handle_ = handle;
    signalConn_ = QObject::connect(object_.data(), signal_, object_.data(), [this](auto &&...) { settle(true); },
                                   Qt::DirectConnection);
    if (timeout_.count() >= 0) {
      timer_ = std::make_unique<QTimer>();
      timer_->setSingleShot(true);
      timerConn_ = QObject::connect(timer_.get(), &QTimer::timeout, object_.data(), [this] { settle(false); });
      timer_->start(timeout_);
    }
  }
  // True when the signal came, false on the time-out (or when the object was gone).
  bool await_resume() const noexcept { return fired_; }

 private:
  void settle(bool fired) {
    if (settled_) return;
    settled_ = true;
    fired_ = fired;
    QObject::disconnect(signalConn_);
    QObject::disconnect(timerConn_);
    if (timer_) timer_->stop();
    QMetaObject::invokeMethod(object_.data(), [h = handle_] { h.resume(); }, Qt::QueuedConnection);
  }

  QPointer<T> object_;
  Signal signal_;
  std::chrono::milliseconds timeout_;
  std::coroutine_handle<> handle_;
  QMetaObject::Connection signalConn_, timerConn_;
  std::unique_ptr<QTimer> timer_;
  bool settled_ = false;
  bool fired_ = false;
};

// co_await signalWait(obj, &Obj::signal, 500ms) -> bool; a negative time-out waits forever.
template <typename T, typename Signal>
SignalWait<T, Signal> signalWait(T *object, Signal signal,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(-1)) {
  return SignalWait<T, Signal>(object, signal, timeout);
}

}  // namespace platform::mail
