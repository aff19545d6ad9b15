// One program per data folder, with the real program: a start on a folder that a running program
// holds hands its mailto: link over and ends with 0; a lock left by a killed run, or naming a
// living program of another folder, blocks nothing; two folders run side by side.
#include "host/entry.h"
#include "host/host_window.h"
#include "tests/support/test_support.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QTest>
#include <memory>

namespace {

constexpr char kLock[] = "/VELUN MAIL/instance.lock";

QString programDir() { return QFileInfo(QStringLiteral(VELUN_PROGRAM)).absolutePath(); }

// One account whose server refuses at once: the shell opens the inbox view, so a link's
// composer opens without the welcome dialog.
void writeAccount(const QString &appData) {
  QVERIFY(QDir().mkpath(appData + QStringLiteral("/VELUN MAIL")));
  QFile f(appData + QStringLiteral("/VELUN MAIL/accounts.json"));
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(R"([{"id":"a1","email":"me@example.org","name":"Me","label":"","protocol":"imap",)"
          R"("incoming":{"host":"127.0.0.1","port":1,"security":"none"},)"
          R"("outgoing":{"host":"127.0.0.1","port":1,"security":"none"},"login":"me@example.org"}])");
}

// The real program on its own data folder; its start-up steps go to a trace file.
struct Program {
  explicit Program(const QString &appData, QStringList arguments = {})
      : trace(testsupport::makeTempDir(QStringLiteral("trace")) + QStringLiteral("/trace")) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("APPDATA"), appData);
    env.insert(QStringLiteral("VELUN_START_TRACE"), trace);
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(QStringLiteral(VELUN_PROGRAM), arguments);
    process.waitForStarted();
  }
  ~Program() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished();
    }
  }
  bool marked(const char *step) const {
    QFile f(trace);
    return f.open(QIODevice::ReadOnly) && f.readAll().contains(QByteArray(" ") + step + '\n');
  }
  bool running() const { return process.state() != QProcess::NotRunning; }

  QString trace;
  QProcess process;
};

}  // namespace

class TstOneProgram : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

  // The running program is the app module in this process's host window; the second start is
  // the program itself.
  void linkHandedToTheRunningProgram() {
    const QString appData = qEnvironmentVariable("APPDATA");
    writeAccount(appData);
    host::HostWindow window(host::MakeEngineProject(host::kDataFolder, {}), programDir());
    QVERIFY(window.CreateNativeWindow(QStringLiteral("velun_mail"), {10, 10}, {1280, 720}));
    QWidget *top = window.GetHandle();
    QTRY_VERIFY_WITH_TIMEOUT(top->isVisible() && top->windowTitle() == QStringLiteral("VELUN MAIL"), 20000);
    QWidget *root = window.viewController()->view()->rootView();
    QVERIFY(root);
    // Another window has the focus, and ours is minimised. The start-up's own focus request may
    // come after the window is shown: the other window takes the focus until it keeps it.
    QWidget other;
    other.show();
    auto otherKeepsFocus = [&other] {
      other.activateWindow();
      QCoreApplication::processEvents();
      return QApplication::activeWindow() == &other;
    };
    QTRY_VERIFY_WITH_TIMEOUT(otherKeepsFocus(), 20000);
    top->showMinimized();
    QTRY_VERIFY_WITH_TIMEOUT(top->isMinimized(), 20000);
    QCOMPARE(QApplication::activeWindow(), &other);

    QProcess second;
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    second.start(QStringLiteral(VELUN_PROGRAM),
                 {QStringLiteral("--x"), QStringLiteral("MAILTO:bob@example.org?subject=Lunch%20today&cc=carol@example.org")});
    QVERIFY(second.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 30000);
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);

    QTRY_VERIFY_WITH_TIMEOUT(root->findChild<QLineEdit *>(QStringLiteral("composerTo")), 20000);
    QCOMPARE(root->findChild<QLineEdit *>(QStringLiteral("composerTo"))->text(), QStringLiteral("bob@example.org"));
    QCOMPARE(root->findChild<QLineEdit *>(QStringLiteral("composerSubject"))->text(), QStringLiteral("Lunch today"));
    QCOMPARE(root->findChild<QLineEdit *>(QStringLiteral("composerCc"))->text(), QStringLiteral("carol@example.org"));
    QTRY_VERIFY_WITH_TIMEOUT(!top->isMinimized(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), top, 20000);
  }

  void startBesideOrAfter_data() {
    QTest::addColumn<QString>("before");
    QTest::newRow("after a run that was killed") << QStringLiteral("killed");
    QTest::newRow("beside a program on another folder") << QStringLiteral("other folder");
    QTest::newRow("lock naming a living program of another folder") << QStringLiteral("reused id");
  }
  void startBesideOrAfter() {
    QFETCH(QString, before);
    const QString folder = testsupport::makeTempDir(QStringLiteral("appdata"));
    const QString otherFolder = testsupport::makeTempDir(QStringLiteral("appdata"));
    auto first = std::make_unique<Program>(before == QLatin1String("killed") ? folder : otherFolder);
    QTRY_VERIFY_WITH_TIMEOUT(first->marked("window-shown"), 30000);
    if (before == QLatin1String("killed")) {
      first->process.kill();
      QVERIFY(first->process.waitForFinished());
      QVERIFY(QFile::exists(folder + QLatin1String(kLock)));
    } else if (before == QLatin1String("reused id")) {
      // As when the process id of a run that died went to a program on another folder.
      QVERIFY(QDir().mkpath(folder + QStringLiteral("/VELUN MAIL")));
      QVERIFY(QFile::copy(otherFolder + QLatin1String(kLock), folder + QLatin1String(kLock)));
    }
    Program next(folder);
    QTRY_VERIFY_WITH_TIMEOUT(next.marked("window-shown") || !next.running(), 30000);
    QVERIFY(next.running());
    QVERIFY(next.marked("window-shown"));
    if (before != QLatin1String("killed")) QVERIFY(first->running());
  }

  // Both programs are the real one: the second shows no window and ends with 0, the first runs on.
  void secondStartEndsWithZero() {
    const QString folder = testsupport::makeTempDir(QStringLiteral("appdata"));
    Program first(folder);
    QTRY_VERIFY_WITH_TIMEOUT(first.marked("window-shown"), 30000);
    Program second(folder, {QStringLiteral("mailto:bob@example.org")});
    QTRY_VERIFY_WITH_TIMEOUT(!second.running(), 30000);
    QCOMPARE(second.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process.exitCode(), 0);
    QVERIFY(!second.marked("window-shown"));
    QVERIFY(!second.marked("state-loaded"));
    QVERIFY(first.running());
  }
};

QTEST_MAIN(TstOneProgram)
#include "tst_one_program.moc"
