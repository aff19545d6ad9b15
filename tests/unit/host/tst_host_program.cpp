// The built program, run as a child process from a copy in a temporary folder.
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A copy of the program in a fresh folder, with module (if any) as its data/app.so.
QString installCopy(const QString &module, mode_t mode = 0644) {
  const QString dir = testsupport::makeTempDir(QStringLiteral("install"));
  QDir().mkpath(dir + QStringLiteral("/data"));
  QFile::copy(QStringLiteral(VELUN_PROGRAM), dir + QStringLiteral("/velun_mail"));
  QFile::copy(QStringLiteral(VELUN_WEB_VIEW_MODULE), dir + QStringLiteral("/data/web_view.so"));
  if (!module.isEmpty()) {
    const QString target = dir + QStringLiteral("/data/app.so");
    QFile::copy(module, target);
    ::chmod(QFile::encodeName(target).constData(), mode);
  }
  return dir;
}

struct Outcome {
  int exitCode = -1;
  QByteArray out;
  QByteArray err;
};

// Runs through sh so that arguments may hold bytes that are not UTF-8.
Outcome run(const QString &program, const QString &argsShell, const QString &workDir = QString(),
            const QProcessEnvironment &extra = {}, const QStringList &unset = {}) {
  QProcess p;
  p.setProgram(QStringLiteral("/bin/sh"));
  p.setArguments({QStringLiteral("-c"), QStringLiteral("exec \"$0\" ") + argsShell, program});
  if (!workDir.isEmpty()) p.setWorkingDirectory(workDir);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  for (const QString &name : unset) env.remove(name);
  env.insert(extra);
  p.setProcessEnvironment(env);
  p.start();
  Outcome o;
  if (!p.waitForFinished(30000)) {
    p.kill();
    p.waitForFinished();
    return o;
  }
  o.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  o.out = p.readAllStandardOutput();
  o.err = p.readAllStandardError();
  return o;
}

QStringList jsonLine(const QByteArray &out, const QByteArray &tag) {
  for (const QByteArray &line : out.split('\n')) {
    if (line.startsWith(tag + ' ')) {
      QStringList list;
      for (const auto &v : QJsonDocument::fromJson(line.mid(tag.size() + 1)).array()) list << v.toString();
      return list;
    }
  }
  return {QStringLiteral("<no line>")};
}

}  // namespace

class TstHostProgram : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Qt is given no argument; the module gets all of them, empty and invalid ones in place.
  void runsTheModuleAndEndsWithZero() {
    const QString dir = installCopy(QStringLiteral(HOST_TEST_MODULE));
    const Outcome o = run(dir + QStringLiteral("/velun_mail"),
                          QStringLiteral("-style fusion '' \"$(printf 'x\\377')\" MAILTO:a@b.c "
                                         "-platformpluginpath /nowhere --close-when-shown"));
    QCOMPARE(o.exitCode, 0);
    QCOMPARE(jsonLine(o.out, "ARGS"), (QStringList{"-style", "fusion", "", "", "MAILTO:a@b.c", "-platformpluginpath",
                                                   "/nowhere", "--close-when-shown"}));
    // The web engine is not loaded for a window without a page.
    QVERIFY(o.out.contains("WEBENGINE absent"));
    QCOMPARE(jsonLine(o.out, "PLUGINS"),
             (QStringList{"file_drop", "file_dialogs", "secure_storage", "screen_info", "url_opener", "web_view",
                          "window_manager"}));
  }

  void failsWithOneAndNoWindow_data() {
    QTest::addColumn<QString>("module");
    QTest::addColumn<int>("mode");
    QTest::newRow("garbage app.so") << QStringLiteral(VELUN_TEST_FIXTURES_DIR "/../run-isolated.sh") << 0644;
    QTest::newRow("no app.so") << QString() << 0644;
    QTest::newRow("no entry") << QStringLiteral(HOST_NOENTRY_MODULE) << 0644;
    QTest::newRow("world-writable app.so") << QStringLiteral(HOST_TEST_MODULE) << 0666;
  }
  void failsWithOneAndNoWindow() {
    QFETCH(QString, module);
    QFETCH(int, mode);
    const QString dir = installCopy(module, mode_t(mode));
    const Outcome o = run(dir + QStringLiteral("/velun_mail"), QStringLiteral("--close-when-shown"));
    QCOMPARE(o.exitCode, 1);
    QVERIFY2(o.err.contains("Failed to create view controller.\n"), o.err.constData());
    QVERIFY(!o.out.contains("ARGS"));  // the module never ran
  }

  // The module ran but its start-up failed: the program does not linger without a window.
  void failedStartEndsWithOne() {
    const QString dir = installCopy(QStringLiteral(HOST_TEST_MODULE));
    const Outcome o = run(dir + QStringLiteral("/velun_mail"), QStringLiteral("--fail-start"));
    QCOMPARE(o.exitCode, 1);
    QVERIFY2(o.err.contains("Failed to create view controller.\n"), o.err.constData());
    QVERIFY(o.out.contains("ARGS"));
  }

  // The web engine is loaded with the first web view. It refuses to start as root with its
  // sandbox: as root the program turns it off itself and says so.
  void webViewRunsAsRoot() {
    if (::geteuid() != 0) QSKIP("needs root");
    const QString dir = installCopy(QStringLiteral(HOST_TEST_MODULE));
    QProcessEnvironment extra;
    // The web engine's own code trips the sanitizers' leak and new/delete checks.
    extra.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("new_delete_type_mismatch=0:detect_leaks=0"));
    const Outcome o = run(dir + QStringLiteral("/velun_mail"), QStringLiteral("--load-page"), QString(), extra,
                          {QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS")});
    QVERIFY2(o.out.contains("PAGE ok"), o.err.constData());
    QCOMPARE(o.exitCode, 0);
    QCOMPARE(o.err.count("running as root"), 1);
  }

  // A valid module in the current folder is not the program's.
  void currentFolderModuleIgnored() {
    const QString dir = installCopy(QString());
    const QString cwd = installCopy(QStringLiteral(HOST_TEST_MODULE));
    const Outcome o = run(dir + QStringLiteral("/velun_mail"), QStringLiteral("--close-when-shown"), cwd);
    QCOMPARE(o.exitCode, 1);
    QVERIFY(!o.out.contains("ARGS"));
  }
};

QTEST_GUILESS_MAIN(TstHostProgram)
#include "tst_host_program.moc"
