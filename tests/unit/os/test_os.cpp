// Whole-file writes, the data-folder rule, the private temporary folder, child processes.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QCoro/QCoroTask>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/os/files.h"
#include "platform/os/paths.h"
#include "platform/os/process.h"
#include "tests/support/small_disk.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

// Returns the permission and special bits (mask 07777) of the path itself. lstat is used, so a
// symbolic link reports its own mode and not its target's. A path that cannot be examined gives
// -1, which matches no expected mode, so a missing path fails the comparison instead of passing by
// chance.
int modeOf(const QString &path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  // Records whether the variable was set, and its value, so the destructor can tell unset from
  // set-but-empty. Only the name pointer is kept, so it must outlive the guard; string literals
  // do.
  explicit EnvGuard(const char *name) : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {}
  // Puts the old value back if there was one, and otherwise unsets the variable, so a value the
  // test created does not leak into later cases as an empty string.
  ~EnvGuard() {
    if (had_) qputenv(name_, old_);
    else qunsetenv(name_);
  }

 private:
  const char *name_;
  bool had_;
  QByteArray old_;
};

}  // namespace

// Each private slot is one QtTest case. A slot ending in _data supplies the rows for the slot of
// the same name without that suffix, and QFETCH reads them by column name.
class TestOs : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // With umask 022, files created with default modes would get 0644 and folders 0755. Expecting
  // 0600 and 0700 shows that writeFileWhole sets the modes itself and creates both missing folder
  // levels.
  void writeCreatesPrivateFoldersAndFile() {
    const QString base = testsupport::makeTempDir(QStringLiteral("os"));
    const QString path = base + QStringLiteral("/a/b/file.json");
    ::umask(022);
    QVERIFY(QCoro::waitFor(platform::os::writeFileWhole(path, "hello")));
    QCOMPARE(testsupport::readFile(path), QByteArray("hello"));
    QCOMPARE(modeOf(path), 0600);
    QCOMPARE(modeOf(base + QStringLiteral("/a")), 0700);
    QCOMPARE(modeOf(base + QStringLiteral("/a/b")), 0700);
  }

  // The file is left at 0604 (owner read/write, others read) before the rewrite. The expected 0600
  // afterwards shows that a looser mode on an existing file is not carried over.
  void rewriteMakesAnOpenFilePrivate() {
    const QString path = testsupport::makeTempDir(QStringLiteral("os")) + QStringLiteral("/open.txt");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("old");
    f.close();
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    QVERIFY(QCoro::waitFor(platform::os::writeFileWhole(path, "new")));
    QCOMPARE(testsupport::readFile(path), QByteArray("new"));
    QCOMPARE(modeOf(path), 0600);
  }

  // Writes issued back to back, the big ones first: the one issued last is what stays.
  void quickWritesEndWithTheLatest() {
    // All forty writes of one path are started before any is awaited. Write i holds (40 - i) *
    // 20000 copies of one letter followed by its index, so the first is the largest (800000 bytes
    // plus "0") and the last the smallest (20000 bytes plus "39").
    const QString path = testsupport::makeTempDir(QStringLiteral("os")) + QStringLiteral("/many.txt");
    std::vector<QCoro::Task<bool>> writes;
    for (int i = 0; i < 40; ++i)
      writes.push_back(platform::os::writeFileWhole(path, QByteArray((40 - i) * 20000, char('a' + i % 26)) +
                                                              QByteArray::number(i)));
    // The read is issued after every write has been started but before any has been awaited.
    auto read = platform::os::readFileWhole(path);
    // waitFor runs an event loop until each task ends. Every write, including those overtaken by
    // later ones, must report success.
    for (auto &w : writes) QVERIFY(QCoro::waitFor(std::move(w)));
    // 39 % 26 is 13, so the last write holds 20000 'n' bytes followed by "39", 20002 bytes in all.
    const QByteArray last = QByteArray(20000, char('a' + 39 % 26)) + "39";
    // A read issued after the writes sees all of them.
    const auto seen = QCoro::waitFor(std::move(read));
    QVERIFY(seen.has_value());
    // Comparing sizes catches a read that saw any earlier, larger write.
    QCOMPARE(seen->size(), last.size());
    QCOMPARE(testsupport::readFile(path), last);
    QCoro::waitFor(platform::os::waitForWrites(path));
  }

  // The program closing right after many writes of one file: the last still lands.
  void writesIssuedAsTheProgramClosesLand() {
    // The test reruns its own executable as a child with VELUN_WRITE_AND_QUIT set. main then
    // starts 31 writes of this path and returns without awaiting any of them.
    const QString path = testsupport::makeTempDir(QStringLiteral("os")) + QStringLiteral("/closing.txt");
    // Both guards restore the variables when the case ends, so later cases see the environment
    // unchanged.
    EnvGuard quit("VELUN_WRITE_AND_QUIT"), asan("ASAN_OPTIONS");
    qputenv("VELUN_WRITE_AND_QUIT", QFile::encodeName(path));
    // The writes' coroutines are left waiting by design: the leak check would fail the child.
    qputenv("ASAN_OPTIONS", qgetenv("ASAN_OPTIONS") + ":detect_leaks=0");
    // The child gets a 30-second bound. The fourth argument caps the captured output, as
    // processOutputIsBounded shows with 1000.
    const auto r = QCoro::waitFor(platform::os::runProcess(QCoreApplication::applicationFilePath(), {}, 30s, 4096));
    // On failure, the message shows the exit code, the crash flag and the first 1500 bytes of the
    // child's error output.
    QVERIFY2(r.ok(), qPrintable(QStringLiteral("exit %1, crashed %2: ").arg(r.exitCode).arg(r.crashed) +
                                QString::fromLocal8Bit(r.err.left(1500))));
    // "last" is the 31st and final write started in main. None of the 30 one-MiB writes before it
    // may end up as the content.
    QCOMPARE(testsupport::readFile(path), QByteArray("last"));
  }

  // A regular file "plain" is created and then used as a folder. The write beneath it must fail
  // rather than replace the file, and reading a missing path yields an empty optional.
  void writeFailsWhenTheFolderCannotExist() {
    const QString base = testsupport::makeTempDir(QStringLiteral("os"));
    QVERIFY(QCoro::waitFor(platform::os::writeFileWhole(base + QStringLiteral("/plain"), "x")));
    QVERIFY(!QCoro::waitFor(platform::os::writeFileWhole(base + QStringLiteral("/plain/child.txt"), "y")));
    QVERIFY(!QCoro::waitFor(platform::os::readFileWhole(base + QStringLiteral("/missing"))).has_value());
  }

  // The third and fourth arguments are an aside path and the content to keep there. On the first
  // call the aside does not exist yet, so it receives "original1" and path receives "new1".
  void asideCopyComesFirstAndNeverOverwrites() {
    const QString base = testsupport::makeTempDir(QStringLiteral("os"));
    const QString path = base + QStringLiteral("/data.json");
    const QString aside = path + QStringLiteral(".bak");
    QVERIFY(QCoro::waitFor(platform::os::writeFileWhole(path, "new1", aside, "original1")));
    QCOMPARE(testsupport::readFile(aside), QByteArray("original1"));
    QCOMPARE(testsupport::readFile(path), QByteArray("new1"));
    QCOMPARE(modeOf(aside), 0600);
    // Same aside path again: the existing aside keeps "original1". The new original goes to
    // exactly one extra file whose name continues after "data.json.bak.", and the pattern below
    // finds it.
    QVERIFY(QCoro::waitFor(platform::os::writeFileWhole(path, "new2", aside, "original2")));
    QCOMPARE(testsupport::readFile(aside), QByteArray("original1"));
    const QStringList names = QDir(base).entryList({QStringLiteral("data.json.bak.*")}, QDir::Files);
    QCOMPARE(names.size(), 1);
    QCOMPARE(testsupport::readFile(base + QLatin1Char('/') + names[0]), QByteArray("original2"));
    // When the copy cannot be made, the file itself is left alone.
    const QString fileAsDir = base + QStringLiteral("/afile");
    // "afile" is a regular file, so no aside path under it can be created. The write then fails
    // and path keeps "new2", showing that the copy is made before the file is touched.
    QVERIFY(QCoro::waitFor(platform::os::writeFileWhole(fileAsDir, "f")));
    QVERIFY(!QCoro::waitFor(platform::os::writeFileWhole(path, "new4", fileAsDir + QStringLiteral("/bak"), "z")));
    QCOMPARE(testsupport::readFile(path), QByteArray("new2"));
  }

  // On a full disk a write fails and the file before it stays as it was. A small write is
  // taken into a buffer and refused only as it reaches the disk; a large one is refused at once.
  void fullDiskKeepsTheOldFile_data() {
    // An empty value means no file is written before the disk is filled.
    QTest::addColumn<QByteArray>("before");  // empty: no file yet
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("aside");
    const QByteArray settings = R"({"lang":"fr","dark":true})";
    QTest::newRow("small, over a file") << settings << 300 << false;
    QTest::newRow("small, no file yet") << QByteArray() << 300 << false;
    // 200 KiB is more than the whole 64 KiB disk, which covers the large write that is refused at
    // once.
    QTest::newRow("larger than the disk") << settings << 200 * 1024 << false;
    QTest::newRow("with a copy kept aside") << settings << 300 << true;
  }
  void fullDiskKeepsTheOldFile() {
    // SmallDisk needs the private mount namespace that main enters. Without it the case is
    // skipped, not failed.
    if (!testsupport::privateMounts()) QSKIP("a private tmpfs needs root");
    QFETCH(QByteArray, before);
    QFETCH(int, size);
    QFETCH(bool, aside);
    const QString root = testsupport::makeTempDir(QStringLiteral("full"));
    // The disk holds 64 * 1024 bytes, so 64 KiB.
    testsupport::SmallDisk disk(root, 64 * 1024);
    QVERIFY(disk.mounted());
    const QString dir = root + QStringLiteral("/VELUN MAIL");
    const QString path = dir + QStringLiteral("/settings.json");
    QVERIFY(platform::os::makePrivateDirs(dir));
    if (!before.isEmpty()) QVERIFY(QCoro::waitFor(platform::os::writeFileWhole(path, before)));
    // The disk is filled only after the optional first write, so the old file is already stored
    // and only the new write meets a full disk.
    QVERIFY(disk.fill());

    const QByteArray data(size, 'n');
    // The aside row asks for a copy holding `before` at path + ".bak". Both forms must fail.
    const bool written = aside ? QCoro::waitFor(platform::os::writeFileWhole(path, data, path + ".bak", before))
                               : QCoro::waitFor(platform::os::writeFileWhole(path, data));
    QVERIFY(!written);
    // The file exists exactly when it existed before the fill, and its bytes are then unchanged.
    QCOMPARE(QFileInfo::exists(path), !before.isEmpty());
    if (!before.isEmpty()) QCOMPARE(testsupport::readFile(path), before);
    // No temporary file is left to hold the space.
    const QStringList left = QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System);
    QCOMPARE(left, before.isEmpty() ? QStringList() : QStringList{QStringLiteral("settings.json")});

    // Once space is freed, a write succeeds, so the failed write leaves nothing that blocks later
    // writes to the same path.
    disk.makeRoom();
    QVERIFY(QCoro::waitFor(platform::os::writeFileWhole(path, "fresh")));
    QCOMPARE(testsupport::readFile(path), QByteArray("fresh"));
  }

  // A pipe, a folder or an oversized file where a state file should be: not read (without
  // waiting for a writer on the pipe) and not replaced.
  void unreadableFilesAreNeitherReadNorReplaced_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("named pipe") << "fifo";
    QTest::newRow("folder") << "dir";
    QTest::newRow("larger than the limit") << "large";
  }
  void unreadableFilesAreNeitherReadNorReplaced() {
    QFETCH(QString, kind);
    const QString path = testsupport::makeTempDir(QStringLiteral("os")) + QStringLiteral("/state.json");
    // One byte over kDataFileMaxBytes.
    const QByteArray large(platform::os::kDataFileMaxBytes + 1, ' ');
    // Only one of the three set-up lines applies per row. Nobody opens the pipe's write end, so a
    // read that blocked on opening it would hang the test.
    if (kind == QLatin1String("fifo")) QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    if (kind == QLatin1String("dir")) QVERIFY(QDir().mkpath(path));
    // kNoSizeLimit lets the synchronous write create a file larger than the default limit.
    if (kind == QLatin1String("large")) QVERIFY(platform::os::writeFileWholeNow(path, large, platform::os::kNoSizeLimit));
    // All four calls must refuse: the default read, the plain write, the write with an aside copy,
    // and the synchronous write.
    QVERIFY(!QCoro::waitFor(platform::os::readFileWhole(path)).has_value());
    QVERIFY(!QCoro::waitFor(platform::os::writeFileWhole(path, "[]")));
    QVERIFY(!QCoro::waitFor(platform::os::writeFileWhole(path, "[]", path + QStringLiteral(".bak"), "old")));
    QVERIFY(!platform::os::writeFileWholeNow(path, "[]"));
    const QFileInfo info(path);
    // Only the large row leaves a regular file. The pipe and the folder are still not regular
    // files, so none of the writes replaced them.
    QCOMPARE(info.isFile(), kind == QLatin1String("large"));
    if (kind == QLatin1String("large")) {
      QCOMPARE(info.size(), large.size());
      // A larger limit, as for pictures, reads it.
      QCOMPARE(QCoro::waitFor(platform::os::readFileWhole(path, platform::os::kNoSizeLimit))->size(), large.size());
    }
  }

  // This checks the boundary of the limit. kDataFileMaxBytes + 1 bytes is refused and "old" stays,
  // while exactly kDataFileMaxBytes is accepted, so the limit is inclusive.
  void dataLargerThanTheLimitIsNotWritten() {
    const QString path = testsupport::makeTempDir(QStringLiteral("os")) + QStringLiteral("/state.json");
    QVERIFY(QCoro::waitFor(platform::os::writeFileWhole(path, "old")));
    QVERIFY(!QCoro::waitFor(platform::os::writeFileWhole(path, QByteArray(platform::os::kDataFileMaxBytes + 1, 'x'))));
    QCOMPARE(testsupport::readFile(path), QByteArray("old"));
    QVERIFY(QCoro::waitFor(platform::os::writeFileWhole(path, QByteArray(platform::os::kDataFileMaxBytes, 'x'))));
  }

  // Group and other bits are cleared and the owner's bits kept. For example 0755 becomes 0700 and
  // 0550 becomes 0500.
  void looseFolderIsTightened_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("expected");
    QTest::newRow("0755") << 0755 << 0700;
    QTest::newRow("0777") << 0777 << 0700;
    QTest::newRow("0711") << 0711 << 0700;
    QTest::newRow("0700 stays") << 0700 << 0700;
    QTest::newRow("0500 keeps the owner's bits") << 0550 << 0500;
  }
  void looseFolderIsTightened() {
    QFETCH(int, mode);
    QFETCH(int, expected);
    const QString dir = testsupport::makeTempDir(QStringLiteral("os")) + QStringLiteral("/data");
    QVERIFY(QDir().mkpath(dir));
    QCOMPARE(::chmod(QFile::encodeName(dir).constData(), mode_t(mode)), 0);
    QVERIFY(platform::os::tightenPrivateDir(dir));
    QCOMPARE(modeOf(dir), expected);
    // Tightening a folder that does not exist reports failure.
    QVERIFY(!platform::os::tightenPrivateDir(dir + QStringLiteral("/missing")));
  }

  // Precedence: APPDATA when set, otherwise an absolute XDG_DATA_HOME, otherwise
  // HOME/.local/share. A relative XDG_DATA_HOME counts as unset, and the application name is
  // appended as given, space included.
  void dataFolderRule_data() {
    QTest::addColumn<QString>("appData");
    QTest::addColumn<QString>("xdgData");
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("expected");
    QTest::newRow("APPDATA wins") << "/x/appdata" << "/x/xdg" << "/x/home" << "/x/appdata/App Name";
    QTest::newRow("XDG_DATA_HOME next") << "" << "/x/xdg" << "/x/home" << "/x/xdg/App Name";
    QTest::newRow("home default") << "" << "" << "/x/home" << "/x/home/.local/share/App Name";
    QTest::newRow("relative XDG ignored") << "" << "rel/xdg" << "/x/home" << "/x/home/.local/share/App Name";
  }
  void dataFolderRule() {
    QFETCH(QString, appData);
    QFETCH(QString, xdgData);
    QFETCH(QString, home);
    QFETCH(QString, expected);
    // An empty column means the variable is unset, not set to an empty string. The guards restore
    // all three afterwards.
    EnvGuard g1("APPDATA"), g2("XDG_DATA_HOME"), g3("HOME");
    auto set = [](const char *name, const QString &v) {
      if (v.isEmpty()) qunsetenv(name);
      else qputenv(name, v.toUtf8());
    };
    set("APPDATA", appData);
    set("XDG_DATA_HOME", xdgData);
    set("HOME", home);
    QCOMPARE(platform::os::dataFolder(QStringLiteral("App Name")), expected);
  }

  void privateTempDirIsOursAndClosed() {
    EnvGuard g("TMPDIR");
    // TMPDIR points to a fresh folder, so the private folder must be created inside it.
    const QString tmp = testsupport::makeTempDir(QStringLiteral("tmpdir"));
    qputenv("TMPDIR", tmp.toUtf8());
    const QString dir = platform::os::privateTempDir();
    QVERIFY(!dir.isEmpty());
    QVERIFY(dir.startsWith(tmp));
    QCOMPARE(modeOf(dir), 0700);
    // Opened up by someone: closed again.
    QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0777) == 0);
    // A second call returns the same path and sets the loosened mode back to 0700.
    QCOMPARE(platform::os::privateTempDir(), dir);
    QCOMPARE(modeOf(dir), 0700);
  }

  void privateTempDirRefusesALink() {
    EnvGuard g("TMPDIR");
    const QString tmp = testsupport::makeTempDir(QStringLiteral("tmpdir"));
    qputenv("TMPDIR", tmp.toUtf8());
    const QString target = testsupport::makeTempDir(QStringLiteral("elsewhere"));
    // Before the first call, a symbolic link to another folder is put at the name the test expects
    // the function to use, "velun-" plus the effective user id. The function must then return an
    // empty string rather than use that folder.
    const QString planted = tmp + QStringLiteral("/velun-") + QString::number(::geteuid());
    QVERIFY(QFile::link(target, planted));
    QCOMPARE(platform::os::privateTempDir(), QString());
  }

  // Precedence is LC_ALL, then LC_MESSAGES, then LANG. The result drops the codeset after '.' and
  // the modifier after '@', so "de_DE@euro" gives "de_DE" and "C.UTF-8" gives "C".
  void localeNameFollowsPosixPrecedence_data() {
    QTest::addColumn<QString>("lcAll");
    QTest::addColumn<QString>("lcMessages");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("expected");
    QTest::newRow("LANG only") << "" << "" << "fr_FR.UTF-8" << "fr_FR";
    QTest::newRow("LC_MESSAGES over LANG") << "" << "fr_CA.UTF-8" << "en_US.UTF-8" << "fr_CA";
    QTest::newRow("LC_ALL over all") << "de_DE@euro" << "fr_CA" << "fr_FR" << "de_DE";
    QTest::newRow("C locale") << "" << "" << "C.UTF-8" << "C";
  }
  void localeNameFollowsPosixPrecedence() {
    QFETCH(QString, lcAll);
    QFETCH(QString, lcMessages);
    QFETCH(QString, lang);
    QFETCH(QString, expected);
    EnvGuard g1("LC_ALL"), g2("LC_MESSAGES"), g3("LANG");
    auto set = [](const char *name, const QString &v) {
      if (v.isEmpty()) qunsetenv(name);
      else qputenv(name, v.toUtf8());
    };
    set("LC_ALL", lcAll);
    set("LC_MESSAGES", lcMessages);
    set("LANG", lang);
    QCOMPARE(platform::os::localeName(), expected);
  }

  // "sh" becomes $0, and "a b" and "$HOME;`x`" arrive as $1 and $2. printf prints each followed by
  // '|'. The output shows the space kept inside one argument and nothing expanded, and exit 3
  // makes ok() false although the process started and did not time out.
  void processArgumentsStayWhole() {
    const auto r = QCoro::waitFor(platform::os::runProcess(
        QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("printf '%s|' \"$@\"; exit 3"),
                                    QStringLiteral("sh"), QStringLiteral("a b"), QStringLiteral("$HOME;`x`")},
        10s));
    QVERIFY(r.started);
    QVERIFY(!r.timedOut);
    QCOMPARE(r.exitCode, 3);
    QVERIFY(!r.ok());
    QCOMPARE(r.out, QByteArray("a b|$HOME;`x`|"));
  }

  // exec replaces the shell with sleep, so the 30-second sleeper is the process the 200 ms bound
  // must end.
  void processTimeoutKillsIt() {
    const auto r = QCoro::waitFor(platform::os::runProcess(QStringLiteral("/bin/sh"),
                                                           {QStringLiteral("-c"), QStringLiteral("exec sleep 30")},
                                                           200ms));
    QVERIFY(r.started);
    QVERIFY(r.timedOut);
    QVERIFY(!r.ok());
  }

  void processMissingProgram() {
    const auto r = QCoro::waitFor(
        platform::os::runProcess(QStringLiteral("/nonexistent/program"), {}, 5s));
    // A program that cannot be started reports started as false and ok() as false, with no
    // exception.
    QVERIFY(!r.started);
    QVERIFY(!r.ok());
  }

  // The child writes 100000 bytes. The cap of 1000 keeps exactly 1000 of them, and the run still
  // counts as ok.
  void processOutputIsBounded() {
    const auto r = QCoro::waitFor(platform::os::runProcess(
        QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("head -c 100000 /dev/zero")}, 10s, 1000));
    QVERIFY(r.ok());
    QCOMPARE(r.out.size(), 1000);
  }
};

// Own main instead of QTEST_GUILESS_MAIN, so the mount namespace can be entered first and the same
// binary can also act as the write-and-quit child.
int main(int argc, char **argv) {
  testsupport::enterPrivateMountNamespace();  // before Qt starts a thread
  QCoreApplication app(argc, argv);
  // Child mode is chosen only when the variable is non-empty. It then skips the test cases
  // entirely.
  if (const QByteArray path = qgetenv("VELUN_WRITE_AND_QUIT"); !path.isEmpty()) {
    const QString file = QFile::decodeName(path);
    std::vector<QCoro::Task<bool>> writes;
    // Thirty writes of 1 << 20 bytes (1 MiB) of 'x', then "last", all started without any being
    // awaited.
    for (int i = 0; i < 30; ++i) writes.push_back(platform::os::writeFileWhole(file, QByteArray(1 << 20, 'x')));
    writes.push_back(platform::os::writeFileWhole(file, "last"));
    return 0;  // no write is waited for
  }
  // Normal run: QtTest parses argc/argv, so a single case or row can be chosen from the command
  // line.
  TestOs t;
  return QTest::qExec(&t, argc, argv);
}
#include "test_os.moc"
