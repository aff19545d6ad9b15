// The update check against an HTTP server on loopback: once per run after its delay, never for a
// Store install, silent on every failure, and the new-version dialog with the installer's
// address; the version comparison and the scan of the program file.
#include "app/settings.h"
#include "app/ui/common/clock.h"
#include "app/ui/common/overlay.h"
#include "app/ui/velun_apps.h"
#include "platform/plugins/url_opener.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace velun;
using namespace velun::ui;
using namespace std::chrono_literals;

namespace {

// Records every URL it is asked to open, with repeats, and reports success, so the download click
// can be checked without launching anything.
class FakeUrlOpener final : public platform::plugins::UrlOpener {
 public:
  QStringList opened;
  bool openUrl(const QString &url) override {
    opened << url;
    return true;
  }
};

void settle() {
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
}

// Encodes each UTF-16 unit low byte first: 'P' (0x0050) becomes 0x50, 0x00. This matches how a
// Windows resource stores its strings.
QByteArray utf16le(const QString &text) {
  QByteArray out;
  for (QChar c : text) {
    out.append(char(c.unicode() & 0xff));
    out.append(char(c.unicode() >> 8));
  }
  return out;
}

// A program file: some bytes, then a version block key with its value, padded as in a resource.
QByteArray programBytes(const QString &key, const QString &value, int lead = 64) {
  // nul is one UTF-16 zero. The layout is lead filler bytes, key, two zeros, value, one zero, then
  // 32 zero bytes. With the default lead of 64 the key starts at an even offset; a lead of 63 puts
  // it at an odd one.
  const QByteArray nul(2, '\0');
  return QByteArray(lead, 'x') + utf16le(key) + nul + nul + utf16le(value) + nul + QByteArray(32, '\0');
}

// Each call writes a new numbered file (program-1, program-2, ...) so files from earlier calls
// stay intact. Returns an empty path if the file cannot be opened; the QFile closes and flushes at
// scope end.
QString writeProgram(const QByteArray &bytes) {
  static int n = 0;
  const QString path = testsupport::testTmpDir() + QStringLiteral("/program-%1").arg(++n);
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return QString();
  f.write(bytes);
  return path;
}

// The program's own version with a build suffix; ownVersion keeps the part before '+', so "1.0.3"
// is what gets compared and shown.
const QString kOwn = QStringLiteral("1.0.3+2026110501");

}  // namespace

class TstUpdateCheck : public QObject {
  Q_OBJECT

  QHttpServer http;
  quint16 port = 0;
  // Incremented by the route on each hit and reset in init, so a case can count exactly how often
  // the check asked.
  int requests = 0;
  // status, mime and body are the reply the route sends next; answer() replaces them.
  QHttpServerResponse::StatusCode status = QHttpServerResponse::StatusCode::Ok;
  QByteArray mime, body;

  std::unique_ptr<ManualClock> clock;
  FakeUrlOpener opener;
  std::unique_ptr<QWidget> window;
  QString program;

  // Sets the reply for later requests; cases call it before the check asks.
  void answer(QByteArray m, QByteArray b, QHttpServerResponse::StatusCode s = QHttpServerResponse::StatusCode::Ok) {
    mime = std::move(m);
    body = std::move(b);
    status = s;
  }
  // The loopback base URL on the port the server got in initTestCase.
  QUrl site() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)); }
  // The delay and time-out are measured on the manual clock, so the 3000 ms delay passes only
  // through clock->advance.
  void useOptions(QUrl url, QString path) {
    VelunUpdateCheck::setOptionsForTesting(
        {.site = std::move(url), .programPath = std::move(path), .clock = clock.get(), .delay = 3000ms, .timeout = 300ms});
  }
  // The language is read through the lambda each time it is needed, and the check covers the whole
  // window.
  VelunUpdateCheck *makeCheck(bool english = true) {
    auto *check = new VelunUpdateCheck(QStringLiteral("mail"), [english] { return english; }, window.get());
    check->setGeometry(window->rect());
    check->show();
    return check;
  }
  // Returns the offer dialog under the window, or null when none is shown or it has gone.
  NewVersionDialog *dialog() const { return window->findChild<NewVersionDialog *>(); }

 private Q_SLOTS:
  void initTestCase() {
    // Each hit is counted and answered with the current mime, body and status, so each case sets
    // the reply before the check asks.
    http.route(QStringLiteral("/telechargements/velun-versions.json"), [this](const QHttpServerRequest &) {
      ++requests;
      return QHttpServerResponse(mime, body, status);
    });
    // Port 0 lets the system choose a free port; listen returns 0 on failure, which the QVERIFY
    // catches.
    port = http.listen(QHostAddress::LocalHost, 0);
    QVERIFY(port != 0);
  }

  void init() {
    Settings::resetForTesting();
    resetDataDirForTesting();
    QDir(dataDir()).removeRecursively();
    requests = 0;
    // The default reply offers "1.0.4" for "mail", newer than the program's own "1.0.3", so a run
    // with nothing changed ends in the dialog.
    answer("application/json", R"({"mail":"1.0.4","pdf":"3.0"})");
    clock = std::make_unique<ManualClock>();
    program = writeProgram(programBytes(QStringLiteral("ProductVersion"), kOwn));
    // The check's state is reset, then its options are set again with the fresh clock and the new
    // program file.
    VelunUpdateCheck::resetForTesting();
    useOptions(site(), program);
    opener.opened.clear();
    setUrlOpener(&opener);
    window = std::make_unique<QWidget>();
    window->resize(1000, 700);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
  }

  void cleanup() {
    // The window and any check or dialog under it go first; the check's state is reset after their
    // posted events have run, and the clock goes last.
    window.reset();
    settle();
    VelunUpdateCheck::resetForTesting();
    setUrlOpener(nullptr);
    clock.reset();
  }

  // Nothing before the delay; then one request, and the offer of the installer.
  void newerVersionOffersTheInstaller() {
    makeCheck(true);
    QVERIFY(VelunUpdateCheck::scheduled());
    // At 2999 ms one timer is still pending and nothing was asked; the final millisecond fires it,
    // and one request leads to the dialog.
    clock->advance(2999ms);
    QCOMPARE(clock->pending(), 1);
    QCOMPARE(requests, 0);
    clock->advance(1ms);
    QTRY_VERIFY(dialog());
    QCOMPARE(requests, 1);
    QCOMPARE(dialog()->text()->text(),
             QStringLiteral("VELUN MAIL 1.0.4 is available (you have 1.0.3).\n"
                            "Download and run the installer: your settings and files are kept."));
    QCOMPARE(dialog()->findChild<QPushButton *>(QStringLiteral("newVersionDownload"))->text(), QStringLiteral("Download"));
    QTest::mouseClick(dialog()->findChild<QPushButton *>(QStringLiteral("newVersionDownload")), Qt::LeftButton);
    QTRY_VERIFY(!dialog());
    // The download button opens the installer path on the same site the versions came from.
    QCOMPARE(opener.opened,
             QStringList{site().toString() + QStringLiteral("/telechargements/VELUN-MAIL-Installation.exe")});
  }

  void frenchDialogAndLater() {
    makeCheck(false);
    clock->advance(3s);
    QTRY_VERIFY(dialog());
    QCOMPARE(dialog()->text()->text(),
             QStringLiteral("VELUN MAIL 1.0.4 est disponible (vous avez la 1.0.3).\n"
                            "Téléchargez et lancez l'installeur : vos réglages et vos fichiers sont conservés."));
    QPushButton *later = dialog()->findChild<QPushButton *>(QStringLiteral("newVersionLater"));
    QCOMPARE(later->text(), QStringLiteral("Plus tard"));
    QTest::mouseClick(later, Qt::LeftButton);
    QTRY_VERIFY(!dialog());
    QVERIFY(opener.opened.isEmpty());
  }

  // Over the whole window, and above a dialog that opens after it.
  void dialogStaysOnTop() {
    makeCheck(true);
    clock->advance(3s);
    QTRY_VERIFY(dialog());
    NewVersionDialog *offer = dialog();
    QCOMPARE(offer->parentWidget(), window.get());
    QPointer<Overlay> other = makeConfirmDialog(window.get(), QStringLiteral("Other"), QStringLiteral("No"),
                                                QStringLiteral("Yes"));
    [[maybe_unused]] QCoro::Task<QString> t = runOverlay(other);
    settle();
    QVERIFY(other && other->isVisible());
    QWidget *top = nullptr;
    for (QObject *o : window->children()) {
      if (auto *w = qobject_cast<QWidget *>(o); w && w->isVisible()) top = w;
    }
    QCOMPARE(top, offer);
    // A click at (3,3) lies outside the offer's centred content, and closes it.
    QTest::mouseClick(offer, Qt::LeftButton, {}, QPoint(3, 3));  // beside it
    QTRY_VERIFY(!dialog());
  }

  // However often the view is made again, the run asks once.
  void oneRequestPerRun() {
    // The reply matches the own version, so no dialog should follow. A hundred views made and
    // deleted still leave a single pending timer, and firing it asks once.
    answer("application/json", R"({"mail":"1.0.3"})");
    for (int i = 0; i < 100; ++i) delete makeCheck();
    QPointer<VelunUpdateCheck> last = makeCheck();
    QCOMPARE(clock->pending(), 1);
    clock->advance(3s);
    QTRY_COMPARE(requests, 1);
    // After the request, the pending count is the request's own bound; views made later add no
    // timer to it.
    const int pending = clock->pending();  // the bound of the request made
    for (int i = 0; i < 3; ++i) delete makeCheck();
    QCOMPARE(clock->pending(), pending);
    QTest::qWait(100);  // lets the check end
    QCOMPARE(requests, 1);
    QVERIFY(!dialog());
  }

  // The timer outlives the view: the request is still made, but nothing is shown.
  void viewGoneBeforeTheAnswer() {
    // The view is deleted before the delay ends; the timer still fires and asks, but there is no
    // view to show a dialog on.
    delete makeCheck();
    clock->advance(3s);
    QTRY_COMPARE(requests, 1);
    QTest::qWait(100);  // lets the check end
    QVERIFY(!dialog());
  }

  void storeInstallNeverAsks_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("Store folder") << R"(C:\Program Files\WindowsApps\Velun.Mail_1.0.3.0_x64__abc\velun_mail.exe)";
    QTest::newRow("capitals") << R"(c:\program files\WINDOWSAPPS\x\velun_mail.exe)";
    QTest::newRow("mixed") << R"(D:\WiNdOwSaPpS\velun_mail.exe)";
  }
  // Each path is detected case-insensitively as a Store install, and then the check schedules
  // nothing: no timer, no request.
  void storeInstallNeverAsks() {
    QFETCH(QString, path);
    QVERIFY(isStoreInstall(path));
    useOptions(site(), path);
    makeCheck();
    QVERIFY(!VelunUpdateCheck::scheduled());
    QCOMPARE(clock->pending(), 0);
    QCOMPARE(requests, 0);
  }

  void notAStoreInstall_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("Linux path") << "/usr/local/lib/velun_mail/velun_mail";
    QTest::newRow("not between backslashes") << R"(C:\Apps\WindowsAppsBackup\velun_mail.exe)";
    QTest::newRow("forward slashes") << "C:/Program Files/WindowsApps/velun_mail.exe";
  }
  // The folder name must stand whole between backslashes: "WindowsAppsBackup" and a path with
  // forward slashes are not Store installs.
  void notAStoreInstall() {
    QFETCH(QString, path);
    QVERIFY(!isStoreInstall(path));
  }

  // Every failure ends the check after its one request, without a dialog.
  void failuresShowNothing_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("content");
    const int ok = 200;
    QTest::newRow("404") << 404 << QByteArray("text/html") << QByteArray("<html><body>Not found</body></html>");
    QTest::newRow("500 with a newer version") << 500 << QByteArray("application/json") << QByteArray(R"({"mail":"9.0"})");
    QTest::newRow("HTML page") << ok << QByteArray("text/html") << QByteArray("<!doctype html><html><p>mail 9.0</p></html>");
    QTest::newRow("array") << ok << QByteArray("application/json") << QByteArray(R"(["mail", "9.0"])");
    QTest::newRow("number") << ok << QByteArray("application/json") << QByteArray(R"({"mail": 9})");
    QTest::newRow("null") << ok << QByteArray("application/json") << QByteArray(R"({"mail": null})");
    QTest::newRow("object") << ok << QByteArray("application/json") << QByteArray(R"({"mail": {"v": "9.0"}})");
    QTest::newRow("key missing") << ok << QByteArray("application/json") << QByteArray(R"({"pdf": "9.0"})");
    QTest::newRow("same version") << ok << QByteArray("application/json") << QByteArray(R"({"mail": "1.0.3"})");
    QTest::newRow("older") << ok << QByteArray("application/json") << QByteArray(R"({"mail": "1.0.2.9"})");
    QTest::newRow("malformed UTF-8") << ok << QByteArray("application/json") << QByteArray("{\"x\": \"\xff\xfe\", \"mail\": \"9.0\"}");
    QTest::newRow("empty") << ok << QByteArray("application/json") << QByteArray();
    QTest::newRow("too large") << ok << QByteArray("application/json")
                               << QByteArray(R"({"mail": "9.0", "pad": ")") + QByteArray(100 * 1024, 'a') + QByteArray(R"("})");
  }
  // Each row sets a faulty reply, then runs _check to its end. Bad status, non-JSON, a non-string
  // value, a missing key, no newer version, bad UTF-8, empty or oversized bodies all end after one
  // request with no dialog.
  void failuresShowNothing() {
    QFETCH(int, code);
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, content);
    answer(type, content, QHttpServerResponse::StatusCode(code));
    QPointer<VelunUpdateCheck> check = makeCheck();
    // waitFor runs the coroutine to completion in a nested event loop, so the request and its
    // handling finish before the checks.
    QCoro::waitFor(VelunUpdateCheck::_check(check));
    settle();
    QCOMPARE(requests, 1);
    QVERIFY(!dialog());
  }

  // A server that never answers: the check gives up after its time-out.
  void silentServer() {
    // The scripted server accepts a connection but sends no reply. The check must still return,
    // after exactly one connection, without showing anything.
    testsupport::ScriptedServer silent;
    QVERIFY(silent.listen());
    silent.addScript({QStringLiteral("H")});
    useOptions(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(silent.port())), program);
    QPointer<VelunUpdateCheck> check = makeCheck();
    QCoro::waitFor(VelunUpdateCheck::_check(check));
    QCOMPARE(silent.connectionsSeen(), 1);
    QVERIFY(!dialog());
  }

  // A server that sends one byte a second never trips the transfer time-out, which restarts
  // with each byte: the whole request is bounded all the same.
  void tricklingServerIsCutAtTheBound() {
    // The headers come at once and the body trickles. The transfer time-out is 5000 ms and the
    // whole request is bounded at 30000 ms, both on the manual clock: at 29 s the check is still
    // running, and at 30 s it ends without a dialog.
    testsupport::ScriptedServer slow;
    QVERIFY(slow.listen());
    // The headers at once (Qt counts no progress before they are whole), then the body.
    const QByteArray body = R"({"mail":"9.9.9","pad":"a minute of bytes at one a second"})";
    slow.addScript({QStringLiteral("S~ HTTP/1.1 200 OK\\r\\nContent-Type: application/json\\r\\nContent-Length: %1"
                                   "\\r\\n\\r\\n")
                        .arg(body.size()),
                    QStringLiteral("T 1000 ") + QString::fromLatin1(body)});
    VelunUpdateCheck::setOptionsForTesting({.site = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(slow.port())),
                                            .programPath = program,
                                            .clock = clock.get(),
                                            .timeout = 5000ms,
                                            .limit = 30000ms});
    QPointer<VelunUpdateCheck> check = makeCheck();
    // The flag is shared so the test can see when the coroutine ends. The lambda takes its
    // arguments as parameters rather than captures, so they live in the coroutine frame after the
    // lambda object is gone.
    auto done = std::make_shared<bool>(false);
    auto run = [](QPointer<VelunUpdateCheck> c, std::shared_ptr<bool> flag) -> QCoro::Task<void> {
      co_await VelunUpdateCheck::_check(c);
      *flag = true;
    };
    [[maybe_unused]] QCoro::Task<void> checking = run(check, done);
    QTRY_COMPARE(slow.connectionsSeen(), 1);
    clock->advance(29s);
    settle();
    QVERIFY(!*done);
    clock->advance(1s);
    QTRY_VERIFY_WITH_TIMEOUT(*done, 3000);
    QVERIFY(!dialog());
  }

  // A version text far longer than a version is cut where it is shown.
  void longVersionIsCut() {
    // The latest version is "2.0.0." followed by 5000 sevens. The dialog shows its first 32
    // characters ("2.0.0." plus 26 sevens) followed by an ellipsis.
    const QString latest = QStringLiteral("2.0.0.") + QString(5000, QLatin1Char('7'));
    answer("application/json", QStringLiteral("{\"mail\":\"%1\"}").arg(latest).toUtf8());
    QPointer<VelunUpdateCheck> check = makeCheck();
    [[maybe_unused]] QCoro::Task<void> t = VelunUpdateCheck::_check(check);
    QTRY_VERIFY(dialog());
    const QString shown = dialog()->text()->text();
    const QString cut = latest.left(32) + QChar(0x2026);
    QVERIFY2(shown.startsWith(QStringLiteral("VELUN MAIL ") + cut + QStringLiteral(" is available (you have 1.0.3).")),
             qPrintable(shown.left(120)));
  }

  // Without a version of its own the program has nothing to compare, and asks nothing.
  void noOwnVersionNoRequest() {
    // 4096 filler bytes hold no version key, so ownVersion finds nothing and the check ends before
    // any request.
    useOptions(site(), writeProgram(QByteArray(4096, 'x')));
    QPointer<VelunUpdateCheck> check = makeCheck();
    QCoro::waitFor(VelunUpdateCheck::_check(check));
    QCOMPARE(requests, 0);
  }

  void isNewerTable_data() {
    QTest::addColumn<QString>("latest");
    QTest::addColumn<QString>("own");
    QTest::addColumn<bool>("newer");
    QTest::newRow("1.0.10 > 1.0.9") << "1.0.10" << "1.0.9" << true;
    QTest::newRow("1.0.9 < 1.0.10") << "1.0.9" << "1.0.10" << false;
    QTest::newRow("1.0 = 1.0.0.0") << "1.0" << "1.0.0.0" << false;
    QTest::newRow("1.0.0.0 = 1.0") << "1.0.0.0" << "1.0" << false;
    QTest::newRow("fifth number ignored") << "1.2.3.4.5" << "1.2.3.4" << false;
    QTest::newRow("fourth decides") << "1.2.3.5" << "1.2.3.4.9" << true;
    QTest::newRow("non-number counts 0") << "1.0.x" << "1.0.0" << false;
    QTest::newRow("non-number below 1") << "1.0.x" << "1.0.1" << false;
    QTest::newRow("1.0.4 > 1.0.3") << "1.0.4" << "1.0.3" << true;
    QTest::newRow("numbers, not text") << "10.0" << "9.9" << true;
    QTest::newRow("major first") << "2" << "1.9.9.9" << true;
    QTest::newRow("equal") << "1.0.3" << "1.0.3" << false;
    QTest::newRow("empty") << "" << "0" << false;
    QTest::newRow("hex is not a number") << "1.0x10" << "1.0" << false;
  }
  void isNewerTable() {
    QFETCH(QString, latest);
    QFETCH(QString, own);
    QFETCH(bool, newer);
    QCOMPARE(isNewer(latest, own), newer);
  }

  void ownVersionOfAProgramFile_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("version");  // "-" = none
    const QString key = QStringLiteral("ProductVersion");
    QTest::newRow("version and build") << programBytes(key, kOwn) << "1.0.3";
    QTest::newRow("no plus, trimmed") << programBytes(key, QStringLiteral(" 2.1.0 ")) << "2.1.0";
    QTest::newRow("other key") << programBytes(QStringLiteral("FileVersion"), kOwn) << "-";
    QTest::newRow("odd offset only") << programBytes(key, kOwn, 63) << "-";
    QTest::newRow("odd then even") << programBytes(key, QStringLiteral("9.9"), 63) + programBytes(key, kOwn, 1) << "1.0.3";
    QTest::newRow("key without its NUL") << QByteArray(8, 'x') + utf16le(key) << "-";
  }
  // The scan keeps the ProductVersion value up to '+' and trimmed, and only matches a key at an
  // even offset. In "odd then even" the first block is 63+28+4+6+2+32 = 135 bytes long, so the
  // second key starts at 135+1 = 136 and is found.
  void ownVersionOfAProgramFile() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, version);
    const std::optional<QString> found = QCoro::waitFor(ownVersion(writeProgram(bytes)));
    QCOMPARE(found.value_or(QStringLiteral("-")), version);
  }

  void ownVersionOfTheProgram() {
    // VELUN_PROGRAM is the built program's path, and its version resource gives "1.0.3". A missing
    // file and a folder both give no version.
    const std::optional<QString> found = QCoro::waitFor(ownVersion(QStringLiteral(VELUN_PROGRAM)));
    QCOMPARE(found.value_or(QString()), QStringLiteral("1.0.3"));
    QVERIFY(!QCoro::waitFor(ownVersion(testsupport::testTmpDir() + QStringLiteral("/missing"))));
    QVERIFY(!QCoro::waitFor(ownVersion(testsupport::testTmpDir())));  // a folder
  }

  void addresses_data() {
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("versions");  // "-" = refused
    QTest::newRow("https") << "https://www.velun.fr" << "https://www.velun.fr/telechargements/velun-versions.json";
    QTest::newRow("loopback http") << "http://127.0.0.1:8080" << "http://127.0.0.1:8080/telechargements/velun-versions.json";
    QTest::newRow("localhost http") << "http://localhost:81/x?y" << "http://localhost:81/telechargements/velun-versions.json";
    QTest::newRow("other http") << "http://www.velun.fr" << "-";
    QTest::newRow("ftp") << "ftp://127.0.0.1" << "-";
    QTest::newRow("no host") << "https://" << "-";
  }
  // https is accepted for any host, http only for loopback or localhost. The path and query are
  // replaced by the versions file path; ftp and an empty host are refused.
  void addresses() {
    QFETCH(QString, base);
    QFETCH(QString, versions);
    const std::optional<QUrl> url = versionsUrl(QUrl(base));
    QCOMPARE(url ? url->toString() : QStringLiteral("-"), versions);
  }

  void installerOnTheProductSite() {
    // After the reset the installer comes from the product site, and the default download site
    // yields an https versions address.
    VelunUpdateCheck::resetForTesting();
    QCOMPARE(installerUrl().toString(), QStringLiteral("https://www.velun.fr/telechargements/VELUN-MAIL-Installation.exe"));
    QCOMPARE(versionsUrl(QUrl(QString::fromLatin1(kDownloadSite)))->scheme(), QStringLiteral("https"));
  }
};

// Generates main(), which creates the application object and runs every private slot as a test
// case.
QTEST_MAIN(TstUpdateCheck)
#include "tst_update_check.moc"
