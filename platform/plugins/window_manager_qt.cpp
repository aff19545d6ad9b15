// Window management on a Qt top-level window. Qt places and sizes in logical pixels and
// applies the screen's device pixel ratio itself, so the ratio the app passes is not applied
// again here.
#include "platform/plugins/native_plugins.h"
#include "platform/plugins/window_manager.h"

#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <QWindowStateChangeEvent>
#include <QCoro/QCoroTimer>
#include <algorithm>
#include <chrono>
#include <vector>

namespace platform::plugins {
namespace {

class QtWindowManager final : public WindowManager {
 public:
  explicit QtWindowManager(QWidget *view) : view_(view) {}

  // The top-level window is looked up on each call: the view is embedded after registration.
  QWidget *window() const { return view_ ? view_->window() : nullptr; }

  QCoro::Task<void> ensureInitialized() override { co_return; }
  QCoro::Task<void> waitUntilReadyToShow() override { co_return; }

  void setTitleBarStyle(TitleBarStyle style, bool windowButtonVisibility) override {
    buttonsVisible_ = windowButtonVisibility;
    QWidget *w = window();
    if (!w) return;
    const bool frameless = style == TitleBarStyle::Hidden;
    if (w->windowFlags().testFlag(Qt::FramelessWindowHint) == frameless) return;
    // Changing the flags hides a shown window; show it again as it was.
    const bool wasVisible = w->isVisible();
    w->setWindowFlag(Qt::FramelessWindowHint, frameless);
    if (wasVisible) w->show();
  }

  bool isFullScreen() const override { return state() & Qt::WindowFullScreen; }
  bool isMaximized() const override { return state() & Qt::WindowMaximized; }
  bool isMinimized() const override { return state() & Qt::WindowMinimized; }

  void setFullScreen(bool fullScreen) override {
    if (QWidget *w = window()) {
      w->setWindowState(fullScreen ? (w->windowState() | Qt::WindowFullScreen)
                                   : (w->windowState() & ~Qt::WindowFullScreen));
    }
  }
  void maximize() override {
    if (QWidget *w = window()) w->setWindowState((w->windowState() & ~Qt::WindowMinimized) | Qt::WindowMaximized);
  }
  void unmaximize() override {
    if (QWidget *w = window()) w->setWindowState(w->windowState() & ~Qt::WindowMaximized);
  }
  void minimize() override {
    if (QWidget *w = window()) w->setWindowState(w->windowState() | Qt::WindowMinimized);
  }
  void restore() override {
    if (QWidget *w = window()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
  }

  void setBounds(std::optional<QPointF> position, std::optional<QSizeF> size, double, bool) override {
    QWidget *w = window();
    if (!w) return;
    if (size) w->resize(size->toSize());
    if (position) w->move(position->toPoint());
  }
  QRectF bounds() const override {
    QWidget *w = window();
    return w ? QRectF(w->frameGeometry()) : QRectF();
  }
  QSizeF size() const override { return bounds().size(); }
  void setMinimumSize(double, QSizeF size) override {
    if (QWidget *w = window()) w->setMinimumSize(size.toSize());
  }
  void setTitle(const QString &title) override {
    if (QWidget *w = window()) w->setWindowTitle(title);
  }
  double devicePixelRatio() const override {
    QWidget *w = window();
    return w ? w->devicePixelRatioF() : 1.0;
  }

  // Show and focus are handed to the event loop, as a platform channel would: the caller's
  // synchronous steps (the root view) come first. No member is touched after the wait.
  QCoro::Task<void> show() override {
    QPointer<QWidget> w = window();
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (w && !w->isVisible()) w->show();
  }
  QCoro::Task<void> focus() override {
    QPointer<QWidget> w = window();
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (w) {
      w->raise();
      w->activateWindow();
    }
  }
  void close() override {
    if (QWidget *w = window()) w->close();
  }
  void startDragging() override {
    QWidget *w = window();
    if (w && w->windowHandle()) w->windowHandle()->startSystemMove();
  }

  void addListener(WindowListener *listener) override {
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
      listeners_.push_back(listener);
  }
  void removeListener(WindowListener *listener) override {
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
  }

  // Offered every event of the top-level window; reports, never consumes.
  std::optional<bool> watch(QEvent *event) {
    switch (event->type()) {
      case QEvent::WindowActivate: emitEvent(WindowEvent::Focus); break;
      case QEvent::WindowDeactivate: emitEvent(WindowEvent::Blur); break;
      case QEvent::Resize: emitEvent(WindowEvent::Resize); break;
      case QEvent::Move: emitEvent(WindowEvent::Move); break;
      case QEvent::Close: emitEvent(WindowEvent::Close); break;
      case QEvent::WindowStateChange: stateChanged(static_cast<QWindowStateChangeEvent *>(event)->oldState()); break;
      default: break;
    }
    return std::nullopt;
  }

 private:
  Qt::WindowStates state() const {
    QWidget *w = window();
    return w ? w->windowState() : Qt::WindowNoState;
  }
  void stateChanged(Qt::WindowStates old) {
    const Qt::WindowStates now = state();
    auto turned = [&](Qt::WindowState s, WindowEvent on, WindowEvent off) {
      if ((old & s) == (now & s)) return;
      emitEvent((now & s) ? on : off);
    };
    turned(Qt::WindowMinimized, WindowEvent::Minimize, WindowEvent::Restore);
    turned(Qt::WindowMaximized, WindowEvent::Maximize, WindowEvent::Unmaximize);
    turned(Qt::WindowFullScreen, WindowEvent::EnterFullScreen, WindowEvent::LeaveFullScreen);
  }
  void emitEvent(WindowEvent e) {
    // A listener may remove itself while told.
    const std::vector<WindowListener *> copy = listeners_;
    for (WindowListener *l : copy) {
      if (std::find(listeners_.begin(), listeners_.end(), l) != listeners_.end()) l->onWindowEvent(e);
    }
  }

  QPointer<QWidget> view_;
  bool buttonsVisible_ = true;
  std::vector<WindowListener *> listeners_;
};

}  // namespace

void registerWindowManager(PluginRegistrar *registrar) {
  if (!registrar) return;
  auto manager = std::make_unique<QtWindowManager>(registrar->view());
  QtWindowManager *raw = manager.get();
  registrar->addPlugin(std::move(manager));
  // The registrar owns the plug-in for as long as it offers events to it.
  registrar->addWindowEventDelegate([raw](QEvent *event) { return raw->watch(event); });
}

}  // namespace platform::plugins
