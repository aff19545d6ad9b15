// The app module's start-up: the mailto: choice, the centring, the window set-up sequence and
// a whole run of main against fake plug-ins.
#include "app/instance_lock.h"
#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/mail_app.h"
#include "app/ui/theme.h"
#include "app/main.h"
#include "app/settings.h"
#include "platform/plugins/testing/fake_plugins.h"
#include "tests/support/test_support.h"

#include <QDirIterator>
#include <QFileInfo>
#include <sys/stat.h>
#include <QTest>

namespace plugins = platform::plugins;
using platform::plugins::DisplayInfo;
using plugins::testing::FakeRegistrar;
using plugins::testing::FakeScreenInfo;
using plugins::testing::FakeWindowManager;

Q_DECLARE_METATYPE(DisplayInfo)

namespace {

// Builds a display whose full size comes from `full`; its position is not stored. The visible area
// is set only when one is given, otherwise it keeps DisplayInfo's defaults, which the "no visible
// area" centring row relies on.
DisplayInfo display(QRectF full, std::optional<QRectF> visible) {
  DisplayInfo d;
  d.size = full.size();
  if (visible) {
    d.visiblePosition = visible->topLeft();
    d.visibleSize = visible->size();
  }
  return d;
}

// Stands in for the engine's host: it owns whatever root view the start-up installs and counts
// startFailed calls, so tests can read both once main or start has returned.
class FakeViewHost final : public platform::engine::ViewHost {
 public:
  // Takes ownership, and a second call deletes the previous root view.
  void setRootView(QWidget *root) override { root_.reset(root); }
  QWidget *rootView() const override { return root_.get(); }
  double devicePixelRatio() const override { return 1.0; }
  void startFailed() override { ++failures; }
  int failures = 0;

 private:
  std::unique_ptr<QWidget> root_;
};

// What is under dir, but for the data folder itself and the lock the running program holds in it.
QStringList filesUnder(const QString &dir) {
  const QString data = velun::dataDir();
  QStringList found;
  // Hidden is included so that dotfiles written by the program also count. The lock path is built
  // from dataDir and compared as an exact string.
  QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (path != data && path != data + QStringLiteral("/instance.lock")) found << path;
  }
  return found;
}

}  // namespace

class TstStart : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Runs after every test function and every data row, so settings, accounts and the UI binding
  // installed by one row never leak into the next.
  void cleanup() {
    velun::UiBinding::resetForTesting();
    velun::Settings::resetForTesting();
    velun::AccountStore::resetForTesting();
  }

  // The rows pin the rule: an argument is chosen only when it starts with the scheme, matched in
  // any case. The first such argument wins, its text is kept exactly as given, and the bare scheme
  // is enough.
  void mailtoChoice_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expected");  // null: none
    QTest::newRow("no arguments") << QStringList{} << QString();
    QTest::newRow("option then capitals kept") << QStringList{"--flag", "MAILTO:Bob@Example.org?subject=Hi"}
                                               << "MAILTO:Bob@Example.org?subject=Hi";
    QTest::newRow("two: the first") << QStringList{"mailto:a@x.org", "mailto:b@x.org"} << "mailto:a@x.org";
    QTest::newRow("not at the start") << QStringList{"xmailto:a@x.org", " mailto:b@x.org"} << QString();
    QTest::newRow("bare scheme") << QStringList{"", "mailto:"} << "mailto:";
    QTest::newRow("other schemes") << QStringList{"https://x.org", "mail:x"} << QString();
  }
  // A null expected string stands for "no link chosen", so whether a result exists is compared
  // before its text.
  void mailtoChoice() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);
    const std::optional<QString> got = velun::chooseMailto(arguments);
    QCOMPARE(got.has_value(), !expected.isNull());
    if (got) QCOMPARE(*got, expected);
  }

  // What a later start sends is outside input: only a bounded mailto: link, or nothing at all.
  void handOverLines_data() {
    // The result has two levels. No outer value means the line is dropped; an outer value holding
    // nothing means only bring the window to the front; an inner string is the link to open.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("expected");  // null: ignored; empty: only come to the front
    QTest::newRow("link") << QByteArray("mailto:bob@example.org?subject=Hi%20there")
                          << "mailto:bob@example.org?subject=Hi%20there";
    QTest::newRow("capitals and UTF-8 kept") << QByteArray("MAILTO:b\xc3\xa9" "a@example.org") << "MAILTO:béa@example.org";
    QTest::newRow("empty: to the front") << QByteArray() << "";
    QTest::newRow("other scheme") << QByteArray("https://example.org/") << QString();
    QTest::newRow("scheme not at the start") << QByteArray(" mailto:a@b.org") << QString();
    QTest::newRow("not UTF-8") << QByteArray("mailto:a\xff@b.org") << QString();
    // A carriage return or an embedded NUL rejects the whole line; it is not trimmed away.
    QTest::newRow("carriage return") << QByteArray("mailto:a@b.org\r") << QString();
    // The explicit length 16 keeps the NUL and the byte after it inside the array; without it the
    // constructor would stop at the NUL.
    QTest::newRow("NUL") << QByteArray("mailto:a@b.org\0x", 16) << QString();
    // "mailto:" is 7 bytes, so this line is kHandOverMaxBytes − 1 bytes long and is still kept.
    // The next row, at 7 + kHandOverMaxBytes bytes, is over the bound and dropped.
    QTest::newRow("at the bound") << "mailto:" + QByteArray(velun::kHandOverMaxBytes - 8, 'a')
                                  << "mailto:" + QString(velun::kHandOverMaxBytes - 8, QLatin1Char('a'));
    QTest::newRow("over the bound") << "mailto:" + QByteArray(velun::kHandOverMaxBytes, 'a') << QString();
  }
  void handOverLines() {
    QFETCH(QByteArray, line);
    QFETCH(QString, expected);
    const std::optional<std::optional<QString>> got = velun::parseHandOver(line);
    QCOMPARE(got.has_value(), !expected.isNull());
    if (!got) return;
    QCOMPARE(got->has_value(), !expected.isEmpty());
    if (*got) QCOMPARE(**got, expected);
  }

  // Each row gives the displays, the index of the primary one, the cursor and the wanted window
  // size. The display is picked by hit-testing the cursor against visible rectangles, falling back
  // to the primary, and the window is centred in its visible area.
  void centring_data() {
    QTest::addColumn<QList<DisplayInfo>>("displays");
    QTest::addColumn<int>("primary");  // index into displays
    QTest::addColumn<QPointF>("cursor");
    QTest::addColumn<QSizeF>("window");
    QTest::addColumn<QRectF>("expected");
    const DisplayInfo a = display({0, 0, 1920, 1080}, QRectF(0, 0, 1920, 1040));       // panel at the bottom
    const DisplayInfo b = display({1920, 0, 2560, 1440}, QRectF(1920, 0, 2560, 1400));  // to the right
    const QSizeF w(1440, 880);
    // The visible area is 1920x1040 at the origin, so (1920 − 1440) / 2 = 240 and (1040 − 880) / 2
    // = 80.
    QTest::newRow("cursor on the only display") << QList{a} << 0 << QPointF(100, 100) << w
                                                << QRectF(240, 80, 1440, 880);
    // On b: 1920 + (2560 − 1440) / 2 = 2480 and (1400 − 880) / 2 = 260.
    QTest::newRow("cursor on the second display") << QList{a, b} << 0 << QPointF(2500, 300) << w
                                                  << QRectF(2480, 260, 1440, 880);
    // x = 1920 is outside a, whose range stops short of 1920, and inside b, so rectangles are
    // hit-tested half-open.
    QTest::newRow("shared edge belongs to the right one") << QList{a, b} << 0 << QPointF(1920, 10) << w
                                                          << QRectF(2480, 260, 1440, 880);
    // The cursor lies on neither display, so the primary one, here b at index 1, is used.
    QTest::newRow("cursor outside: primary") << QList{a, b} << 1 << QPointF(-50, 5000) << w
                                             << QRectF(2480, 260, 1440, 880);
    // With no visible area the full 1920x1080 is used from the origin, giving (1080 − 880) / 2 =
    // 100.
    QTest::newRow("no visible area: full size at origin")
        << QList{display({0, 0, 1920, 1080}, std::nullopt)} << 0 << QPointF(1, 1) << w << QRectF(240, 100, 1440, 880);
    // The hit rectangle starts at the visible position: a top panel shifts it down.
    QTest::newRow("above a shifted rectangle: primary")
        << QList{display({0, 0, 1920, 1080}, QRectF(0, 40, 1920, 1040)), b} << 1 << QPointF(10, 10) << w
        << QRectF(2480, 260, 1440, 880);
    // A 1440x880 window does not fit into 1366x728, so it takes the whole visible area.
    QTest::newRow("window larger than the screen: shrunk, at the origin")
        << QList{display({0, 0, 1366, 768}, QRectF(0, 0, 1366, 728))} << 0 << QPointF(5, 5) << w
        << QRectF(0, 0, 1366, 728);
    // Width 1440 fits into 1600, giving 100 + (1600 − 1440) / 2 = 180. Height 880 does not fit
    // into 770, so it becomes 770 from the visible top at 80.
    QTest::newRow("taller only: shrunk in height")
        << QList{display({100, 50, 1600, 800}, QRectF(100, 80, 1600, 770))} << 0 << QPointF(200, 200) << w
        << QRectF(180, 80, 1440, 770);
  }
  void centring() {
    QFETCH(QList<DisplayInfo>, displays);
    QFETCH(int, primary);
    QFETCH(QPointF, cursor);
    QFETCH(QSizeF, window);
    QFETCH(QRectF, expected);
    QCOMPARE(velun::centredBounds(displays, cursor, displays.at(primary), window), expected);
  }

  // The fake window manager records every call as text. The test checks that the set-up asks about
  // each window state in turn and undoes it right after asking, before sizing, placing and showing
  // the window.
  void windowSetUp_data() {
    QTest::addColumn<bool>("fullScreen");
    QTest::addColumn<bool>("maximized");
    QTest::addColumn<bool>("minimized");
    // Holds, in order, the undoing calls expected after each state that is true; takeFirst
    // consumes them as the expected list is built.
    QTest::addColumn<QStringList>("restoring");  // the calls between the questions
    QTest::newRow("normal") << false << false << false << QStringList{};
    QTest::newRow("maximised and minimised") << false << true << true << QStringList{"unmaximize", "restore"};
    QTest::newRow("full screen") << true << false << false << QStringList{"setFullScreen 0"};
  }
  void windowSetUp() {
    QFETCH(bool, fullScreen);
    QFETCH(bool, maximized);
    QFETCH(bool, minimized);
    QFETCH(QStringList, restoring);
    FakeWindowManager wm;
    wm.fullScreen = fullScreen;
    wm.maximized = maximized;
    wm.minimized = minimized;
    FakeScreenInfo screens;
    screens.all = {display({0, 0, 1920, 1080}, QRectF(0, 0, 1920, 1080))};
    screens.primary = screens.all.first();
    screens.cursor = QPointF(10, 10);
    // waitFor drives the coroutine to its end, so all calls are recorded before the comparison.
    QCoro::waitFor(velun::setUpWindow(&wm, &screens));

    // The fixed order is: wait for readiness, hide the title bar, then ask about full screen,
    // maximised and minimised, undoing each one that is set. The size is set and read back before
    // the position is set.
    QStringList expected{"waitUntilReadyToShow", "setTitleBarStyle hidden buttons", "isFullScreen"};
    if (fullScreen) expected << restoring.takeFirst();
    expected << "isMaximized";
    if (maximized) expected << restoring.takeFirst();
    expected << "isMinimized";
    if (minimized) expected << restoring.takeFirst();
    // The visible area is the whole 1920x1080 screen, so the position is (1920 − 1440) / 2 = 240
    // and (1080 − 880) / 2 = 100.
    expected << "setBounds size 1440x880"
             << "size"
             << "setBounds pos 240,100"
             << "setMinimumSize 960x600"
             << "setTitle VELUN MAIL"
             << "show"
             << "focus";
    QCOMPARE(wm.calls, expected);
    QCOMPARE(wm.rect, QRectF(240, 100, 1440, 880));
    // Whatever the fake started with, none of the three states is left set.
    QVERIFY(!wm.maximized && !wm.minimized && !wm.fullScreen);
  }

  // In each row the bounds are the whole visible area. The minimum stays 960x600 unless the area
  // itself is smaller, as in the 800x600 row, where the minimum drops to the area's size.
  void smallScreen_data() {
    QTest::addColumn<QRectF>("visible");
    QTest::addColumn<QRectF>("bounds");
    QTest::addColumn<QSizeF>("minimum");
    QTest::newRow("1366x768 with a panel") << QRectF(0, 0, 1366, 728) << QRectF(0, 0, 1366, 728) << QSizeF(960, 600);
    QTest::newRow("below the minimum") << QRectF(0, 0, 800, 600) << QRectF(0, 0, 800, 600) << QSizeF(800, 600);
    QTest::newRow("offset area") << QRectF(-1024, 24, 1024, 744) << QRectF(-1024, 24, 1024, 744)
                                 << QSizeF(960, 600);
  }
  // The whole window, title bar and buttons included, stays on a screen smaller than it.
  void smallScreen() {
    QFETCH(QRectF, visible);
    QFETCH(QRectF, bounds);
    QFETCH(QSizeF, minimum);
    FakeWindowManager wm;
    FakeScreenInfo screens;
    // The full display is the visible area plus 40 pixels of height, as if a panel took that
    // strip.
    screens.all = {display(QRectF(visible.topLeft(), visible.size() + QSizeF(0, 40)), visible)};
    screens.primary = screens.all.first();
    screens.cursor = visible.center();
    QCoro::waitFor(velun::setUpWindow(&wm, &screens));
    QCOMPARE(wm.rect, bounds);
    QCOMPARE(wm.minimum, minimum);
    // On these screens the size and the position go out in one setBounds call, unlike the two
    // calls of the normal case.
    QVERIFY(wm.calls.contains(QStringLiteral("setBounds size %1x%2 pos %3,%4")
                                  .arg(bounds.width()).arg(bounds.height()).arg(bounds.x()).arg(bounds.y())));
  }

  // A first start with an empty data folder: the root view runs and nothing is written.
  void mainRunsRootViewAndWritesNothing_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("mailto");
    // The "-x" option and the empty argument are passed over on the way to the link, whose
    // capitals are kept.
    QTest::newRow("with mailto") << QStringList{"-x", "", "MAILTO:a@b.org"} << "MAILTO:a@b.org";
    QTest::newRow("without") << QStringList{} << QString();
  }
  void mainRunsRootViewAndWritesNothing() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, mailto);
    // APPDATA must name a folder that starts out empty, so anything found under it later was
    // written by main.
    const QString appData = qEnvironmentVariable("APPDATA");
    QVERIFY(!appData.isEmpty());
    QVERIFY(filesUnder(appData).isEmpty());

    FakeRegistrar registrar;
    auto *wm = registrar.add<FakeWindowManager>();
    auto *screens = registrar.add<FakeScreenInfo>();
    screens->all = {display({0, 0, 1920, 1080}, QRectF(0, 0, 1920, 1080))};
    screens->primary = screens->all.first();
    FakeViewHost view;
    velun::UiBinding::install(&registrar, &view);

    QCoro::waitFor(velun::main(arguments));
    auto *app = qobject_cast<velun::MailApp *>(view.rootView());
    QVERIFY(app);
    QCOMPARE(app->mailto().has_value(), !mailto.isNull());
    if (!mailto.isNull()) QCOMPARE(*app->mailto(), mailto);
    QVERIFY(velun::AccountStore::instance().accounts().isEmpty());
    // ensureInitialized must come before any other window call.
    QCOMPARE(wm->calls.first(), QStringLiteral("ensureInitialized"));
    // Focus can arrive after main's task has finished, so it is polled rather than checked once.
    QTRY_VERIFY(wm->focused);
    QVERIFY(wm->visible);
    QCOMPARE(wm->title, QStringLiteral("VELUN MAIL"));
    QCOMPARE(wm->rect, QRectF(240, 100, 1440, 880));
    QCOMPARE(wm->minimum, QSizeF(960, 600));

    // Events queued during the start-up run here, so a write scheduled for later would show up in
    // the second listing.
    QCoreApplication::processEvents();
    QCOMPARE(filesUnder(appData), QStringList{});
  }

  // Without the window plug-ins the start-up still reaches the root view.
  void mainWithoutPlugins() {
    // The registrar holds no fakes, so there is no window manager or screen service. The root view
    // must still be set and must keep the link.
    FakeRegistrar registrar;
    FakeViewHost view;
    velun::UiBinding::install(&registrar, &view);
    QCoro::waitFor(velun::main({"mailto:x@y.z"}));
    auto *app = qobject_cast<velun::MailApp *>(view.rootView());
    QVERIFY(app);
    QCOMPARE(app->mailto().value_or(QString()), QStringLiteral("mailto:x@y.z"));
  }

  // The entry's start-up tells the host when it cannot bring up the root view.
  void failedStartReachesTheHost_data() {
    QTest::addColumn<bool>("windowFails");
    QTest::newRow("window service fails") << true;
    QTest::newRow("start-up succeeds") << false;
  }
  // start, unlike main in these tests, reports a failed start-up to the host. A window manager
  // that fails to initialise gives one startFailed call and no root view; a working one gives none
  // and a root view.
  void failedStartReachesTheHost() {
    QFETCH(bool, windowFails);
    FakeRegistrar registrar;
    auto *wm = registrar.add<FakeWindowManager>();
    wm->failToInitialize = windowFails;
    FakeViewHost view;
    velun::UiBinding::install(&registrar, &view);
    QCoro::waitFor(velun::start({}));
    QCOMPARE(view.failures, windowFails ? 1 : 0);
    QCOMPARE(view.rootView() != nullptr, !windowFails);
  }

  // A pipe planted in place of a state file holds up nothing, and stays as it is.
  void pipeInPlaceOfAStateFile_data() {
    QTest::addColumn<QString>("name");
    for (const char *name : {"settings.json", "accounts.json", "blocked.json", "scheduled.json"})
      QTest::newRow(name) << QString::fromLatin1(name);
  }
  void pipeInPlaceOfAStateFile() {
    QFETCH(QString, name);
    const QString path = velun::dataDir() + QLatin1Char('/') + name;
    // The data folder is removed and made again empty, so the row's pipe is the only entry in it.
    QVERIFY(testsupport::removeTestDataDir(velun::dataDir()));
    QVERIFY(!QFileInfo::exists(velun::dataDir()));
    QVERIFY(QDir().mkpath(velun::dataDir()));
    // mkfifo returns 0 on success. The pipe has no writer, so a blocking open of it for reading
    // would not return.
    QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    FakeRegistrar registrar;
    FakeViewHost view;
    velun::UiBinding::install(&registrar, &view);
    // The task is kept but not awaited; the root view is polled for up to 10 s instead, so a
    // start-up stuck on the pipe fails by timeout instead of hanging the run.
    QCoro::Task<void> started = velun::start({});
    QTRY_VERIFY_WITH_TIMEOUT(view.rootView(), 10000);
    QCOMPARE(view.failures, 0);
    // A settings flush and an account add are the writes tried after start-up. Whichever state
    // file the row replaced, they must neither block on the pipe nor replace it.
    velun::Settings::instance().update({.compact = true});
    QCoro::waitFor(velun::Settings::instance().flush());
    auto account = std::make_shared<velun::Account>();
    account->id = QStringLiteral("a1");
    QCoro::waitFor(velun::AccountStore::instance().add(account));
    const QFileInfo info(path);
    // The pipe is still there and is not a regular file, so nothing was written over it.
    QVERIFY(info.exists() && !info.isFile());
    // Removed so that the next row begins without it.
    QVERIFY(QFile::remove(path));
  }

  // With an account, the unified inbox opens during the start-up: its cached list is in the hub
  // before the root view's first frame, and the shell does not open it a second time.
  void inboxOpensBeforeTheFirstFrame() {
    // Cleared so that only the two files written below exist.
    QVERIFY(testsupport::removeTestDataDir(velun::dataDir()));
    QVERIFY(QDir().mkpath(velun::dataDir() + QStringLiteral("/cache")));
    auto write = [](const QString &path, const QByteArray &bytes) {
      QFile f(path);
      return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    // Its server refuses at once.
    QVERIFY(write(velun::dataDir() + QStringLiteral("/accounts.json"),
                  R"([{"id":"a","email":"me@example.org","protocol":"imap",)"
                  R"("incoming":{"host":"127.0.0.1","port":1,"security":"none"},)"
                  R"("outgoing":{"host":"127.0.0.1","port":1,"security":"none"}}])"));
    // The cached list holds one message, which the test later reads with the subject "cached". The
    // file's name and fields must be what the hub reads for the unified inbox.
    QVERIFY(write(velun::dataDir() + QStringLiteral("/cache/liste_YWxsX2luYm94Xw.json"),
                  R"([{"a":"a","bp":"INBOX","bn":"INBOX","bs":"/","bf":["inbox"],"u":1,"q":1,"f":[],"z":null,)"
                  R"("fn":null,"fe":null,"s":"cached","d":"2026-01-01T00:00:00.000","ls":false,"at":null,"p":null}])"));
    // The hub is a singleton. It is reset before the counting factory is installed and again at
    // the end, so other tests' hub state stays out.
    velun::MailHub::resetForTesting();
    velun::MailHub &hub = velun::MailHub::instance();
    // Each open connects the refused account once more.
    int clients = 0;
    // Wraps the default factory to count the clients made; each open of the refused account makes
    // one.
    hub.setClientFactory([&clients](QString protocol, platform::mail::MailAccount account,
                                    platform::mail::ClientOptions options) {
      ++clients;
      return velun::MailHub::defaultClientFactory()(std::move(protocol), std::move(account), std::move(options));
    });
    FakeRegistrar registrar;
    FakeViewHost view;
    velun::UiBinding::install(&registrar, &view);
    QCoro::waitFor(velun::main({}));
    // main has returned, but the root view has not been shown, so no first frame has happened. The
    // hub already shows the unified inbox and its cached message.
    QVERIFY(view.rootView() && !view.rootView()->isVisible());
    QCOMPARE(hub.view(), velun::MailView::allInboxes());
    QTRY_COMPARE(hub.msgs().size(), 1);
    QTRY_VERIFY(!hub.loading());
    view.rootView()->show();  // the shell's first frame
    QCoreApplication::processEvents();  // its first-frame action, queued by the show
    QTRY_VERIFY(!hub.loading());
    // One client in all: the open during start-up, and none from the first frame.
    QCOMPARE(clients, 1);
    // The refused connection leaves the cached message in place.
    QCOMPARE(hub.msgs().size(), 1);
    QCOMPARE(hub.msgs().first()->subject(), QStringLiteral("cached"));
    velun::MailHub::resetForTesting();
  }

  void rootViewPaintsThePageColour_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("dark") << true;
    QTest::newRow("light") << false;
  }
  void rootViewPaintsThePageColour() {
    QFETCH(bool, dark);
    // The setting changes before the app is built and before theme() is read, so both follow the
    // row's mode.
    velun::Settings::instance().update({.dark = dark});
    velun::MailApp app(std::nullopt);
    app.resize(200, 100);
    // grab renders the widget without it being shown.
    const QImage frame = app.grab().toImage();
    const QColor page = velun::ui::theme().page;
    // Below the title bar, in the margin around the panes.
    QCOMPARE(frame.pixelColor(3, 60).rgb(), page.rgb());
    QCOMPARE(frame.pixelColor(100, 96).rgb(), page.rgb());
  }
};

QTEST_MAIN(TstStart)
#include "tst_start.moc"
