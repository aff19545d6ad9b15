/*
 * FakeRegistrar owns its plug-ins in a vector and finds them by name with a linear scan.
 * FakeWindowManager writes each call to its public fields and adds a text line to calls, so a test
 * can check both the resulting state and the order of calls. FakeScreenInfo simply returns
 * whatever its public fields hold.
 */
#pragma once
// Stand-ins for the host's plug-ins, for tests of code that looks plug-ins up: a registrar
// that holds whatever plug-ins a test adds, and recording window and screen services.
#include "platform/plugins/plugin_api.h"
#include "platform/plugins/screen_info.h"
#include "platform/plugins/window_manager.h"

#include <QWidget>
#include <stdexcept>
#include <vector>

namespace platform::plugins::testing {

class FakeRegistrar final : public PluginRegistrar {
 public:
  void addPlugin(std::unique_ptr<Plugin> plugin) override { plugins_.push_back(std::move(plugin)); }
  void addWindowEventDelegate(WindowEventDelegate delegate) override { delegates_.push_back(std::move(delegate)); }
  QWidget *view() const override { return view_; }
  // The first plug-in added under a name wins, so a later duplicate is never found. An unknown
  // name gives null.
  Plugin *plugin(const QString &name) const override {
    for (const auto &p : plugins_) {
      if (p->name() == name) return p.get();
    }
    return nullptr;
  }
  QStringList pluginNames() const override {
    QStringList names;
    for (const auto &p : plugins_) names << p->name();
    return names;
  }

  // Adds a plug-in and keeps a typed pointer for the test.
  template <class T, class... Args>
  T *add(Args &&...args) {
    // The registrar owns the plug-in, so the returned pointer stays valid only while the registrar
    // lives.
    auto p = std::make_unique<T>(std::forward<Args>(args)...);
    T *raw = p.get();
    addPlugin(std::move(p));
    return raw;
  }
  void setView(QWidget *view) { view_ = view; }
  const std::vector<WindowEventDelegate> &delegates() const { return delegates_; }

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::vector<WindowEventDelegate> delegates_;
  QWidget *view_ = nullptr;
};

// Records each call as one line ("setTitle VELUN MAIL") and keeps a window state that the
// calls change, so a sequence can be checked step by step.
class FakeWindowManager final : public WindowManager {
 public:
  // It is mutable so that the const queries can record themselves too.
  mutable QStringList calls;
  bool fullScreen = false;
  bool maximized = false;
  bool minimized = false;
  // Starts at 10,10 with size 1280x720, so size() and bounds() give a real window before any
  // setBounds.
  QRectF rect{10, 10, 1280, 720};
  QSizeF minimum;
  QString title;
  TitleBarStyle titleBarStyle = TitleBarStyle::Normal;
  bool visible = false;
  bool focused = false;
  double ratio = 1.0;
  std::vector<WindowListener *> listeners;
  bool failToInitialize = false;  // ensureInitialized throws

  // The call is logged before the throw, so it shows in calls even when it fails. The exception
  // comes out of the coroutine when the task is awaited.
  QCoro::Task<void> ensureInitialized() override {
    log(QStringLiteral("ensureInitialized"));
    if (failToInitialize) throw std::runtime_error("the window service failed");
    co_return;
  }
  QCoro::Task<void> waitUntilReadyToShow() override { log(QStringLiteral("waitUntilReadyToShow")); co_return; }
  void setTitleBarStyle(TitleBarStyle style, bool buttons) override {
    titleBarStyle = style;
    log(QStringLiteral("setTitleBarStyle %1 %2")
            .arg(style == TitleBarStyle::Hidden ? QStringLiteral("hidden") : QStringLiteral("normal"),
                 buttons ? QStringLiteral("buttons") : QStringLiteral("nobuttons")));
  }
  bool isFullScreen() const override {
    logConst(QStringLiteral("isFullScreen"));
    return fullScreen;
  }
  bool isMaximized() const override {
    logConst(QStringLiteral("isMaximized"));
    return maximized;
  }
  bool isMinimized() const override {
    logConst(QStringLiteral("isMinimized"));
    return minimized;
  }
  // The bool is formatted as a number, so setFullScreen(true) logs "setFullScreen 1".
  void setFullScreen(bool on) override { fullScreen = on; log(QStringLiteral("setFullScreen %1").arg(on)); }
  void maximize() override { maximized = true; log(QStringLiteral("maximize")); }
  void unmaximize() override { maximized = false; log(QStringLiteral("unmaximize")); }
  void minimize() override { minimized = true; log(QStringLiteral("minimize")); }
  void restore() override { minimized = false; log(QStringLiteral("restore")); }
  // The scale and the last flag are ignored. The size is set before the position, so moveTopLeft
  // keeps the new size. For example, position (5,6) with size 800x600 logs "setBounds size 800x600
  // pos 5,6", and with neither the line is just "setBounds".
  void setBounds(std::optional<QPointF> position, std::optional<QSizeF> size, double, bool) override {
    QString line = QStringLiteral("setBounds");
    if (size) {
      rect.setSize(*size);
      line += QStringLiteral(" size %1x%2").arg(size->width()).arg(size->height());
    }
    if (position) {
      rect.moveTopLeft(*position);
      line += QStringLiteral(" pos %1,%2").arg(position->x()).arg(position->y());
    }
    log(line);
  }
  // Unlike size(), bounds() is not logged, so it never shows up in calls.
  QRectF bounds() const override { return rect; }
  QSizeF size() const override {
    logConst(QStringLiteral("size"));
    return rect.size();
  }
  void setMinimumSize(double, QSizeF size) override {
    minimum = size;
    log(QStringLiteral("setMinimumSize %1x%2").arg(size.width()).arg(size.height()));
  }
  void setTitle(const QString &t) override { title = t; log(QStringLiteral("setTitle ") + t); }
  double devicePixelRatio() const override { return ratio; }
  QCoro::Task<void> show() override { visible = true; log(QStringLiteral("show")); co_return; }
  QCoro::Task<void> focus() override { focused = true; log(QStringLiteral("focus")); co_return; }
  // Only records the call: visible stays as it was.
  void close() override { log(QStringLiteral("close")); }
  void startDragging() override { log(QStringLiteral("startDragging")); }
  // Listeners are only stored and never notified. removeListener removes every copy of the
  // pointer.
  void addListener(WindowListener *l) override { listeners.push_back(l); }
  void removeListener(WindowListener *l) override { std::erase(listeners, l); }

 private:
  void log(const QString &line) { calls << line; }
  void logConst(const QString &line) const { calls << line; }
};

class FakeScreenInfo final : public ScreenInfo {
 public:
  QList<DisplayInfo> all;
  DisplayInfo primary;
  QPointF cursor;

  QList<DisplayInfo> displays() const override { return all; }
  DisplayInfo primaryDisplay() const override { return primary; }
  QPointF cursorPosition() const override { return cursor; }
};

}  // namespace platform::plugins::testing
