// Accounts of other mail programs: Thunderbird profile folders shaped like real ones, and
// recorded output of the registry tool for Outlook.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QtTest>
#include <QCoro/QCoroTask>
#include <memory>

#include "app/mail/importers.h"
#include "tests/support/test_support.h"

using namespace velun;

namespace {

// Builds one comparable line per account: seven fields joined by '|', with each server written as
// host:port:security. An empty field leaves two bars side by side. For example, an account with no
// display name shows "email||imap".
QString describe(const FoundAccount &a) {
  auto server = [](const ServerSettings &s) {
    return QStringLiteral("%1:%2:%3").arg(s.host).arg(s.port).arg(s.security);
  };
  return QStringList{a.source, a.email, a.displayName, a.protocol, a.login, server(a.incoming), server(a.outgoing)}
      .join(QLatin1Char('|'));
}

// Keeps the list order, so each QCOMPARE against these lines also checks the order the importer
// returns accounts in.
QStringList describeAll(const QList<FoundAccount> &list) {
  QStringList out;
  for (const auto &a : list) out << describe(a);
  return out;
}

// Copies a fixture folder to `target`, putting the copy's own path where profiles.ini says
// @FIXTURE@ (absolute profile paths).
void copyFixture(const QString &name, const QString &target) {
  // The fixture folder is looked up by name under fixturesDir()/thunderbird, for example
  // "two-profiles" or "crlf".
  const QString source = testsupport::fixturesDir() + QStringLiteral("/thunderbird/") + name;
  // QVERIFY2 returns from this void helper on failure, so a missing fixture stops the copy before
  // any folder is made.
  QVERIFY2(QDir(source).exists(), qPrintable(source));
  QDir().mkpath(target);
  // Hidden is needed so dot-files are copied as well. Only files are listed, so the folders
  // between them are created by the mkpath below.
  QDirIterator it(source, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString from = it.next();
    // The copy keeps the path relative to the fixture. For example, source ".../thunderbird/crlf"
    // and file ".../crlf/p/prefs.js" give target + "/p/prefs.js".
    const QString to = target + from.mid(source.size());
    QDir().mkpath(QFileInfo(to).path());
    QByteArray bytes = testsupport::readFile(from);
    // Only files named profiles.ini get the substitution, at any depth. The target path is
    // inserted as UTF-8 bytes, so absolute profile paths point into the copy.
    if (QFileInfo(from).fileName() == QLatin1String("profiles.ini")) bytes.replace("@FIXTURE@", target.toUtf8());
    QFile out(to);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(bytes);
  }
}

// Plays recorded registry output: arguments joined by a blank -> exit code and output file.
struct FakeReg {
  // Each key is the argument list joined by single spaces, exactly as playReg builds it. Each
  // value is the exit code to return and a file name under fixtures/outlook whose text becomes the
  // output.
  QHash<QString, std::pair<int, QString>> answers;
  // Every call is appended in order, including calls with no recorded answer, so tests can count
  // how often a key was queried.
  QStringList calls;
};

// The fake is held by shared_ptr and the arguments are taken by value, so both stay alive inside
// the coroutine frame for as long as the task runs.
QCoro::Task<RegOutput> playReg(std::shared_ptr<FakeReg> fake, QStringList arguments) {
  const QString call = arguments.join(QLatin1Char(' '));
  fake->calls << call;
  RegOutput out;
  const auto it = fake->answers.constFind(call);
  // A command with no recorded answer behaves like a missing registry key: exit code 1 and empty
  // output.
  if (it == fake->answers.constEnd()) {
    out.exitCode = 1;  // "ERROR: The system was unable to find the specified registry key or value."
  } else {
    out.exitCode = it->first;
    out.out = QString::fromUtf8(testsupport::readFile(testsupport::fixturesDir() + QStringLiteral("/outlook/") + it->second));
  }
  co_return out;
}

// QCoro::waitFor does not carry exceptions out: the task is awaited here.
QCoro::Task<bool> failsWithRuntimeError(QString folder) {
  // Only std::runtime_error counts as the expected failure. Any other exception still leaves the
  // task, and a task that finishes normally yields false.
  try {
    co_await _thunderbird(folder);
  } catch (const std::runtime_error &) {
    co_return true;
  }
  co_return false;
}

// The lambda copies the shared_ptr, so the fake lives as long as the runner, and the test can
// still read fake->calls afterwards.
RegRunner runnerFor(std::shared_ptr<FakeReg> fake) {
  return [fake](QStringList arguments) { return playReg(fake, std::move(arguments)); };
}

// These are the full key names as they appear inside the recorded lists. The per-key queries are
// built from them with "\\" and a subkey number, while the list queries use the short HKCU form.
const QString kProfiles16 =
    QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Office\\16.0\\Outlook\\Profiles\\Outlook\\9375CFF0413111d3B88A00104B2A6676");
const QString kProfiles15 =
    QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Office\\15.0\\Outlook\\Profiles\\Outlook\\9375CFF0413111d3B88A00104B2A6676");

// Records two list queries, one per Office version, and four key queries: three under 16.0 and one
// under 15.0. The key15File parameter lets a test swap only the 15.0 answer, for example for a
// file holding a bad number.
std::shared_ptr<FakeReg> recordedOutlook(const QString &key15File = QStringLiteral("key-15.0-00000007.txt")) {
  auto fake = std::make_shared<FakeReg>();
  fake->answers.insert(
      QStringLiteral("query HKCU\\Software\\Microsoft\\Office\\16.0\\Outlook\\Profiles /s /f Email /d"),
      {0, QStringLiteral("list-16.0.txt")});
  fake->answers.insert(
      QStringLiteral("query HKCU\\Software\\Microsoft\\Office\\15.0\\Outlook\\Profiles /s /f Email /d"),
      {0, QStringLiteral("list-15.0.txt")});
  // Each subkey number maps to its own file. For example, "00000002" answers with
  // "key-16.0-00000002.txt".
  for (const char *n : {"00000002", "00000003", "00000004"})
    fake->answers.insert(QStringLiteral("query ") + kProfiles16 + QLatin1Char('\\') + QLatin1String(n),
                         {0, QStringLiteral("key-16.0-%1.txt").arg(QLatin1String(n))});
  fake->answers.insert(QStringLiteral("query ") + kProfiles15 + QStringLiteral("\\00000007"), {0, key15File});
  return fake;
}

// These are the Outlook accounts the recorded output should yield. Nadia's address is in capitals
// and has no display name, which bothPrograms relies on.
const QString kOutlookZoe = QStringLiteral(
    "Outlook|zoe@imap.example|Zoé Martin|imap|zoe.m|imap.imap.example:993:ssl|smtp.imap.example:465:ssl");
const QString kOutlookJean = QStringLiteral(
    "Outlook|jean@pop.example|Jean Dupont|pop|jean@pop.example|pop.pop.example:995:starttls|smtp.pop.example:587:starttls");
const QString kOutlookNadia = QStringLiteral(
    "Outlook|NADIA@KERBRAT.EXAMPLE||imap|NADIA@KERBRAT.EXAMPLE|imap.kerbrat.example:143:starttls|smtp.kerbrat.example:587:starttls");

// These are the Thunderbird accounts from the two-profiles fixture, in the order the importer is
// expected to return them.
const QString kTbLea = QStringLiteral(
    "Thunderbird|lea.muller@mail.example|Léa Müller|pop|lea.muller@mail.example|pop.mail.example:110:starttls|"
    "smtp.mail.example:587:starttls");
const QString kTbNadia = QStringLiteral(
    "Thunderbird|nadia@kerbrat.example|Nadia Kerbrat|imap|nadia|imap.kerbrat.example:993:ssl|smtp.kerbrat.example:465:ssl");
const QString kTbBureau = QStringLiteral(
    "Thunderbird|Bureau@Office.example|Bureau|imap|Bureau@Office.example|mail.office.example:143:none|"
    "out.office.example:587:none");

// One account with everything a row may replace or remove.
QString prefsWith(const QStringList &extra, const QStringList &without = {}) {
  // The base text is one complete account: account a1 with server s1 and identity i1, plus one
  // SMTP server o1. The "defaults" row shows it yields in.example:143:none and
  // out.example:587:none.
  QStringList base = {
      QStringLiteral(R"(user_pref("mail.accountmanager.accounts", "a1");)"),
      QStringLiteral(R"(user_pref("mail.account.a1.server", "s1");)"),
      QStringLiteral(R"(user_pref("mail.account.a1.identities", "i1");)"),
      QStringLiteral(R"(user_pref("mail.server.s1.type", "imap");)"),
      QStringLiteral(R"(user_pref("mail.server.s1.hostname", "in.example");)"),
      QStringLiteral(R"(user_pref("mail.identity.i1.useremail", "me@example.org");)"),
      QStringLiteral(R"(user_pref("mail.smtpservers", "o1");)"),
      QStringLiteral(R"(user_pref("mail.smtpserver.o1.hostname", "out.example");)"),
  };
  QStringList kept;
  for (const QString &line : base) {
    bool drop = false;
    // A line is dropped only when it holds the name wrapped in quotes. For example, removing
    // "mail.smtpservers" drops only that line, not "mail.smtpserver.o1.hostname".
    for (const QString &w : without) drop = drop || line.contains(QLatin1Char('"') + w + QLatin1Char('"'));
    if (!drop) kept << line;
  }
  // Extra lines come after the base lines. A repeated name, such as a second mail.server.s1.type,
  // therefore appears later, and the "pop3" rows show the later value winning.
  return (kept + extra).join(QLatin1Char('\n'));
}

}  // namespace

class TestImporters : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Each row names a fixture folder and the describe() lines expected from it, in order. An empty
  // list means no account is found.
  void thunderbirdProfiles_data() {
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QStringList>("expected");
    // Relative profile written with "/" and an absolute one; SMTP bound by key; local folders,
    // news, and accounts without an identity skipped.
    QTest::newRow("two profiles") << "two-profiles" << QStringList{kTbLea, kTbNadia, kTbBureau};
    // IsRelative=1 followed by CR is still relative.
    QTest::newRow("CRLF line ends") << "crlf"
        << QStringList{QStringLiteral("Thunderbird|copy@crlf.example|Windows Copy|imap|copy|imap.crlf.example:993:ssl|"
                                      "smtp.crlf.example:587:starttls")};
    // Escapes kept as written, the last of two values, an out-of-range and a non-numeric port
    // fall back, a preference broken over two lines is not read.
    QTest::newRow("odd quoting") << "odd-quoting"
        << QStringList{QStringLiteral(R"(Thunderbird|jean@odd.example|Jean \"JJ\" Dupont|imap|jean@odd.example|)"
                                      R"(imap.odd.example:993:ssl|smtp.odd.example:587:starttls)")};
    // Empty path, missing and cut preference files, junk, a missing absolute folder: what can be
    // read still counts (the cut file lost its host name).
    QTest::newRow("broken files") << "broken"
        << QStringList{QStringLiteral("Thunderbird|cut@broken.example||imap|cut@broken.example|:143:none|:587:none"),
                       QStringLiteral("Thunderbird|good@broken.example||pop|good@broken.example|pop.broken.example:995:ssl|:587:none")};
    // The same folder makes _thunderbird throw (see unreadableFileFailsTheReader), yet
    // findOtherClientAccounts yields an empty list, so the combined search absorbs that failure.
    QTest::newRow("a file that is not UTF-8") << "not-utf8" << QStringList{};
    QTest::newRow("no profiles.ini") << "none" << QStringList{};
  }
  void thunderbirdProfiles() {
    QFETCH(QString, fixture);
    QFETCH(QStringList, expected);
    const QString folder = testsupport::makeTempDir(QStringLiteral("tb"));
    copyFixture(fixture, folder);
    // With a default-constructed RegRunner, the expected rows hold Thunderbird accounts only.
    const QList<FoundAccount> found = QCoro::waitFor(findOtherClientAccounts({folder}, RegRunner{}));
    QCOMPARE(describeAll(found), expected);
  }

  void unreadableFileFailsTheReader() {
    const QString folder = testsupport::makeTempDir(QStringLiteral("tb"));
    copyFixture(QStringLiteral("not-utf8"), folder);
    // This is the fixture that gives an empty list through findOtherClientAccounts. Here the
    // reader itself must raise the error.
    QVERIFY(QCoro::waitFor(failsWithRuntimeError(folder)));
  }

  // A file that stops inside a multi-byte sequence is not UTF-8 either.
  void fileEndingInACutSequenceFailsTheReader() {
    const QString folder = testsupport::makeTempDir(QStringLiteral("tb"));
    QDir().mkpath(folder + QStringLiteral("/p"));
    // The two files are written by hand. prefs.js ends on the byte 0xC3, a UTF-8 lead byte with no
    // continuation byte after it.
    for (const auto &[name, bytes] :
         {std::pair{QStringLiteral("/profiles.ini"), QByteArray("[Profile0]\nPath=p\n")},
          std::pair{QStringLiteral("/p/prefs.js"), QByteArray("user_pref(\"mail.identity.id1.fullName\", \"Ren\xc3")}}) {
      QFile f(folder + name);
      QVERIFY(f.open(QIODevice::WriteOnly));
      // Checking the written size makes sure the truncated byte really reached the disk before the
      // reader runs.
      QCOMPARE(f.write(bytes), bytes.size());
    }
    QVERIFY(QCoro::waitFor(failsWithRuntimeError(folder)));
  }

  void preferenceRules_data() {
    QTest::addColumn<QString>("prefs");
    QTest::addColumn<QString>("expected");  // "" when the account is skipped
    // This is the prefix shared by every expected row. The base prefs set no full name, so the
    // display name field is empty.
    const QString in = QStringLiteral("Thunderbird|me@example.org||");
    QTest::newRow("defaults") << prefsWith({})
        << in + QStringLiteral("imap|me@example.org|in.example:143:none|out.example:587:none");
    // With socketType 3 and no port, a pop3 server gets port 995 and ssl, while the SMTP side
    // keeps 587 and none.
    QTest::newRow("pop3 ssl without port") << prefsWith({QStringLiteral(R"(user_pref("mail.server.s1.type", "pop3");)"),
                                                         QStringLiteral(R"(user_pref("mail.server.s1.socketType", 3);)")})
        << in + QStringLiteral("pop|me@example.org|in.example:995:ssl|out.example:587:none");
    QTest::newRow("pop3 plain without port") << prefsWith({QStringLiteral(R"(user_pref("mail.server.s1.type", "pop3");)")})
        << in + QStringLiteral("pop|me@example.org|in.example:110:none|out.example:587:none");
    // socketType 1 gives starttls on the default port 143. For SMTP, try_ssl 3 switches to port
    // 465 with ssl.
    QTest::newRow("socketType 1, smtp ssl") << prefsWith({QStringLiteral(R"(user_pref("mail.server.s1.socketType", 1);)"),
                                                          QStringLiteral(R"(user_pref("mail.smtpserver.o1.try_ssl", 3);)")})
        << in + QStringLiteral("imap|me@example.org|in.example:143:starttls|out.example:465:ssl");
    // Port 0 and port 65536 both fall back to the protocol default, while the next row shows 65535
    // is kept. Accepted ports are therefore 1 through 65535.
    QTest::newRow("port 0 and 65536") << prefsWith({QStringLiteral(R"(user_pref("mail.server.s1.port", 0);)"),
                                                    QStringLiteral(R"(user_pref("mail.smtpserver.o1.port", 65536);)")})
        << in + QStringLiteral("imap|me@example.org|in.example:143:none|out.example:587:none");
    QTest::newRow("port 65535") << prefsWith({QStringLiteral(R"(user_pref("mail.server.s1.port", 65535);)")})
        << in + QStringLiteral("imap|me@example.org|in.example:65535:none|out.example:587:none");
    // Without any SMTP server, the outgoing host is empty but port 587 and none are still filled
    // in. An identity bound to a key with no server gives the same result.
    QTest::newRow("no smtp server at all") << prefsWith({}, {QStringLiteral("mail.smtpservers")})
        << in + QStringLiteral("imap|me@example.org|in.example:143:none|:587:none");
    QTest::newRow("bound smtp key without server") << prefsWith({QStringLiteral(R"(user_pref("mail.identity.i1.smtpServer", "o9");)")})
        << in + QStringLiteral("imap|me@example.org|in.example:143:none|:587:none");
    // In each of these rows the account is skipped as a whole, so the expected value is the empty
    // string.
    QTest::newRow("no server") << prefsWith({}, {QStringLiteral("mail.account.a1.server")}) << QString();
    QTest::newRow("no identity") << prefsWith({}, {QStringLiteral("mail.account.a1.identities")}) << QString();
    QTest::newRow("rss type") << prefsWith({QStringLiteral(R"(user_pref("mail.server.s1.type", "rss");)")}) << QString();
    QTest::newRow("address without @") << prefsWith({QStringLiteral(R"(user_pref("mail.identity.i1.useremail", "me");)")}) << QString();
    QTest::newRow("no account list") << prefsWith({}, {QStringLiteral("mail.accountmanager.accounts")}) << QString();
    // Empty input text gives no account rather than an error.
    QTest::newRow("empty text") << QString() << QString();
  }
  void preferenceRules() {
    QFETCH(QString, prefs);
    QFETCH(QString, expected);
    const QStringList found = describeAll(_parseThunderbird(prefs));
    // An empty expected string stands for no account, so it is compared with an empty list rather
    // than a list holding "".
    QCOMPARE(found, expected.isEmpty() ? QStringList{} : QStringList{expected});
  }

  void defaultFolderIsInHome() {
    // Only in the private home the test runner makes: a real ~/.thunderbird is never touched.
    const QString tmp = qEnvironmentVariable("VELUN_TEST_TMP");
    // HOME must lie under VELUN_TEST_TMP, so only a throwaway home is read and written.
    if (tmp.isEmpty() || !QDir::homePath().startsWith(tmp)) QSKIP("needs the private HOME of run-isolated.sh");
    // No ~/.thunderbird: nothing, and no Outlook here.
    QVERIFY(!systemReg());
    QCOMPARE(QCoro::waitFor(findOtherClientAccounts()).size(), 0);
    copyFixture(QStringLiteral("crlf"), QDir::home().filePath(QStringLiteral(".thunderbird")));
    // The plain ~/.thunderbird folder is expected first among the folders searched.
    QCOMPARE(thunderbirdFolders().value(0), QDir::home().filePath(QStringLiteral(".thunderbird")));
    QCOMPARE(QCoro::waitFor(findOtherClientAccounts()).size(), 1);
    // Removing the copy matters here, because the sandbox tests expect exactly one account in the
    // same home.
    QDir(thunderbirdFolders().value(0)).removeRecursively();
  }

  // The Flatpak and the Snap keep Thunderbird's profiles under homes of their own.
  void sandboxedThunderbirdFolders_data() {
    QTest::addColumn<QString>("folder");
    // These paths are relative to HOME and are expected to be among thunderbirdFolders().
    QTest::newRow("Flatpak") << ".var/app/org.mozilla.Thunderbird/.thunderbird";
    QTest::newRow("Snap") << "snap/thunderbird/common/.thunderbird";
  }
  void sandboxedThunderbirdFolders() {
    QFETCH(QString, folder);
    const QString tmp = qEnvironmentVariable("VELUN_TEST_TMP");
    if (tmp.isEmpty() || !QDir::homePath().startsWith(tmp)) QSKIP("needs the private HOME of run-isolated.sh");
    const QString path = QDir::home().filePath(folder);
    copyFixture(QStringLiteral("crlf"), path);
    QVERIFY(thunderbirdFolders().contains(path));
    const QList<FoundAccount> found = QCoro::waitFor(findOtherClientAccounts());
    // The folder is removed before the comparisons, so a failing row does not leave it behind to
    // add an account to the next row.
    QDir(path).removeRecursively();
    QCOMPARE(found.size(), 1);
    QCOMPARE(found[0].source, QStringLiteral("Thunderbird"));
  }

  // The scan of prefs.js reads what the pattern user_pref\("([^"]+)",\s*("?)(.*?)\2\); reads.
  void prefsScanAgreesWithThePattern_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("quoted") << "user_pref(\"a.b\", \"v\");";
    QTest::newRow("unquoted number") << "user_pref(\"a.port\", 993);";
    QTest::newRow("no space, tabs") << "user_pref(\"a\",\t\t\"x\");";
    QTest::newRow("empty value") << "user_pref(\"a\", \"\");";
    QTest::newRow("quote inside value") << "user_pref(\"a\", \"say \\\"hi\\\"\");";
    QTest::newRow("unclosed quote falls back") << "user_pref(\"a\", \"x); user_pref(\"b\", 2);";
    QTest::newRow("two on a line") << "user_pref(\"a\", 1);user_pref(\"b\", \"two\");";
    QTest::newRow("nested start") << "user_pref(\"user_pref(\", \"v\");";
    QTest::newRow("empty name") << "user_pref(\"\", \"v\"); user_pref(\"c\", 3);";
    QTest::newRow("no comma") << "user_pref(\"a\" \"v\"); user_pref(\"d\", 4);";
    QTest::newRow("no end") << "user_pref(\"a\", \"v\")\" user_pref(\"b\", 1";
    QTest::newRow("later wins") << "user_pref(\"a\", 1);\nuser_pref(\"a\", 2);";
    QTest::newRow("not across lines") << "user_pref(\"a\", \"x\n\");";
    // Fifty unfinished starts followed by one end check that the scan gives the same result as the
    // pattern when many openings compete.
    QTest::newRow("repeated starts") << QString("user_pref(\"a\", ").repeated(50) + "7);";
    QTest::newRow("repeated quoted starts") << QString("user_pref(\"a\", \"").repeated(50) + "q\");";
    QTest::newRow("closing quote far on") << "user_pref(\"a\", \"x); y\"); z\");";
    QTest::newRow("carriage returns") << "user_pref(\"a\", \"1\");\r\nuser_pref(\"b\",\r 2);\r\n";
  }
  void prefsScanAgreesWithThePattern() {
    QFETCH(QString, text);
    // \2 requires the closing quote to match the opening one, or no quote at all. The lazy (.*?)
    // takes the shortest value that is followed by that closing and ");".
    static const QRegularExpression pattern(QStringLiteral("user_pref\\(\"([^\"]+)\",\\s*(\"?)(.*?)\\2\\);"));
    QHash<QString, QString> expected;
    // The text is split on '\n' and a trailing '\r' is chopped, so no reference match spans two
    // lines. Inserting into the hash lets a later match of the same name replace an earlier one.
    for (QString line : text.split(QLatin1Char('\n'))) {
      if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
      for (auto it = pattern.globalMatch(line); it.hasNext();) {
        const auto m = it.next();
        expected.insert(m.captured(1), m.captured(3));
      }
    }
    // The scanner must return exactly the pattern's name/value map, including whatever the pattern
    // extracts from malformed text.
    QCOMPARE(_thunderbirdPrefs(text), expected);
  }

  // A planted prefs.js of one long line of unfinished preferences is read at once, not in minutes.
  void longPlantedLineIsReadAtOnce() {
    // The repeated text is 15 characters long, so 1024*1024/15 = 69905 copies make about one
    // million characters of openings with no ending.
    const QString line = QString(R"(user_pref("a", )").repeated(1024 * 1024 / 15);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(_parseThunderbird(line).isEmpty());
    // Appending "x"); closes only the last opening, so name "a" must still be found across the
    // whole long line.
    QVERIFY(_thunderbirdPrefs(line + QStringLiteral("\"x\");")).contains(QStringLiteral("a")));
    // The limit is 20000 ms. The QVERIFY calls above stop the test first if either one fails.
    QVERIFY2(clock.elapsed() < 20000, "hang guard");
  }

  void utf16_data() {
    QTest::addColumn<QString>("hex");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("valid");
    // Hex digit pairs form 16-bit units with the low byte first. Reading stops at the first zero
    // unit, so the "4100" and "42" after it do not appear in "jo".
    QTest::newRow("cut at the first 0 unit") << "6A006F000000410042" << "jo" << true;
    QTest::newRow("no terminator") << "6A006F00" << "jo" << true;
    QTest::newRow("lower-case hex, accents") << "7a00e9002000ac200000" << QStringLiteral("zé €") << true;
    // A trailing lone hex digit, or a trailing byte that does not complete a unit, is dropped
    // instead of making the input invalid.
    QTest::newRow("odd last character ignored") << "6A006F000" << "jo" << true;
    QTest::newRow("odd last byte ignored") << "6A006F0041" << "jo" << true;
    QTest::newRow("surrogate pair") << "3DD800DE0000" << QStringLiteral("\U0001F600") << true;
    // When the units are not valid UTF-16, the row expects the bytes before the zero unit taken
    // one character each, so four bytes give four characters.
    QTest::newRow("lone surrogate read as Latin-1") << "41003DD80000" << QStringLiteral("A\u0000=\u00D8") << true;
    QTest::newRow("empty") << "" << "" << true;
    // A non-hexadecimal digit gives no value at all (nullopt), unlike the cut and odd cases above,
    // which still read.
    QTest::newRow("not hexadecimal") << "6A0Z" << "" << false;
  }
  void utf16() {
    QFETCH(QString, hex);
    QFETCH(QString, expected);
    QFETCH(bool, valid);
    const std::optional<QString> text = _utf16(hex);
    QCOMPARE(text.has_value(), valid);
    if (valid) QCOMPARE(*text, expected);
  }

  void registryValues() {
    // Mimics registry tool output: a key line, then value lines that are indented and split into
    // name, type and data by runs of four spaces, with CRLF line ends.
    const QString out = QStringLiteral(
        "\r\nHKEY_CURRENT_USER\\Software\\x\r\n"
        "    Display Name    REG_SZ    Jean  Dupont \r\n"
        "    Empty    REG_SZ    \r\n"
        "    Port    REG_DWORD    0x3e1\r\n"
        "    Name    REG_BINARY    6A006F000000\r\n"
        "    Many    REG_MULTI_SZ    a\\0b\r\n"
        "    Port    REG_DWORD    0x24b\r\n");
    const QHash<QString, QString> v = _regValues(out);
    // Inner double spaces in the data are kept, while the trailing space before CRLF is trimmed.
    QCOMPARE(v.value(QStringLiteral("Display Name")), QStringLiteral("Jean  Dupont"));
    // The "absent" default shows the empty REG_SZ is stored as an empty string, not left out.
    QCOMPARE(v.value(QStringLiteral("Empty"), QStringLiteral("absent")), QString());
    // Port appears twice: 0x3e1 (993) first, then 0x24b (587). The later value wins and is stored
    // in decimal.
    QCOMPARE(v.value(QStringLiteral("Port")), QStringLiteral("587"));
    QCOMPARE(v.value(QStringLiteral("Name")), QStringLiteral("jo"));
    // REG_MULTI_SZ values are not stored.
    QVERIFY(!v.contains(QStringLiteral("Many")));
    // A malformed DWORD, or binary data that is not hexadecimal, throws std::runtime_error instead
    // of being skipped.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, _regValues(QStringLiteral("    IMAP Port    REG_DWORD    0xZZ\r\n")));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, _regValues(QStringLiteral("    Email    REG_BINARY    6A0G\r\n")));
  }

  void outlookProfiles() {
    auto fake = recordedOutlook();
    const QList<FoundAccount> found = QCoro::waitFor(_outlook(runnerFor(fake)));
    QCOMPARE(describeAll(found), (QStringList{kOutlookZoe, kOutlookJean, kOutlookNadia}));
    // One list per version, each key queried once although listed twice.
    QCOMPARE(fake->calls.size(), 2 + 3 + 1);
    QCOMPARE(fake->calls.count(QStringLiteral("query ") + kProfiles16 + QStringLiteral("\\00000002")), 1);
  }

  void outlookVersionMissing() {
    auto fake = recordedOutlook();
    // Without the 16.0 list, only the 15.0 key is queried, so only Nadia's account remains.
    fake->answers.remove(QStringLiteral("query HKCU\\Software\\Microsoft\\Office\\16.0\\Outlook\\Profiles /s /f Email /d"));
    QCOMPARE(describeAll(QCoro::waitFor(_outlook(runnerFor(fake)))), QStringList{kOutlookNadia});
  }

  void bothPrograms() {
    const QString folder = testsupport::makeTempDir(QStringLiteral("tb"));
    copyFixture(QStringLiteral("two-profiles"), folder);
    // The Outlook copy of nadia@kerbrat.example (in capitals) is left out.
    QCOMPARE(describeAll(QCoro::waitFor(findOtherClientAccounts({folder}, runnerFor(recordedOutlook())))),
             (QStringList{kTbLea, kTbNadia, kTbBureau, kOutlookZoe, kOutlookJean}));
    // A malformed number drops Outlook's accounts only.
    auto bad = recordedOutlook(QStringLiteral("key-15.0-bad-number.txt"));
    // The bad-number file makes the Outlook reading fail, yet the Thunderbird accounts from the
    // same call remain.
    QCOMPARE(describeAll(QCoro::waitFor(findOtherClientAccounts({folder}, runnerFor(bad)))),
             (QStringList{kTbLea, kTbNadia, kTbBureau}));
    // A file that is not UTF-8 drops Thunderbird's only.
    const QString broken = testsupport::makeTempDir(QStringLiteral("tb"));
    copyFixture(QStringLiteral("not-utf8"), broken);
    // Here no Thunderbird copy exists, so Outlook's capitalised Nadia account is kept.
    QCOMPARE(describeAll(QCoro::waitFor(findOtherClientAccounts({broken}, runnerFor(recordedOutlook())))),
             (QStringList{kOutlookZoe, kOutlookJean, kOutlookNadia}));
  }
};

// Runs the test class under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestImporters)
#include "tst_importers.moc"
