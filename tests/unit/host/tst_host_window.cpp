// The host window with a stand-in module: hidden until the first frame, the view over the
// client area with the focus, the plug-ins in order, closing and failures.
#include "host/entry.h"
#include "host/host_window.h"
#include "platform/plugins/file_dialogs.h"
#include "platform/plugins/file_drop.h"
#include "platform/plugins/plugin_api.h"
#include "platform/plugins/screen_info.h"
#include "platform/plugins/window_manager.h"
#include "tests/support/test_support.h"

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QMimeData>
#include <QTest>
#include <QTimer>
#include <sys/stat.h>

namespace plugins = platform::plugins;

namespace {

// A program folder whose data/app.so is a copy of module.
QString programFolder(const QString &module) {
  // Each call makes a fresh temp folder, so tests never share a module file; with an empty module
  // only the data folder is made and app.so stays absent.
  const QString dir = testsupport::makeTempDir(QStringLiteral("prog"));
  QDir().mkpath(dir + QStringLiteral("/data"));
  const QString target = dir + QStringLiteral("/data/app.so");
  if (!module.isEmpty()) {
    // The copy is then set to 0644, writable by its owner only, the case the module check accepts;
    // engineFailureShowsNothing changes the mode afterwards per row.
    QFile::copy(module, target);
    ::chmod(QFile::encodeName(target).constData(), 0644);
  }
  return dir;
}

// The dialog's answer once the task has ended; nothing while it runs.
using Answer = std::optional<std::optional<QString>>;
// Awaits the dialog task and stores its result in the shared Answer the test polls; the shared_ptr
// keeps that slot alive however long the coroutine stays suspended.
QCoro::Task<void> record(QCoro::Task<std::optional<QString>> task, std::shared_ptr<Answer> answer) {
  *answer = co_await std::move(task);
}

// Carries the window together with whether CreateNativeWindow succeeded, so each test checks
// creation with its own QVERIFY.
struct Running {
  std::unique_ptr<host::HostWindow> window;
  bool created = false;
};

// Builds a project from args over a fresh program folder holding module, sets the start timeout
// before CreateNativeWindow so it applies to this start, and opens the window at 10,10 sized
// 1280x720; the 60-second default only cuts a start that truly hangs.
Running start(const QString &module, std::vector<std::string> args,
              std::chrono::milliseconds startTimeout = std::chrono::seconds(60)) {
  Running r;
  r.window = std::make_unique<host::HostWindow>(host::MakeEngineProject(host::kDataFolder, std::move(args)),
                                                programFolder(module));
  r.window->SetStartTimeout(startTimeout);
  r.created = r.window->CreateNativeWindow(QStringLiteral("velun_mail"), {10, 10}, {1280, 720});
  return r;
}

}  // namespace

class TstHostWindow : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Otherwise closing the last window would quit the loop by itself, and the closing tests could
  // not tell that apart from the window's own SetQuitWhenClosed.
  void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

  void shownAtFirstFrameOnly() {
    Running r = start(QStringLiteral(HOST_TEST_MODULE), {"--no-root"});
    QVERIFY(r.created);
    QWidget *window = r.window->GetHandle();
    auto *view = r.window->viewController()->view();
    QVERIFY(!window->isVisible());
    QCOMPARE(window->geometry(), QRect(10, 10, 1280, 720));
    // The entry runs on the event loop; with no root view there is no frame and no window.
    QTRY_VERIFY(view->property("velunEntryRan").toBool());
    QCoreApplication::processEvents();
    QVERIFY(!window->isVisible());
    QCOMPARE(view->framesRendered(), 0);

    view->setRootView(new QWidget);
    QVERIFY(!window->isVisible());  // the frame is rendered from the event loop
    QTRY_VERIFY(window->isVisible());
    // Exactly one frame has been rendered by the time the window shows, and it shows in its normal
    // state, neither maximized nor minimized.
    QCOMPARE(view->framesRendered(), 1);
    QCOMPARE(window->windowState(), Qt::WindowNoState);
  }

  void argumentsAndPluginsReachTheModule() {
    // Qt-style options, an empty string and UTF-8 text reach the module unchanged and in order;
    // the test module reports them back as properties on its root view.
    const std::vector<std::string> args{"-style", "fusion", "", "mailto:a@b.c", "caf\xc3\xa9"};
    Running r = start(QStringLiteral(HOST_TEST_MODULE), args);
    QVERIFY(r.created);
    auto *view = r.window->viewController()->view();
    QTRY_VERIFY(view->rootView());
    QCOMPARE(view->rootView()->property("velunArguments").toStringList(),
             (QStringList{"-style", "fusion", "", "mailto:a@b.c", QStringLiteral("café")}));
    // The module sees the plug-ins in this fixed order.
    QCOMPARE(view->rootView()->property("velunPlugins").toStringList(),
             (QStringList{"file_drop", "file_dialogs", "secure_storage", "screen_info", "url_opener", "web_view",
                          "window_manager"}));
  }

  void viewCoversClientAreaAndHasFocus() {
    Running r = start(QStringLiteral(HOST_TEST_MODULE), {});
    QVERIFY(r.created);
    QWidget *window = r.window->GetHandle();
    auto *view = r.window->viewController()->view();
    QCOMPARE(view->parentWidget(), window);
    // The view is a direct child of the window filling its rect from 0,0, before and after each
    // resize, and the root view follows the same geometry.
    QCOMPARE(view->geometry(), window->rect());
    QTRY_VERIFY(window->isVisible());
    for (const QSize size : {QSize(800, 500), QSize(1500, 950)}) {
      window->resize(size);
      QTRY_COMPARE(window->size(), size);
      QCOMPARE(view->geometry(), QRect(QPoint(0, 0), size));
      QCOMPARE(view->rootView()->geometry(), QRect(QPoint(0, 0), size));
    }
    // Focus is checked only once the window is active, since a widget in an inactive window does
    // not report focus.
    QVERIFY(QTest::qWaitForWindowActive(window));
    QTRY_VERIFY(view->hasFocus());
  }

  void consumedEventSkipsTheHost() {
    Running r = start(QStringLiteral(HOST_TEST_MODULE), {});
    QVERIFY(r.created);
    QWidget *window = r.window->GetHandle();
    QWidget *view = r.window->viewController()->view();
    QTRY_VERIFY(window->isVisible());
    // The delegate answers true for Resize, marking it consumed, and nullopt for every other
    // event, which leaves those to the host.
    r.window->viewController()->engine()->registrar()->addWindowEventDelegate(
        [](QEvent *e) -> std::optional<bool> {
          if (e->type() == QEvent::Resize) return true;
          return std::nullopt;
        });
    const QRect before = view->geometry();
    window->resize(700, 450);
    QTRY_COMPARE(window->size(), QSize(700, 450));
    // Flushes anything the resize queued, so a late relayout of the view would show up before the
    // comparison.
    QCoreApplication::processEvents();
    QCOMPARE(view->geometry(), before);
  }

  void closingEndsTheLoopWithZero() {
    Running r = start(QStringLiteral(HOST_TEST_MODULE), {});
    QVERIFY(r.created);
    r.window->SetQuitWhenClosed(true);
    QPointer<QWidget> window = r.window->GetHandle();
    QPointer<QWidget> view = r.window->viewController()->view();
    // With the window as the timer's context the call is dropped if the window is gone first; the
    // close runs only once exec has started the loop.
    QTimer::singleShot(0, window, [window] { window->close(); });
    QCOMPARE(QCoreApplication::exec(), 0);
    // The controller went during the close, before the loop ended.
    QVERIFY(!r.window->viewController());
    QVERIFY(!r.window->GetHandle());
    // The QPointer goes null only when the view widget is deleted, so this proves it was
    // destroyed, not hidden.
    QVERIFY(!view);
  }

  void closingWithoutQuitKeepsTheLoop() {
    Running r = start(QStringLiteral(HOST_TEST_MODULE), {});
    QVERIFY(r.created);
    QPointer<QWidget> window = r.window->GetHandle();
    QTimer::singleShot(0, window, [window] { window->close(); });
    // The exit is queued two turns later, after the close has been handled; exec returns 7 only if
    // the close itself left the loop running.
    QTimer::singleShot(0, qApp, [] { QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(7); }); });
    QCOMPARE(QCoreApplication::exec(), 7);
    QVERIFY(!r.window->GetHandle());
  }

  // The loop ends with 1, and no window ever shows, when the app cannot bring up its root view;
  // an app that shows its first frame in time is not cut.
  void startThatNeverShowsGivesUp_data() {
    QTest::addColumn<QString>("argument");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("no root view in time") << "--no-root" << 1;
    QTest::newRow("start-up failed") << "--fail-start" << 1;
    QTest::newRow("first frame in time") << "--close-when-shown" << 0;
  }
  void startThatNeverShowsGivesUp() {
    QFETCH(QString, argument);
    QFETCH(int, exitCode);
    // A 3-second start timeout keeps the failing rows short; the argument tells the test module
    // which case to play.
    Running r = start(QStringLiteral(HOST_TEST_MODULE), {argument.toStdString()}, std::chrono::milliseconds(3000));
    QVERIFY(r.created);
    r.window->SetQuitWhenClosed(true);
    QPointer<QWidget> window = r.window->GetHandle();
    bool everShown = false;
    QTimer watch;
    // Polling every 5 ms records a window shown even briefly; the captured locals stay valid
    // because the timers only fire inside exec below.
    watch.callOnTimeout([&] { everShown = everShown || (window && window->isVisible()); });
    watch.start(5);
    QTimer guard;  // against a hang
    guard.callOnTimeout([] { QCoreApplication::exit(99); });
    // The guard ends the loop with 99, a code no row expects, so a hang fails the comparison
    // instead of blocking the run.
    guard.start(20000);
    QCOMPARE(QCoreApplication::exec(), exitCode);
    QCOMPARE(everShown, exitCode == 0);
  }

  void engineFailureShowsNothing_data() {
    QTest::addColumn<QString>("module");  // empty: no file
    QTest::addColumn<int>("mode");
    // Each row fails the engine a different way: no app.so, a library without the entry, a shell
    // script that is not a library, and a module its group may write.
    QTest::newRow("no module") << QString() << 0644;
    QTest::newRow("no entry") << QStringLiteral(HOST_NOENTRY_MODULE) << 0644;
    QTest::newRow("not a library") << QStringLiteral(VELUN_TEST_FIXTURES_DIR "/../run-isolated.sh") << 0644;
    QTest::newRow("writable by group") << QStringLiteral(HOST_TEST_MODULE) << 0664;
  }
  void engineFailureShowsNothing() {
    QFETCH(QString, module);
    QFETCH(int, mode);
    const QString dir = programFolder(module);
    // Runs after programFolder's own 0644, so the row's mode is the one the check sees.
    if (!module.isEmpty()) ::chmod(QFile::encodeName(dir + QStringLiteral("/data/app.so")).constData(), mode_t(mode));
    host::HostWindow window(host::MakeEngineProject(host::kDataFolder, {}), dir);
    QVERIFY(!window.CreateNativeWindow(QStringLiteral("velun_mail"), {10, 10}, {1280, 720}));
    // Pending events are processed so any show queued during the failed start would already have
    // happened; the handle may also be null when nothing was created.
    QCoreApplication::processEvents();
    QVERIFY(!window.GetHandle() || !window.GetHandle()->isVisible());
  }

  // Only drags made of local files are taken; the handler gets their paths.
  void dropsOnARegion() {
    Running r = start(QStringLiteral(HOST_TEST_MODULE), {});
    QVERIFY(r.created);
    auto *drop = plugins::findPlugin<plugins::FileDrop>(r.window->viewController()->engine()->registrar());
    QVERIFY(drop);
    QWidget region;
    QStringList dropped;
    int entered = 0;
    drop->enableDrops(&region, {.entered = [&] { ++entered; }, .exited = {}, .dropped = [&](QStringList p) { dropped = p; }});
    QVERIFY(region.acceptDrops());

    // Sends a drag-enter and then a drop with the same data and returns whether the enter was
    // accepted, which is how a refused drag is told apart.
    auto deliver = [&](const QList<QUrl> &urls) {
      QMimeData mime;
      mime.setUrls(urls);
      QDragEnterEvent enter(QPoint(1, 1), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(&region, &enter);
      QDropEvent dropEvent(QPointF(1, 1), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(&region, &dropEvent);
      return enter.isAccepted();
    };
    QVERIFY(!deliver({QUrl(QStringLiteral("https://example.org/x.pdf"))}));
    // A drag mixing a local file with a web address is refused as a whole, and neither refused
    // drag calls entered or dropped.
    QVERIFY(!deliver({QUrl::fromLocalFile(QStringLiteral("/tmp/a.txt")), QUrl(QStringLiteral("https://x.org/b"))}));
    QVERIFY(dropped.isEmpty());
    QCOMPARE(entered, 0);
    QVERIFY(deliver({QUrl::fromLocalFile(QStringLiteral("/tmp/a b.txt")), QUrl::fromLocalFile(QStringLiteral("/tmp/c"))}));
    // Paths come back as local paths, spaces kept, in the drag's order, and entered fires once for
    // the accepted drag.
    QCOMPARE(dropped, (QStringList{"/tmp/a b.txt", "/tmp/c"}));
    QCOMPARE(entered, 1);

    drop->disableDrops(&region);
    // Cleared first, so the empty check below proves the disabled region no longer hands drops to
    // the handler.
    dropped.clear();
    QVERIFY(!region.acceptDrops());
    deliver({QUrl::fromLocalFile(QStringLiteral("/tmp/d"))});
    QVERIFY(dropped.isEmpty());
  }

  // The window-management and screen plug-ins act on the real window.
  void windowManagerDrivesTheWindow() {
    Running r = start(QStringLiteral(HOST_TEST_MODULE), {});
    QVERIFY(r.created);
    QWidget *window = r.window->GetHandle();
    auto *registrar = r.window->viewController()->engine()->registrar();
    auto *wm = plugins::findPlugin<plugins::WindowManager>(registrar);
    auto *screens = plugins::findPlugin<plugins::ScreenInfo>(registrar);
    QVERIFY(wm && screens);
    QTRY_VERIFY(window->isVisible());

    // Hiding the title bar makes the window frameless and must leave it visible.
    wm->setTitleBarStyle(plugins::TitleBarStyle::Hidden, true);
    QVERIFY(window->windowFlags().testFlag(Qt::FramelessWindowHint));
    QVERIFY(window->isVisible());
    // Size and position are set in two calls, each leaving the other unchanged by passing nullopt.
    wm->setBounds(std::nullopt, QSizeF(1440, 880), 1.0, false);
    wm->setBounds(QPointF(240, 100), std::nullopt, 1.0, false);
    QTRY_COMPARE(wm->bounds().size(), QSizeF(1440, 880));
    // The offscreen platform's frame margins may still count in the move: allow them.
    QVERIFY((wm->bounds().topLeft() - QPointF(240, 100)).manhattanLength() <= 4);
    QCOMPARE(wm->size(), QSizeF(1440, 880));
    wm->setMinimumSize(1.0, QSizeF(960, 600));
    QCOMPARE(window->minimumSize(), QSize(960, 600));
    wm->setTitle(QStringLiteral("VELUN MAIL"));
    QCOMPARE(window->windowTitle(), QStringLiteral("VELUN MAIL"));

    struct Recorder : plugins::WindowListener {
      QList<plugins::WindowEvent> events;
      void onWindowEvent(plugins::WindowEvent e) override { events << e; }
    } recorder;
    // The listener is removed again before the local recorder goes out of scope.
    wm->addListener(&recorder);
    wm->maximize();
    QTRY_VERIFY(wm->isMaximized());
    QTRY_VERIFY(recorder.events.contains(plugins::WindowEvent::Maximize));
    wm->unmaximize();
    QTRY_VERIFY(!wm->isMaximized());
    QTRY_VERIFY(recorder.events.contains(plugins::WindowEvent::Unmaximize));
    wm->removeListener(&recorder);

    const QList<plugins::DisplayInfo> displays = screens->displays();
    // One display entry per screen Qt reports, and the first one carries a visible size.
    QCOMPARE(displays.size(), QGuiApplication::screens().size());
    QVERIFY(!displays.isEmpty());
    QVERIFY(displays.first().visibleSize.has_value());
    QCOMPARE(screens->primaryDisplay().size, QSizeF(QGuiApplication::primaryScreen()->geometry().size()));
  }

  // However the dialog ends, the waiting task ends once, with the selection or with nothing.
  void fileDialogEndsItsTask_data() {
    QTest::addColumn<QString>("ending");
    QTest::addColumn<bool>("chosen");
    QTest::newRow("accepted") << "accept" << true;
    QTest::newRow("cancelled") << "reject" << false;
    QTest::newRow("finished twice") << "twice" << false;
    QTest::newRow("destroyed while open") << "destroy" << false;
  }
  void fileDialogEndsItsTask() {
    QFETCH(QString, ending);
    QFETCH(bool, chosen);
    Running r = start(QStringLiteral(HOST_TEST_MODULE), {});
    QVERIFY(r.created);
    QWidget *window = r.window->GetHandle();
    auto *dialogs = plugins::findPlugin<plugins::FileDialogs>(r.window->viewController()->engine()->registrar());
    QVERIFY(dialogs);
    const QString file = testsupport::makeTempDir(QStringLiteral("pick")) + QStringLiteral("/a.txt");
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();

    auto answer = std::make_shared<Answer>();
    // The task is held in a local so it stays alive while the dialog runs; openFile opens the
    // dialog as a child of the window at once, so it is found before any event is processed.
    [[maybe_unused]] QCoro::Task<void> running = record(dialogs->openFile(QStringLiteral("Pick"), {}), answer);
    const QList<QFileDialog *> open = window->findChildren<QFileDialog *>();
    QCOMPARE(open.size(), 1);
    QFileDialog *d = open.first();
    QDialog *asDialog = d;  // done() is public on QDialog
    // "twice" finishes the dialog two times and must still end the task once with no selection;
    // "destroy" deletes the open dialog without finishing it.
    if (ending == QLatin1String("accept")) {
      d->selectFile(file);
      asDialog->done(QDialog::Accepted);
    } else if (ending == QLatin1String("reject")) {
      d->reject();
    } else if (ending == QLatin1String("twice")) {
      asDialog->done(QDialog::Rejected);
      asDialog->done(QDialog::Rejected);
    } else {
      delete d;
    }
    QTRY_VERIFY(answer->has_value());
    QCOMPARE(answer->value().has_value(), chosen);
    // Compared through canonical paths, so a symlinked temp folder or another spelling of the same
    // file still matches.
    if (chosen) QCOMPARE(QFileInfo(*answer->value()).canonicalFilePath(), QFileInfo(file).canonicalFilePath());
    QCoreApplication::processEvents();
    // Once the task has ended, the dialog must also be gone from the window's children.
    QTRY_VERIFY(window->findChildren<QFileDialog *>().isEmpty());
  }
};

QTEST_MAIN(TstHostWindow)
#include "tst_host_window.moc"
