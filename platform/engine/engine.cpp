/*
 * Loads the app module and runs it inside a Qt widget. Engine::create checks the module's place
 * and permissions with locateModule, loads it and finds its entry. ViewController then makes an
 * EngineView and calls Engine::run, which queues the entry with the registrar and a ViewHost
 * proxy. The module hands its root view to the proxy, and the view renders offscreen and reports
 * each frame to the engine, which fires its one-shot next-frame callback. The registrar and the
 * proxy live in a shared block that outlives the engine, detached from the view, because the
 * module may keep pointers to them.
 */
#include "platform/engine/engine.h"

#include "platform/plugins/plugin_api.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QPainter>
#include <QResizeEvent>
#include <QTimer>
#include <cstdio>
#include <vector>

#ifndef _WIN32
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform::engine {

ModuleLocation locateModule(const QString &programDir, const QString &relativePath) {
  if (programDir.isEmpty() || QDir::isRelativePath(programDir))
    return {{}, QStringLiteral("the program folder is not known")};
  if (relativePath.isEmpty() || !QDir::isRelativePath(relativePath))
    return {{}, QStringLiteral("the module path must be relative to the program folder")};
  const QString base = QDir::cleanPath(programDir);
  const QString path = QDir::cleanPath(base + QLatin1Char('/') + relativePath);
  // The trailing slash keeps sibling folders out. With programDir "/opt/app", "lib/app.so" becomes
  // "/opt/app/lib/app.so" and passes. "../app2/x.so" cleans to "/opt/app2/x.so", which starts with
  // "/opt/app" but not with "/opt/app/", so it is refused.
  if (!path.startsWith(base + QLatin1Char('/')))
    return {{}, QStringLiteral("the module path leaves the program folder")};
#ifdef _WIN32
  // TODO: the Windows build checks the file's ACL instead.
  if (!QFileInfo(path).isFile()) return {{}, QStringLiteral("no module at ") + path};
#else
  struct stat st {};
  // stat follows symbolic links, so these checks apply to the file the path finally names.
  if (::stat(QFile::encodeName(path).constData(), &st) != 0)
    return {{}, QStringLiteral("no module at ") + path};
  if (!S_ISREG(st.st_mode)) return {{}, QStringLiteral("the module is not a regular file: ") + path};
  // Anyone who may rewrite the module could run code as this user.
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return {{}, QStringLiteral("the module is writable by group or others: ") + path};
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return {{}, QStringLiteral("the module belongs to another user: ") + path};
#endif
  return {path, {}};
}

namespace {

// What the app module holds pointers to. It may keep them past the engine's end (a coroutine
// still suspended), so an ended engine parks them here, emptied, until the process exits.
std::vector<std::shared_ptr<void>> &retired() {
  static std::vector<std::shared_ptr<void>> parked;
  return parked;
}

}  // namespace

class Registry final : public plugins::PluginRegistrar {
 public:
  void addPlugin(std::unique_ptr<plugins::Plugin> plugin) override {
    // Null plug-ins are dropped, so plugin() and pluginNames() never meet a null entry.
    if (plugin) plugins_.push_back(std::move(plugin));
  }
  void addWindowEventDelegate(plugins::WindowEventDelegate delegate) override {
    if (delegate) delegates_.push_back(std::move(delegate));
  }
  QWidget *view() const override { return view_; }
  plugins::Plugin *plugin(const QString &name) const override {
    for (const auto &p : plugins_) {
      // When names repeat, the first plug-in registered under that name is returned.
      if (p->name() == name) return p.get();
    }
    return nullptr;
  }
  QStringList pluginNames() const override {
    QStringList names;
    for (const auto &p : plugins_) names << p->name();
    return names;
  }

  std::optional<bool> offer(QEvent *event) {
    for (const auto &d : delegates_) {
      // Delegates are asked in registration order, and the first to return a value decides;
      // nullopt means no delegate took the event.
      if (std::optional<bool> r = d(event)) return r;
    }
    return std::nullopt;
  }
  void setView(QWidget *view) { view_ = view; }
  // The plug-ins stay (the module may still hold them); they only lose their window.
  void detach() {
    delegates_.clear();
    view_ = nullptr;
  }

 private:
  std::vector<std::unique_ptr<plugins::Plugin>> plugins_;
  std::vector<plugins::WindowEventDelegate> delegates_;
  QPointer<QWidget> view_;
};

class ViewHostProxy final : public ViewHost {
 public:
  void setRootView(QWidget *root) override {
    if (view_) {
      view_->setRootView(root);
    } else {
      delete root;  // the view is gone: nobody would own it
    }
  }
  QWidget *rootView() const override { return view_ ? view_->rootView() : nullptr; }
  double devicePixelRatio() const override { return view_ ? view_->devicePixelRatioF() : 1.0; }
  void startFailed() override {
    // Queued: the module's code that reports it is still running.
    if (view_ && onStartFailed) QTimer::singleShot(0, view_.data(), onStartFailed);
  }
  QPointer<EngineView> view_;
  std::function<void()> onStartFailed;
};

struct Engine::Shared {
  Registry registry;
  ViewHostProxy viewHost;
};

// ---- EngineView ----

EngineView::EngineView(Engine *engine) : engine_(engine) {
  setFocusPolicy(Qt::StrongFocus);
}

EngineView::~EngineView() = default;

void EngineView::setRootView(QWidget *root) {
  // Setting the current root again stops here; otherwise the delete below would destroy it.
  if (root_ == root) return;
  delete root_.data();
  root_ = root;
  if (!root) return;
  root->setParent(this);
  root->setGeometry(rect());
  root->show();
  // Keyboard focus given to the EngineView passes on to the root view.
  setFocusProxy(root);
  scheduleFrame();
}

void EngineView::scheduleFrame() {
  // Coalesces requests: any number of calls made before the event loop runs yield one render.
  if (frameScheduled_) return;
  frameScheduled_ = true;
  QTimer::singleShot(0, this, [this] {
    // Cleared before rendering so that a render can schedule the next frame.
    frameScheduled_ = false;
    renderFrame();
  });
}

void EngineView::renderFrame() {
  if (!root_) return;
  const qreal ratio = devicePixelRatioF();
  // Example: an 800x600 view at ratio 1.5 gives a 1200x900 image, and a zero-sized view still gets
  // a 1x1 image.
  QImage frame((QSizeF(size()) * ratio).toSize().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
  frame.setDevicePixelRatio(ratio);
  frame.fill(Qt::transparent);
  root_->render(&frame);
  ++frames_;
  Q_EMIT frameRendered();
  // After the signal, the engine runs its one-shot next-frame callback if one is set.
  if (engine_) engine_->frameRendered();
}

void EngineView::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  if (root_) root_->setGeometry(rect());
}

// ---- Engine ----

std::unique_ptr<Engine> Engine::create(const EngineProject &project, const QString &programDir,
                                       QString *error) {
  const ModuleLocation where = locateModule(programDir, project.appModulePath);
  if (!where.ok()) {
    if (error) *error = where.error;
    return nullptr;
  }
  std::unique_ptr<Engine> engine(new Engine);
#ifdef _WIN32
  // TODO: LoadLibraryExW(absolute path, LOAD_WITH_ALTERED_SEARCH_PATH) and GetProcAddress.
  if (error) *error = QStringLiteral("loading the module is not written for Windows yet");
  return nullptr;
#else
  // Never unloaded: the app's objects and suspended coroutines run its code until exit.
  void *handle = ::dlopen(QFile::encodeName(where.path).constData(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW resolves every symbol here, so an unresolved symbol fails the load rather than a
  // later call.
  if (!handle) {
    if (error) *error = QString::fromLocal8Bit(::dlerror());
    return nullptr;
  }
  // An empty entrypoint falls back to kAppEntrySymbol.
  const std::string symbol = project.entrypoint.empty() ? std::string(kAppEntrySymbol) : project.entrypoint;
  void *entry = ::dlsym(handle, symbol.c_str());
  if (!entry) {
    if (error) *error = QStringLiteral("the module has no entry ") + QString::fromStdString(symbol);
    return nullptr;
  }
  engine->module_ = handle;
  engine->entry_ = reinterpret_cast<VelunAppEntry *>(entry);
#endif
  engine->arguments_ = project.entrypointArguments;
  // argv_ points into the strings of arguments_, which are not changed afterwards, and ends with a
  // null pointer like a C argv. Example: two arguments give three entries and an argument count of
  // 2.
  for (const std::string &a : engine->arguments_) engine->argv_.push_back(a.c_str());
  engine->argv_.push_back(nullptr);
  engine->shared_ = std::make_shared<Shared>();
  engine->context_ = std::make_unique<QObject>();
  return engine;
}

Engine::~Engine() {
  if (shared_) {
    // After detaching and clearing the proxy, later calls from the module see no view: setRootView
    // deletes what it gets, and startFailed does nothing.
    shared_->registry.detach();
    shared_->viewHost.view_ = nullptr;
    shared_->viewHost.onStartFailed = nullptr;
    retired().push_back(std::move(shared_));
  }
}

plugins::PluginRegistrar *Engine::registrarForPlugin(const QString &) { return registrar(); }

plugins::PluginRegistrar *Engine::registrar() const { return shared_ ? &shared_->registry : nullptr; }

void Engine::setNextFrameCallback(std::function<void()> callback) { nextFrame_ = std::move(callback); }

void Engine::setStartFailedCallback(std::function<void()> callback) {
  if (shared_) shared_->viewHost.onStartFailed = std::move(callback);
}

void Engine::reloadSystemFonts() {
  // Fonts are resolved again when the widgets re-read the application font.
  QWidget *view = shared_ ? shared_->registry.view() : nullptr;
  if (!view) return;
  view->setFont(QFont());
  view->update();
}

std::optional<bool> Engine::offerWindowEvent(QEvent *event) {
  if (!shared_) return std::nullopt;
  return shared_->registry.offer(event);
}

void Engine::run(EngineView *view) {
  // Relies on shared_, which create sets before it hands out an Engine.
  shared_->registry.setView(view);
  shared_->viewHost.view_ = view;
  // The entry runs later from the event loop, not inside ViewController's constructor; context_
  // drops the call if the engine is gone by then.
  QTimer::singleShot(0, context_.get(), [this] {
    entry_(static_cast<int>(arguments_.size()), argv_.data(), &shared_->registry, &shared_->viewHost);
  });
}

void Engine::frameRendered() {
  if (!nextFrame_) return;
  // Moved out and cleared before the call, so the callback runs once and can install the next one
  // without that one being wiped; an explicit null is needed because a moved-from std::function
  // has no guaranteed state.
  std::function<void()> callback = std::move(nextFrame_);
  nextFrame_ = nullptr;
  callback();
}

// ---- ViewController ----

ViewController::ViewController(int width, int height, const EngineProject &project)
    : ViewController(width, height, project, QCoreApplication::applicationDirPath()) {}

ViewController::ViewController(int width, int height, const EngineProject &project, const QString &programDir) {
  QString error;
  engine_ = Engine::create(project, programDir, &error);
  // A view is made only for a loaded engine; without one, the controller has neither.
  if (engine_) {
    view_ = new EngineView(engine_.get());
    view_->resize(width, height);
    engine_->run(view_);
  } else {
    std::fprintf(stderr, "Cannot load the app module: %s\n", qUtf8Printable(error));
  }
  if (!engine_ || !view_) {
    std::fputs("Failed to create view controller.\n", stderr);
    std::fflush(stderr);
  }
}

ViewController::~ViewController() {
  // The view first: its root view may still reach the engine's registrar while it goes.
  delete view_.data();
  engine_.reset();
}

void ViewController::forceRedraw() {
  if (!view_) return;
  view_->update();
  // update() only asks for a repaint, so the offscreen render runs now when a root view exists,
  // letting the next-frame callback fire.
  if (view_->rootView()) view_->renderFrame();
}

std::optional<bool> ViewController::handleTopLevelWindowEvent(QEvent *event) {
  // Without an engine, no event is claimed.
  return engine_ ? engine_->offerWindowEvent(event) : std::nullopt;
}

}  // namespace platform::engine
