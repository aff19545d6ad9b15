// The built app module in the host window: it turns the window into the frameless
// 1440 x 880 "VELUN MAIL" window centred on the screen under the cursor, and writes nothing.
#include "host/entry.h"
#include "host/host_window.h"
#include "tests/support/test_support.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QScreen>
#include <QTest>
#include <sys/stat.h>

namespace {

// Three screens side by side and below; no fake frame margins, so geometry is the frame.
constexpr char kScreens[] = R"({
  "windowFrameMargins": false,
  "screens": [
    {"name": "A", "x": 0, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "dpr": 1},
    {"name": "B", "x": 1920, "y": 0, "width": 2560, "height": 1440, "logicalDpi": 96, "dpr": 1},
    {"name": "C", "x": 0, "y": 1080, "width": 1366, "height": 768, "logicalDpi": 96, "dpr": 1}
  ]
})";

// What is under dir, but for the data folder itself and the lock the running program holds in it.
QStringList entriesUnder(const QString &dir) {
  const QString data = dir + QStringLiteral("/VELUN MAIL");
  QStringList found;
  QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (path != data && path != data + QStringLiteral("/instance.lock")) found << path;
  }
  return found;
}

}  // namespace

class TstStartWindow : public QObject {
  Q_OBJECT

  QString program_;

 private Q_SLOTS:
  void initTestCase() {
    QCOMPARE(QGuiApplication::screens().size(), 3);
    QApplication::setQuitOnLastWindowClosed(false);
    program_ = testsupport::makeTempDir(QStringLiteral("program"));
    QVERIFY(QDir().mkpath(program_ + QStringLiteral("/data")));
    const QString module = program_ + QStringLiteral("/data/app.so");
    QVERIFY(QFile::copy(QStringLiteral(VELUN_APP_MODULE), module));
    QCOMPARE(::chmod(QFile::encodeName(module).constData(), 0644), 0);
  }

  void centredUnderTheCursor_data() {
    QTest::addColumn<QPoint>("cursor");
    QTest::addColumn<QRect>("expected");
    QTest::addColumn<QSize>("minimum");
    QTest::newRow("first screen") << QPoint(100, 100) << QRect(240, 100, 1440, 880) << QSize(960, 600);
    QTest::newRow("second screen") << QPoint(2500, 300) << QRect(2480, 280, 1440, 880) << QSize(960, 600);
    QTest::newRow("screen smaller than the window") << QPoint(50, 1200) << QRect(0, 1080, 1366, 768)
                                                    << QSize(960, 600);
  }
  void centredUnderTheCursor() {
    QFETCH(QPoint, cursor);
    QFETCH(QRect, expected);
    QFETCH(QSize, minimum);
    QCursor::setPos(cursor);
    QCOMPARE(QCursor::pos(), cursor);

    host::HostWindow window(host::MakeEngineProject(host::kDataFolder, {"MAILTO:a@example.org"}), program_);
    QVERIFY(window.CreateNativeWindow(QStringLiteral("velun_mail"), {10, 10}, {1280, 720}));
    QWidget *top = window.GetHandle();
    QVERIFY(!top->isVisible());
    QCOMPARE(top->windowTitle(), QStringLiteral("velun_mail"));

    QTRY_VERIFY(top->isVisible());
    QTRY_COMPARE(top->windowTitle(), QStringLiteral("VELUN MAIL"));
    QTRY_COMPARE(top->geometry(), expected);
    QVERIFY(top->windowFlags().testFlag(Qt::FramelessWindowHint));
    QCOMPARE(top->minimumSize(), minimum);
    QCOMPARE(top->windowState(), Qt::WindowNoState);

    auto *view = window.viewController()->view();
    QWidget *root = view->rootView();
    QVERIFY(root);
    QCOMPARE(root->metaObject()->className(), "velun::MailApp");
    QCOMPARE(view->geometry(), top->rect());
    QCOMPARE(root->geometry(), view->rect());
    // The app may show the window itself before the engine's first frame: either comes first.
    QTRY_VERIFY(view->framesRendered() >= 1);
    // Nothing on screen needs the web engine yet: neither it nor its library is loaded.
    QFile maps(QStringLiteral("/proc/self/maps"));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    QVERIFY(!maps.readAll().contains("libQt6WebEngineCore"));
  }

  void startUpWritesNothing() {
    QCoreApplication::processEvents();
    const QString appData = qEnvironmentVariable("APPDATA");
    QVERIFY(!appData.isEmpty());
    QCOMPARE(entriesUnder(appData), QStringList{});
  }
};

int main(int argc, char **argv) {
  // The offscreen platform reads its screens from a file named in the platform string.
  const QString config = testsupport::testTmpDir() + QStringLiteral("/screens.json");
  QFile file(config);
  if (!file.open(QIODevice::WriteOnly) || file.write(kScreens) < 0) return 2;
  file.close();
  qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config));
  host::PrepareProcess();
  QApplication app(argc, argv);
  TstStartWindow test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_start_window.moc"
