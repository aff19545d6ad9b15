#include "host/host_window.h"

#include "platform/engine/start_trace.h"
#include "platform/plugins/file_dialogs.h"
#include "platform/plugins/file_drop.h"
#include "platform/plugins/native_plugins.h"
#include "platform/plugins/screen_info.h"
#include "platform/plugins/secure_storage.h"
#include "platform/plugins/url_opener.h"
#include "platform/plugins/web_view.h"
#include "platform/plugins/window_manager.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <cstdio>

#ifndef _WIN32
#include <dlfcn.h>
#endif

namespace host {

using platform::engine::ViewController;
namespace plugins = platform::plugins;

HostWindow::HostWindow(const platform::engine::EngineProject &project) : project_(project) {}

HostWindow::HostWindow(const platform::engine::EngineProject &project, const QString &programDir)
    : project_(project), programDir_(programDir) {}

HostWindow::~HostWindow() { viewController_.reset(); }

bool HostWindow::OnCreate() {
  if (!Win32Window::OnCreate()) return false;
  const QRect frame = GetClientRectangle();
  auto controller = programDir_.isEmpty()
                        ? std::make_unique<ViewController>(frame.width(), frame.height(), project_)
                        : std::make_unique<ViewController>(frame.width(), frame.height(), project_, programDir_);
  viewController_ = std::move(controller);
  if (!viewController_->engine() || !viewController_->view()) return false;
  platform::engine::startMark("module-loaded");
  RegisterNativePlugins(viewController_->engine());
  EmbedChild(viewController_->view()->nativeWindow());
  // Created hidden; shown in its normal state once the engine has rendered its first frame.
  viewController_->engine()->setNextFrameCallback([this] {
    platform::engine::startMark("window-shown");
    startTimer_.stop();
    MakeVisible();
  });
  viewController_->engine()->setStartFailedCallback([this] { GiveUp(); });
  startTimer_.setSingleShot(true);
  startTimer_.callOnTimeout([this] { GiveUp(); });
  startTimer_.start(startTimeout_);
  viewController_->forceRedraw();
  return true;
}

void HostWindow::GiveUp() {
  startTimer_.stop();
  if (!viewController_) return;
  std::fputs("Failed to create view controller.\n", stderr);
  std::fflush(stderr);
  QCoreApplication::exit(1);
}

namespace {

constexpr char kWebViewModule[] = "data/web_view.so";

// The web view module's factory, from the program's own folder with the same checks as the app
// module; null (said on stderr) when it cannot be had. Never unloaded: its views live on.
plugins::WebViewFactory *loadWebViewModule() {
#ifdef _WIN32
  return nullptr;  // TODO: the Windows build links the web view.
#else
  const platform::engine::ModuleLocation where =
      platform::engine::locateModule(QCoreApplication::applicationDirPath(), QString::fromLatin1(kWebViewModule));
  void *handle = where.ok() ? ::dlopen(QFile::encodeName(where.path).constData(), RTLD_NOW | RTLD_LOCAL) : nullptr;
  using Entry = plugins::WebViewFactory *();
  auto *entry = handle ? reinterpret_cast<Entry *>(::dlsym(handle, "velun_web_views")) : nullptr;
  if (!entry) {
    std::fprintf(stderr, "Cannot load the web view: %s\n",
                 where.ok() ? (handle ? "no entry" : ::dlerror()) : qUtf8Printable(where.error));
    return nullptr;
  }
  platform::engine::startMark("web-view-loaded");
  return entry();
#endif
}

}  // namespace

void HostWindow::RegisterNativePlugins(platform::engine::Engine *engine) {
  using namespace platform::plugins;
  auto registrar = [engine](const char *name) { return engine->registrarForPlugin(QString::fromLatin1(name)); };
  registerFileDrop(registrar(FileDrop::kName));
  registerFileDialogs(registrar(FileDialogs::kName));
  // The Firebase core plug-in has no Linux build and nothing calls it: not registered.
  registerSecureStorage(registrar(SecureStorage::kName));
  registerScreenInfo(registrar(ScreenInfo::kName));
  registerUrlOpener(registrar(UrlOpener::kName));
  registerLazyWebView(registrar(WebViewFactory::kName), loadWebViewModule);
  registerWindowManager(registrar(WindowManager::kName));
}

bool HostWindow::HandleMessage(QWidget *window, QEvent *event) {
  if (viewController_) {
    // A plug-in that answers consumes the event: the host's own handling does not run.
    if (std::optional<bool> answer = viewController_->handleTopLevelWindowEvent(event)) {
      event->setAccepted(*answer);
      return true;
    }
  }
  if (event->type() == QEvent::ApplicationFontChange && viewController_)
    viewController_->engine()->reloadSystemFonts();
  return Win32Window::HandleMessage(window, event);
}

void HostWindow::OnWindowDestroyed() {
  startTimer_.stop();
  if (viewController_) {
    std::unique_ptr<ViewController> controller = std::move(viewController_);
    controller.reset();
  }
  Win32Window::OnWindowDestroyed();
}

}  // namespace host
