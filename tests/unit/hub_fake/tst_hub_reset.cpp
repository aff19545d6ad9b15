// The tests' reset deletes a data folder only inside the test's own temporary folder: a test
// binary started by hand, without run-isolated.sh, must not delete the user's mail folder.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "tests/support/test_support.h"
#include "tests/unit/hub_fake/hub_fixture.h"

namespace {

// Set in the copy of this binary that runs the hub tests' reset on its own.
constexpr char kChildEnv[] = "VELUN_RESET_CHILD";

// A data folder holding one file; its path.
QString makeDataDir(const QString &path) {
  if (!QDir().mkpath(path)) qFatal("cannot make %s", qPrintable(path));
  QFile f(path + QStringLiteral("/accounts.json"));
  if (!f.open(QIODevice::WriteOnly) || f.write("[]") != 2) qFatal("cannot write in %s", qPrintable(path));
  return path;
}

bool holdsItsFile(const QString &path) { return QFile::exists(path + QStringLiteral("/accounts.json")); }

}  // namespace

class TstHubReset : public QObject {
  Q_OBJECT

  QString tmp_;                      // this run's folder (VELUN_TEST_TMP)
  std::unique_ptr<QTemporaryDir> outside_;  // stands for the user's own folders

 private Q_SLOTS:
  void initTestCase() {
    tmp_ = qEnvironmentVariable("VELUN_TEST_TMP");
    if (tmp_.isEmpty()) QSKIP("needs the private folders of run-isolated.sh");
    outside_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/velun-outside-XXXXXX"));
    QVERIFY(outside_->isValid());
    QVERIFY(!outside_->path().startsWith(tmp_ + u'/'));
  }

  void removeTestDataDir_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("removed");
    QTest::newRow("inside the test folder") << "inside" << true;
    QTest::newRow("outside") << "outside" << false;
    QTest::newRow("the test folder itself") << "root" << false;
    QTest::newRow("a link inside to a folder outside") << "link" << false;
    QTest::newRow("dot-dot out of the test folder") << "dotdot" << false;
    QTest::newRow("inside, without a test folder set") << "unset" << false;
  }
  void removeTestDataDir() {
    QFETCH(QString, kind);
    QFETCH(bool, removed);
    const QString outsideData = makeDataDir(outside_->path() + QStringLiteral("/VELUN MAIL"));
    const QString insideData = makeDataDir(tmp_ + QStringLiteral("/appdata-") + kind + QStringLiteral("/VELUN MAIL"));
    QString target = insideData, kept = outsideData;
    if (kind == u"outside") {
      target = outsideData;
    } else if (kind == u"root") {
      target = kept = tmp_;
    } else if (kind == u"link") {
      target = tmp_ + QStringLiteral("/link-to-outside");
      QVERIFY(QFile::link(outsideData, target));
    } else if (kind == u"dotdot") {
      target = tmp_ + QStringLiteral("/appdata-dotdot/") + QDir(tmp_ + QStringLiteral("/appdata-dotdot")).relativeFilePath(outsideData);
    } else if (kind == u"unset") {
      kept = insideData;
      qunsetenv("VELUN_TEST_TMP");
    }
    const bool result = testsupport::removeTestDataDir(target);
    qputenv("VELUN_TEST_TMP", tmp_.toLocal8Bit());
    QCOMPARE(result, removed);
    if (removed) QVERIFY(!QFileInfo::exists(insideData));
    QVERIFY(holdsItsFile(outsideData));
    if (kind == u"root" || kind == u"unset") QVERIFY(QFileInfo::exists(kept));
    if (kind == u"unset") QVERIFY(holdsItsFile(insideData));
  }

  // The hub tests' reset, run with APPDATA inside or outside the test folder: outside it stops
  // the binary before anything is deleted or written.
  void hubResetStaysInside_data() {
    QTest::addColumn<bool>("inside");
    QTest::newRow("inside") << true;
    QTest::newRow("outside") << false;
  }
  void hubResetStaysInside() {
    QFETCH(bool, inside);
    const QString appData = inside ? tmp_ + QStringLiteral("/child-appdata") : outside_->path();
    const QString data = makeDataDir(appData + QStringLiteral("/VELUN MAIL"));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("APPDATA"), appData);
    env.insert(QString::fromLatin1(kChildEnv), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(20000));
    const bool clean = child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
    QVERIFY2(clean == inside, child.readAllStandardError().constData());
    QCOMPARE(holdsItsFile(data), !inside);
  }
};

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  if (qEnvironmentVariableIsSet(kChildEnv)) {
    hubfake::resetMailState();
    return 0;
  }
  TstHubReset test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_hub_reset.moc"
