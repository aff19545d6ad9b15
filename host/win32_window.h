#pragma once
// The host's top-level window. On Windows a Win32 window of the host's own class; here a Qt
// top-level widget whose events take the place of window messages.
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

class QEvent;

namespace host {

class NativeWindow;

class Win32Window {
 public:
  struct Point {
    int x;
    int y;
  };
  struct Size {
    int width;
    int height;
  };

  Win32Window();
  virtual ~Win32Window();
  Win32Window(const Win32Window &) = delete;
  Win32Window &operator=(const Win32Window &) = delete;

  // Creates the window hidden at origin with size (logical pixels; see ScaleForDpi for the
  // Windows rule), then runs OnCreate. False when either fails.
  bool CreateNativeWindow(const QString &title, const Point &origin, const Size &size);
  void DestroyNativeWindow();
  QRect GetClientRectangle() const;
  // Makes child cover the client area, keeps it so on resize, and gives it the focus.
  void EmbedChild(QWidget *child);
  // Closing the window then ends the event loop with 0.
  void SetQuitWhenClosed(bool quitWhenClosed);
  // Shows the window in its normal state; true when it was visible already.
  bool MakeVisible();
  QWidget *GetHandle() const;

  // Dark or light frame after the desktop's theme (Windows; Qt 6.4 reports no theme here).
  static void ApplyTitleBarTheme(QWidget *window);

 protected:
  // Sees every event of the window first; true stops it there.
  virtual bool HandleMessage(QWidget *window, QEvent *event);
  virtual bool OnCreate();
  virtual void OnWindowDestroyed();

 private:
  friend class NativeWindow;
  // The window closed: what WM_DESTROY does on Windows.
  void NativeWindowClosed();

  bool quitWhenClosed_ = false;
  QPointer<NativeWindow> windowHandle_;
  QPointer<QWidget> childHandle_;
};

}  // namespace host
