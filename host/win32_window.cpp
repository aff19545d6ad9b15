/*
 * Provides the same top-level window interface on Qt, with a NativeWindow widget standing in for
 * the Win32 window. The widget hands every event to its owner's HandleMessage before Qt's own
 * handling. It reports an accepted close to NativeWindowClosed, which does what WM_DESTROY does on
 * Windows. Ownership runs one way: the Win32Window deletes the widget, and it clears owner_ first
 * so that events raised during teardown no longer reach it.
 */
#include "host/win32_window.h"

#include <QCoreApplication>
#include <QEvent>

namespace host {
namespace {
int liveWindowCount = 0;
}

class NativeWindow final : public QWidget {
 public:
  explicit NativeWindow(Win32Window *owner) : owner_(owner) {}
  Win32Window *owner_;

 protected:
  bool event(QEvent *event) override {
    if (!owner_) return QWidget::event(event);
    if (owner_->HandleMessage(this, event)) return true;
    const bool result = QWidget::event(event);
    if (event->type() == QEvent::Close && event->isAccepted() && owner_) owner_->NativeWindowClosed();
    return result;
  }
};

Win32Window::Win32Window() { ++liveWindowCount; }

Win32Window::~Win32Window() {
  --liveWindowCount;
  DestroyNativeWindow();
}

QWidget *Win32Window::GetHandle() const { return windowHandle_.data(); }

bool Win32Window::CreateNativeWindow(const QString &title, const Point &origin, const Size &size) {
  DestroyNativeWindow();
  // Qt positions and sizes in logical pixels and applies the screen's device pixel ratio
  // itself: the logical request is handed over as it is, so nothing is scaled twice.
  auto *window = new NativeWindow(this);
  window->setWindowTitle(title);
  window->move(origin.x, origin.y);
  window->resize(size.width, size.height);
  window->winId();  // the native window exists from here on, still hidden
  windowHandle_ = window;
  ApplyTitleBarTheme(window);
  return OnCreate();
}

void Win32Window::DestroyNativeWindow() {
  OnWindowDestroyed();
  if (NativeWindow *window = windowHandle_.data()) {
    windowHandle_ = nullptr;
    // Deleting the widget also deletes the child that EmbedChild parented to it, and both
    // QPointers become null.
    window->owner_ = nullptr;
    delete window;
  }
}

void Win32Window::NativeWindowClosed() {
  NativeWindow *window = windowHandle_.data();
  windowHandle_ = nullptr;
  DestroyNativeWindow();
  if (window) {
    window->owner_ = nullptr;
    // deleteLater rather than delete, because this runs inside the widget's own event(), which
    // must return before the widget goes.
    window->deleteLater();
  }
  if (quitWhenClosed_) QCoreApplication::exit(0);
}

QRect Win32Window::GetClientRectangle() const { return windowHandle_ ? windowHandle_->rect() : QRect(); }

void Win32Window::EmbedChild(QWidget *child) {
  childHandle_ = child;
  if (!child || !windowHandle_) return;
  child->setParent(windowHandle_);
  child->setGeometry(GetClientRectangle());
  child->show();
  child->setFocus();
}

void Win32Window::SetQuitWhenClosed(bool quitWhenClosed) { quitWhenClosed_ = quitWhenClosed; }

bool Win32Window::MakeVisible() {
  if (!windowHandle_) return false;
  // Example: the first call on the hidden window returns false, and later calls return true.
  const bool wasVisible = windowHandle_->isVisible();
  windowHandle_->showNormal();
  windowHandle_->activateWindow();
  return wasVisible;
}

void Win32Window::ApplyTitleBarTheme(QWidget *) {
#ifdef _WIN32
  // TODO: RegGetValueW "AppsUseLightTheme", DwmSetWindowAttribute(20).
#endif
}

bool Win32Window::HandleMessage(QWidget *window, QEvent *event) {
  switch (event->type()) {
    case QEvent::Resize:
      if (childHandle_) childHandle_->setGeometry(GetClientRectangle());
      break;
    case QEvent::WindowActivate:
      if (childHandle_) childHandle_->setFocus();
      break;
    case QEvent::ThemeChange:
      ApplyTitleBarTheme(window);
      break;
    default:
      break;
  }
  // Always false, so every event still reaches QWidget::event after these updates.
  return false;
}

bool Win32Window::OnCreate() { return true; }

void Win32Window::OnWindowDestroyed() {}

}  // namespace host
