#include "app/main.h"

#include "app/instance_lock.h"
#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/mail/scheduler.h"
#include "app/mail_app.h"
#include "app/notify/notification_service.h"
#include "app/settings.h"
#include "app/ui/account_settings.h"
#include "app/ui/composer/composer_window.h"
#include "app/ui/pick_image.h"
#include "app/ui/reader.h"
#include "app/ui/velun_apps.h"
#include "platform/plugins/file_dialogs.h"
#include "platform/engine/start_trace.h"
#include "platform/plugins/url_opener.h"
#include "platform/plugins/web_view.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

namespace velun {

namespace plugins = platform::plugins;

// ---- UiBinding ----

namespace {
UiBinding &binding() {
  static UiBinding b;
  return b;
}
}  // namespace

void UiBinding::install(plugins::PluginRegistrar *registrar, platform::engine::ViewHost *view) {
  UiBinding &b = binding();
  b.registrar_ = registrar;
  b.view_ = view;
}

UiBinding::~UiBinding() {
  // At exit the application object may be gone already: a widget cannot be deleted then.
  if (!QCoreApplication::instance()) (void)orphanRoot_.release();
}

UiBinding &UiBinding::ensureInitialized() { return binding(); }

void UiBinding::resetForTesting() {
  UiBinding &b = binding();
  b.registrar_ = nullptr;
  b.view_ = nullptr;
  b.orphanRoot_.reset();
}

void UiBinding::runApp(QWidget *root) {
  if (view_) {
    view_->setRootView(root);
  } else {
    orphanRoot_.reset(root);
  }
}

QWidget *UiBinding::rootView() const { return view_ ? view_->rootView() : orphanRoot_.get(); }

void UiBinding::startFailed() {
  if (view_) view_->startFailed();
}

// ---- start-up ----

std::optional<QString> chooseMailto(const QStringList &arguments) {
  for (const QString &a : arguments) {
    if (a.toLower().startsWith(QLatin1String("mailto:"))) return a;
  }
  return std::nullopt;
}

QRectF visibleAreaFor(const QList<plugins::DisplayInfo> &displays, QPointF cursor, const plugins::DisplayInfo &primary) {
  const plugins::DisplayInfo *current = nullptr;
  for (const plugins::DisplayInfo &d : displays) {
    const QPointF origin = d.visiblePosition.value_or(QPointF(0, 0));
    // Left and top edges belong to the display, right and bottom ones to its neighbour.
    if (cursor.x() >= origin.x() && cursor.x() < origin.x() + d.size.width() && cursor.y() >= origin.y() &&
        cursor.y() < origin.y() + d.size.height()) {
      current = &d;
      break;
    }
  }
  const plugins::DisplayInfo &display = current ? *current : primary;
  QSizeF size = display.visibleSize.value_or(display.size);
  if (size.isEmpty()) size = display.size;
  return QRectF(display.visiblePosition.value_or(QPointF(0, 0)), size);
}

QRectF centredBounds(const QList<plugins::DisplayInfo> &displays, QPointF cursor, const plugins::DisplayInfo &primary,
                     QSizeF windowSize) {
  const QRectF area = visibleAreaFor(displays, cursor, primary);
  // A frameless window whose title bar is off-screen cannot be moved or closed: never larger
  // than the area, never above or left of it.
  QSizeF size = windowSize;
  if (!area.isEmpty()) size = size.boundedTo(area.size());
  const double left = std::max(area.left() + area.width() / 2 - size.width() / 2, area.left());
  const double top = std::max(area.top() + (area.height() - size.height()) / 2, area.top());
  return QRectF(QPointF(left, top), size);
}

namespace {

// Nobody awaits it: it keeps its own failures.
QCoro::Task<void> showAndFocus(plugins::WindowManager *windows) {
  try {
    co_await windows->show();
    co_await windows->focus();
  } catch (const std::exception &e) {
    qWarning("window: %s", e.what());
  }
}

// A later start handed a link over, or was started again without one: the window comes back
// to the front. Nobody awaits it.
QCoro::Task<void> comeToFront(QPointer<QObject> alive, plugins::WindowManager *windows) {
  try {
    if (windows->isMinimized()) windows->restore();
    co_await windows->show();
    if (!alive) co_return;
    co_await windows->focus();
  } catch (const std::exception &e) {
    qWarning("window: %s", e.what());
  }
}

// Waits for the first painted message list: then, once the user had a moment with it, the
// reader's web view starts in the background, so that no frame and no list waits for the web
// engine and the first message opens as fast as the next ones. With a start trace asked for, it
// also marks the first frame and the first list, each once its paint has been flushed (the next
// turn of the loop).
class FirstListWatch : public QObject {
 public:
  // After the first list is painted, the reader's web view starts once the user had this long.
  static constexpr std::chrono::milliseconds kWebWarmUpDelay{1000};

  explicit FirstListWatch(QObject *parent) : QObject(parent), trace_(platform::engine::startTracePath()) {}

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() != QEvent::Paint || done_) return false;
    auto *w = qobject_cast<QWidget *>(watched);
    if (!w || !w->window()->isVisible()) return false;
    if (trace_ && !frame_) {
      frame_ = true;
      markLater("first-frame");
    }
    auto *list = qobject_cast<QAbstractItemView *>(w->parentWidget());
    if (!list || list->viewport() != w || !inMessageList(list) || !list->model() ||
        !list->model()->index(0, 0).data().isValid())
      return false;
    done_ = true;
    if (trace_) markLater("first-list");
    QPointer<ui::Reader> reader = w->window()->findChild<ui::Reader *>();
    QTimer::singleShot(kWebWarmUpDelay, qApp, [reader] {
      if (reader) reader->prepareWebView();
    });
    deleteLater();
    return false;
  }

 private:
  static bool inMessageList(QWidget *w) {
    for (QWidget *p = w->parentWidget(); p; p = p->parentWidget()) {
      if (p->inherits("velun::ui::MessageList")) return true;
    }
    return false;
  }
  static void markLater(const char *name) {
    QTimer::singleShot(0, qApp, [name] { platform::engine::startMark(name); });
  }
  const bool trace_;
  bool frame_ = false, done_ = false;
};

}  // namespace

QCoro::Task<void> setUpWindow(plugins::WindowManager *windows, plugins::ScreenInfo *screens) {
  co_await windows->waitUntilReadyToShow();
  windows->setTitleBarStyle(plugins::TitleBarStyle::Hidden, true);
  // Three separate questions, in this order.
  if (windows->isFullScreen()) windows->setFullScreen(false);
  if (windows->isMaximized()) windows->unmaximize();
  if (windows->isMinimized()) windows->restore();
  const double ratio = windows->devicePixelRatio();
  windows->setBounds(std::nullopt, kWindowSize, ratio, false);
  QSizeF minimum = kWindowMinimumSize;
  if (screens) {
    const QList<plugins::DisplayInfo> displays = screens->displays();
    const QPointF cursor = screens->cursorPosition();
    const plugins::DisplayInfo primary = screens->primaryDisplay();
    const QSizeF size = windows->size();
    const QRectF bounds = centredBounds(displays, cursor, primary, size);
    if (bounds.size() != size) {
      windows->setBounds(bounds.topLeft(), bounds.size(), ratio, false);
    } else {
      windows->setBounds(bounds.topLeft(), std::nullopt, ratio, false);
    }
    // A minimum above the area would grow the window past it again.
    const QRectF area = visibleAreaFor(displays, cursor, primary);
    if (!area.isEmpty()) minimum = minimum.boundedTo(area.size());
  }
  windows->setMinimumSize(ratio, minimum);
  windows->setTitle(kWindowTitle);
  // Not awaited: the root view may run before the window is shown.
  [[maybe_unused]] QCoro::Task<void> started = showAndFocus(windows);
}

QCoro::Task<void> main(QStringList arguments) {
  UiBinding &ui = UiBinding::ensureInitialized();
  platform::engine::startMark("app-entry");
  const std::optional<QString> mailto = chooseMailto(arguments);
  // Before anything reads or writes the folder, or the scheduler sends from it.
  const FolderClaim claim = co_await claimDataFolder(dataDir(), mailto);
  if (claim != FolderClaim::Ours) {
    if (claim == FolderClaim::Unanswered)
      std::fprintf(stderr, "velun_mail: another copy of the program uses the data folder %s and does not answer.\n",
                   qUtf8Printable(dataDir()));
    QCoreApplication::exit(claim == FolderClaim::HandedOver ? 0 : 1);
    co_return;
  }
  if (qApp) qApp->installEventFilter(new FirstListWatch(qApp));
  co_await NotificationService::initialize();
  co_await NotificationService::registerHandlers();
  co_await Settings::instance().load();
  co_await AccountStore::instance().load();
  co_await MailHub::instance().loadBlocked();
  Scheduler::instance().start();  // its first examination runs while start-up goes on
  platform::engine::startMark("state-loaded");
  // The unified inbox opens now rather than after the first frame: its cached list is there when
  // the window is first drawn, and the server's sort runs while the window is made.
  if (!AccountStore::instance().accounts().isEmpty()) {
    [[maybe_unused]] QCoro::Task<void> opening = MailHub::instance().open(MailView::allInboxes());
  }
  velun::ui::Reader::setDefaultPlugins(velun::ui::ReaderPlugins::lookUp(ui.registrar()));
  velun::ui::setUrlOpener(ui.plugin<plugins::UrlOpener>());
  velun::ui::setImageDialogs(ui.plugin<plugins::FileDialogs>());
  velun::ui::setSignatureWebViews(ui.plugin<plugins::WebViewFactory>());
  velun::ui::ComposerWindow::setDefaultPlugins(velun::ui::ComposerPlugins::lookUp(ui.registrar()));
  if (plugins::WindowManager *windows = ui.windowManager()) {
    co_await windows->ensureInitialized();
    co_await setUpWindow(windows, ui.screenInfo());
  }
  platform::engine::startMark("window-set-up");
  QPointer<MailApp> app = new MailApp(mailto);
  ui.runApp(app);
  platform::engine::startMark("root-view");
  plugins::WindowManager *windows = ui.windowManager();
  setHandOverHandler([app, windows](std::optional<QString> link) {
    if (!app) return;
    if (windows) {
      [[maybe_unused]] QCoro::Task<void> raising = comeToFront(app.data(), windows);
    }
    if (link) app->shell()->handOver(*link);
  });
}

QCoro::Task<void> start(QStringList arguments) {
  try {
    co_await main(std::move(arguments));
    co_return;
  } catch (const std::exception &e) {
    qWarning("VELUN MAIL chargement %s", e.what());
  } catch (...) {
    qWarning("VELUN MAIL chargement");
  }
  UiBinding::ensureInitialized().startFailed();
}

}  // namespace velun
