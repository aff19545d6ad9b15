// The add-account dialog: what it shows first, detection filling the form, the form's own rules,
// the account it builds, a real test against Dovecot and the SMTP sink, closing it midway, and
// the import from other mail programs.
#include "app/mail/detect.h"
#include "app/mail/mail_hub.h"
#include "app/mail/secret.h"
#include "app/settings.h"
#include "app/ui/account_avatar.h"
#include "app/ui/common/note.h"
#include "app/ui/common/round_button.h"
#include "app/ui/common/server_fields.h"
#include "app/ui/shell_state.h"
#include "app/ui/toast.h"
#include "tests/support/mail_servers.h"
#include "tests/support/test_support.h"
#include "tests/ui/account_dialog/dialog_fixture.h"
#include "tests/unit/hub_fake/hub_fixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QTest>
#include <QCoro/QCoroTask>

using namespace velun;
using namespace velun::ui;
using namespace dialogtest;
using testsupport::DovecotServer;
using testsupport::SmtpSink;

namespace {

// Changes the language through Settings so the dialog's strings compared below are in that
// language. init() sets English again before each test.
void setLanguage(const QString &lang) { Settings::instance().update(SettingsUpdate{.lang = lang}); }

// Each call gets a fresh id and fixed local servers. It only fills the store so that the dialog
// sees existing accounts.
AccountPtr storedAccount(const QString &email) {
  auto a = std::make_shared<Account>();
  a->id = Account::newId();
  a->email = email;
  a->incoming = {QStringLiteral("127.0.0.1"), 993, QStringLiteral("ssl")};
  a->outgoing = {QStringLiteral("127.0.0.1"), 465, QStringLiteral("ssl")};
  return a;
}

void storeAccounts(int n) {
  for (int i = 0; i < n; ++i) AccountStore::instance().append(storedAccount(QStringLiteral("old%1@example.org").arg(i)));
}

// Returns an empty string while the note is hidden, so a stale text left in a hidden note counts
// as no error.
QString errorText(const OpenDialog &d) {
  auto *note = d.find<Note>(QStringLiteral("accountError"));
  return note && note->isVisible() ? note->text() : QString();
}

// False both for a widget that does not exist and for one that is hidden.
bool shown(const OpenDialog &d, const QString &name) {
  QWidget *w = d.find<QWidget>(name);
  return w && w->isVisible();
}

// The incoming port follows the protocol: "pop" gives 995 and anything else 993. The outgoing
// server is always smtp.example.net:587 with starttls. For example, found(s, e, "pop",
// "pop.example.net") has incoming {pop.example.net, 995, ssl}.
FoundAccount found(const QString &source, const QString &email, const QString &protocol, const QString &host) {
  return {source,
          email,
          QStringLiteral("Ann Example"),
          protocol,
          QStringLiteral("ann"),
          {host, protocol == QLatin1String("pop") ? 995 : 993, QStringLiteral("ssl")},
          {QStringLiteral("smtp.example.net"), 587, QStringLiteral("starttls")}};
}

}  // namespace

// Dovecot and the SMTP sink run for the whole case. Each test function gets a fresh fake and
// dialog: init() resets the mail state and language, and cleanup() drops the dialog, its window
// and the fake.
class TstAccountDialog : public QObject {
  Q_OBJECT

  std::unique_ptr<DovecotServer> dovecot_;
  std::unique_ptr<SmtpSink> sink_;
  std::unique_ptr<FakeServices> fake_;
  // The dialog of the current test; the shell test also stores here the dialog that ShellState
  // opened.
  OpenDialog d_;

  // The hub of a fresh state, trusting the test CA.
  MailHub &hub() {
    // Sets the test CA on the shared hub at each call, so any test using the real services trusts
    // the servers' localhost certificate.
    MailHub &h = MailHub::instance();
    h.setExtraCaCertificates(testsupport::caCertificates());
    return h;
  }

  // The manual part filled for the test servers.
  void fillForServers(const QString &protocol, const QString &password) {
    // Fills the form so the dialog's real services reach the local Dovecot and the SMTP sink.
    d_.type(QStringLiteral("accountEmail"), DovecotServer::user());
    d_.type(QStringLiteral("accountPassword"), password);
    // Switches to the manual part; the next QVERIFY checks that the switch took before fields of
    // that part are typed into.
    d_.click(QStringLiteral("accountMode"));
    QVERIFY(d_.dialog->manual());
    // The protocol is chosen before the port is typed, because a protocol switch can rewrite a
    // standard port, as protocolSwitchMovesOnlyTheStandardPort shows.
    d_.click(protocol == QLatin1String("pop") ? QStringLiteral("accountPop") : QStringLiteral("accountImap"));
    d_.type(QStringLiteral("accountInHost"), QStringLiteral("127.0.0.1"));
    d_.type(QStringLiteral("accountInPort"),
            QString::number(protocol == QLatin1String("pop") ? dovecot_->pop3sPort() : dovecot_->imapsPort()));
    // The outgoing side uses the name localhost while the incoming side uses 127.0.0.1. The test
    // certificate covers both.
    d_.type(QStringLiteral("accountOutHost"), QStringLiteral("localhost"));
    d_.type(QStringLiteral("accountOutPort"), QString::number(sink_->smtpsPort()));
  }

 private Q_SLOTS:
  // Runs once. The server ports stay the same for every test in this case.
  void initTestCase() {
    // The key is read once, before the steps below are timed against the dialog's.
    QVERIFY(!QCoro::waitFor(velun::prepareProtection()));
    dovecot_ = std::make_unique<DovecotServer>();
    QVERIFY(dovecot_->start());
    sink_ = std::make_unique<SmtpSink>();
    // The sink is given Dovecot's port base, so the ports of both servers are derived from one
    // base.
    QVERIFY(sink_->start(dovecot_->base()));
  }

  // Clears the mail state left by the last test and lets queued events run before the servers and
  // the application go away.
  void cleanupTestCase() {
    hubfake::resetMailState();
    settle();
  }

  // Tests count stored accounts from zero after this, for example expecting stored + 1 once one
  // account is added.
  void init() {
    hubfake::resetMailState();
    setLanguage(QStringLiteral("en"));
    fake_ = std::make_unique<FakeServices>();
  }

  // The dialog and its window go before the fake, so the dialog is destroyed first. settle() then
  // runs the deletions and coroutine steps this queued.
  void cleanup() {
    d_ = OpenDialog{};
    fake_.reset();
    settle();
  }

  // ---- opening ----

  void opensForTheFirstOrAnotherAccount_data() {
    // The title depends only on whether an account is already stored. The provider note is the
    // generic one in both cases.
    QTest::addColumn<QString>("lang");
    QTest::addColumn<int>("stored");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("generic");
    const QString fr = QStringLiteral(
        "Gmail, Yahoo et iCloud demandent un « mot de passe d'application » (pas votre mot de passe habituel).");
    const QString en = QStringLiteral(R"(Gmail, Yahoo and iCloud need an "app password" (not your usual password).)");
    QTest::newRow("first, fr") << "fr" << 0 << "Bienvenue dans VELUN MAIL" << fr;
    QTest::newRow("first, en") << "en" << 0 << "Welcome to VELUN MAIL" << en;
    QTest::newRow("another, fr") << "fr" << 1 << "Ajouter un compte" << fr;
    QTest::newRow("another, en") << "en" << 1 << "Add an account" << en;
  }

  // At first start the dialog opens with the email field focused and only the automatic part
  // shown.
  void opensForTheFirstOrAnotherAccount() {
    QFETCH(QString, lang);
    QFETCH(int, stored);
    QFETCH(QString, title);
    QFETCH(QString, generic);
    setLanguage(lang);
    storeAccounts(stored);
    d_.open(fake_->services());
    QCOMPARE(d_.find<QLabel>(QStringLiteral("accountTitle"))->text(), title);
    // Cancel exists only when at least one account is stored, so the first account cannot be
    // skipped.
    QCOMPARE(d_.button(QStringLiteral("accountCancel")) != nullptr, stored > 0);
    QCOMPARE(QApplication::focusWidget(), d_.field(QStringLiteral("accountEmail")));
    QVERIFY(!d_.dialog->manual());
    QVERIFY(!shown(d_, QStringLiteral("accountManual")));
    QVERIFY(!shown(d_, QStringLiteral("accountFound")));
    QVERIFY(!shown(d_, QStringLiteral("accountStatus")));
    QVERIFY(!shown(d_, QStringLiteral("accountError")));
    auto *note = d_.find<Note>(QStringLiteral("accountProviderNote"));
    QVERIFY(note->isVisible());
    QCOMPARE(note->text(), generic);
    QCOMPARE(note->iconName(), QStringLiteral("info"));
    // A click beside it never closes it; Escape is Cancel, which is not there at first start.
    QTest::mouseClick(d_.dialog, Qt::LeftButton, {}, QPoint(3, 3));
    // Escape is sent to the focused email field. Only with a stored account does it cancel.
    QTest::keyClick(d_.field(QStringLiteral("accountEmail")), Qt::Key_Escape);
    settle();
    // With no stored account nothing closes. Otherwise the answer becomes the empty string, which
    // means cancelled.
    if (stored == 0) {
      QVERIFY(!d_.answer->has_value());
      QVERIFY(!d_.dialog->finished());
    } else {
      QTRY_VERIFY(d_.answer->has_value());
      QCOMPARE(**d_.answer, QString());
    }
  }

  // Typing an address and then cancelling stores nothing; the one account already stored is still
  // the only one.
  void cancelClosesWithNoAccount() {
    storeAccounts(1);
    d_.open(fake_->services());
    d_.type(QStringLiteral("accountEmail"), QStringLiteral("new@example.org"));
    d_.click(QStringLiteral("accountCancel"));
    QTRY_VERIFY(d_.answer->has_value());
    QCOMPARE(**d_.answer, QString());
    // Only the account stored before the dialog opened remains.
    QCOMPARE(AccountStore::instance().accounts().size(), 1);
  }

  // ---- detection ----

  // The real detection, with providers of its built-in table (no network).
  void detectionFillsTheForm_data() {
    // A row with an empty host takes it from the built-in table inside the test, so the expected
    // host is the same one detection reads.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("inHost");
    QTest::addColumn<int>("inPort");
    QTest::addColumn<QString>("inSec");
    QTest::addColumn<QString>("outHost");
    QTest::addColumn<int>("outPort");
    QTest::addColumn<QString>("outSec");
    QTest::addColumn<QString>("hintKey");  // "" = none
    // The address is typed with spaces and capitals: detection must trim it and match the domain
    // without regard to case.
    QTest::newRow("gmail, spaces and capitals") << "  someone@Gmail.COM " << "imap.gmail.com" << 993 << "ssl"
                                                << "smtp.gmail.com" << 465 << "ssl" << "gmail";
    QTest::newRow("outlook") << "someone@outlook.com" << "" << 993 << "ssl" << "" << 587 << "starttls" << "";
    QTest::newRow("proton bridge") << "someone@proton.me" << "127.0.0.1" << 1143 << "starttls" << "127.0.0.1" << 1025
                                   << "starttls" << "proton";
    QTest::newRow("aol") << "someone@aol.com" << "imap.aol.com" << 993 << "ssl" << "smtp.aol.com" << 465 << "ssl"
                         << "yahoo";
  }

  // Detection is real and the test is held, so the busy state can be checked. The scripted failure
  // then opens the manual part.
  void detectionFillsTheForm() {
    QFETCH(QString, typed);
    QFETCH(QString, inHost);
    QFETCH(int, inPort);
    QFETCH(QString, inSec);
    QFETCH(QString, outHost);
    QFETCH(int, outPort);
    QFETCH(QString, outSec);
    QFETCH(QString, hintKey);
    const QString address = typed.trimmed();
    const QString domain = address.mid(address.indexOf('@') + 1).toLower();
    // Fills only the hosts the row left empty, from the entry whose domain matches. A domain
    // missing from the table leaves inHost empty and fails the next check.
    for (const auto &[d, row] : _known()) {
      if (d != domain) continue;
      if (inHost.isEmpty()) inHost = row.incomingHost;
      if (outHost.isEmpty()) outHost = row.outgoingHost;
    }
    QVERIFY(!inHost.isEmpty());
    // A held test keeps the dialog busy until release(). The scripted failure makes the dialog
    // open the manual part afterwards.
    fake_->realDetection = true;
    fake_->holdTest = true;
    fake_->testAnswer = QStringLiteral("Incoming : the server does not respond.");
    d_.open(fake_->services());
    d_.type(QStringLiteral("accountEmail"), typed);
    d_.type(QStringLiteral("accountPassword"), QStringLiteral("pw"));
    d_.click(QStringLiteral("accountConnect"));

    // Testing: the filled manual part stays hidden; the status names the incoming host.
    QTRY_COMPARE(d_.dialog->progress().value_or(QString()), QStringLiteral("Connecting to ") + inHost + QStringLiteral("…"));
    // Detection receives the trimmed address, not the text as typed.
    QCOMPARE(fake_->detectedFor, QStringList{address});
    QVERIFY(d_.dialog->busy());
    QVERIFY(!shown(d_, QStringLiteral("accountManual")));
    QVERIFY(shown(d_, QStringLiteral("accountStatus")));
    auto *note = d_.find<Note>(QStringLiteral("accountProviderNote"));
    // An empty key in the row maps to hintText(nullopt), so rows with no hint expect an empty
    // hint.
    const std::optional<QString> hint = hintText(hintKey.isEmpty() ? std::nullopt : std::optional<QString>(hintKey));
    QCOMPARE(d_.dialog->hint().value_or(QString()), hint.value_or(QString()));
    // The note shows the lightbulb icon when a hint applies, and the info icon otherwise.
    QCOMPARE(note->iconName(), hint ? QStringLiteral("lightbulb") : QStringLiteral("info"));
    if (hint) QCOMPARE(note->text(), *hint);

    // The test fails: the manual part opens with what was tried; the hint stays.
    fake_->release();
    // Waits until the released test has answered and the dialog is no longer busy.
    QTRY_VERIFY(!d_.dialog->busy());
    QCOMPARE(errorText(d_), QStringLiteral("Incoming : the server does not respond."));
    QVERIFY(shown(d_, QStringLiteral("accountManual")));
    QVERIFY(!shown(d_, QStringLiteral("accountStatus")));
    // After the failure, the note stays visible only when a hint applies.
    QCOMPARE(note->isVisible(), hint.has_value());
    QCOMPARE(d_.field(QStringLiteral("accountInHost"))->text(), inHost);
    QCOMPARE(d_.field(QStringLiteral("accountInPort"))->text(), QString::number(inPort));
    QCOMPARE(d_.find<SecurityBox>(QStringLiteral("accountInSecurity"))->value(), inSec);
    QCOMPARE(d_.field(QStringLiteral("accountOutHost"))->text(), outHost);
    QCOMPARE(d_.field(QStringLiteral("accountOutPort"))->text(), QString::number(outPort));
    QCOMPARE(d_.find<SecurityBox>(QStringLiteral("accountOutSecurity"))->value(), outSec);
    // With no login typed, the login defaults to the address.
    QCOMPARE(d_.field(QStringLiteral("accountLogin"))->text(), address);
    QVERIFY(d_.button(QStringLiteral("accountImap"))->isChecked());
    QCOMPARE(d_.field(QStringLiteral("accountPassword"))->text(), QStringLiteral("pw"));

    // Detection fed the test exactly once, with the detected servers and the IMAP protocol.
    QCOMPARE(fake_->tested.size(), 1);
    const Account &tried = *fake_->tested[0];
    QCOMPARE(tried.email, address);
    QCOMPARE(tried.protocol, QStringLiteral("imap"));
    QCOMPARE(tried.incoming, (ServerSettings{inHost, inPort, inSec}));
    QCOMPARE(tried.outgoing, (ServerSettings{outHost, outPort, outSec}));
    QCOMPARE(tried.login, address);
    // A failed test stores nothing and leaves the dialog open.
    QVERIFY(AccountStore::instance().accounts().isEmpty());
    QVERIFY(!d_.answer->has_value());
  }

  // fake_->detected is left empty, so detection answers nothing and no test is started.
  void detectionFindingNothingOpensTheManualPart() {
    d_.open(fake_->services());
    d_.type(QStringLiteral("accountEmail"), QStringLiteral("me@nowhere.example"));
    d_.type(QStringLiteral("accountPassword"), QStringLiteral("pw"));
    d_.click(QStringLiteral("accountConnect"));
    QTRY_VERIFY(!d_.dialog->busy());
    QCOMPARE(errorText(d_), QStringLiteral("Servers not found: fill in the settings below."));
    QVERIFY(shown(d_, QStringLiteral("accountManual")));
    QVERIFY(!shown(d_, QStringLiteral("accountStatus")));
    QVERIFY(!shown(d_, QStringLiteral("accountProviderNote")));
    QVERIFY(fake_->tested.isEmpty());
    // With the manual part open, the mode button offers to return to automatic setup.
    QCOMPARE(d_.button(QStringLiteral("accountMode"))->text(), QStringLiteral("Automatic setup"));
  }

  // Servers that autodiscovery found outside the address's domain are shown before any password goes there.
  void serversOutsideTheDomainAreShownFirst() {
    // outsideDomain makes the dialog stop before testing, so the user sees the servers first.
    Detected d;
    d.protocol = QStringLiteral("imap");
    d.incoming = {QStringLiteral("imap.elsewhere.example"), 993, QStringLiteral("ssl")};
    d.outgoing = {QStringLiteral("smtp.elsewhere.example"), 465, QStringLiteral("ssl")};
    d.login = QStringLiteral("me@mine.example");
    d.outsideDomain = true;
    fake_->detected = d;
    d_.open(fake_->services());
    d_.type(QStringLiteral("accountEmail"), QStringLiteral("me@mine.example"));
    d_.type(QStringLiteral("accountPassword"), QStringLiteral("pw"));
    d_.click(QStringLiteral("accountConnect"));
    QTRY_VERIFY(!d_.dialog->busy());
    // No test, and so no password, has gone to the other domain's servers yet.
    QVERIFY(fake_->tested.isEmpty());
    QVERIFY(shown(d_, QStringLiteral("accountManual")));
    QVERIFY(errorText(d_).startsWith(QStringLiteral("These servers are not in your address's domain")));
    QCOMPARE(d_.field(QStringLiteral("accountInHost"))->text(), QStringLiteral("imap.elsewhere.example"));
    // Connect again tests what is shown, without detecting again.
    fake_->testAnswer = QStringLiteral("Incoming : refused");
    // The second Connect tests the servers shown in the form; detection is not run again.
    d_.click(QStringLiteral("accountConnect"));
    QTRY_COMPARE(fake_->tested.size(), 1);
    // Detection still ran only once.
    QCOMPARE(fake_->detectedFor.size(), 1);
    QCOMPARE(fake_->tested[0]->incoming.host, QStringLiteral("imap.elsewhere.example"));
  }

  // ---- the form ----

  void formChecksComeFirst_data() {
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("error");
    const QString required = QStringLiteral("Email address and password are required.");
    QTest::newRow("no at-sign") << "someone.example.org" << "pw" << required;
    QTest::newRow("no password") << "someone@example.org" << "" << required;
    QTest::newRow("already added, other case") << " OLD0@Example.ORG " << "pw"
                                                << "This account is already added.";
  }

  void formChecksComeFirst() {
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, error);
    storeAccounts(1);
    d_.open(fake_->services());
    d_.type(QStringLiteral("accountEmail"), email);
    d_.type(QStringLiteral("accountPassword"), password);
    // Return in the password field submits like Connect. The checks must reject the form before
    // detection or any test starts.
    QTest::keyClick(d_.field(QStringLiteral("accountPassword")), Qt::Key_Return);
    settle();
    QCOMPARE(errorText(d_), error);
    QVERIFY(!d_.dialog->busy());
    QVERIFY(!d_.dialog->progress());
    QVERIFY(!d_.dialog->manual());
    QVERIFY(fake_->detectedFor.isEmpty());
    QVERIFY(fake_->tested.isEmpty());
  }

  // Commas become points in addresses, host names and logins, but are kept in the display name and
  // the password.
  void commasBecomePoints_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("replaced");
    QTest::newRow("email") << "accountEmail" << true;
    QTest::newRow("incoming host") << "accountInHost" << true;
    QTest::newRow("outgoing host") << "accountOutHost" << true;
    QTest::newRow("login") << "accountLogin" << true;
    QTest::newRow("name") << "accountName" << false;
    QTest::newRow("password") << "accountPassword" << false;
  }

  void commasBecomePoints() {
    QFETCH(QString, field);
    QFETCH(bool, replaced);
    d_.open(fake_->services());
    d_.click(QStringLiteral("accountMode"));
    QLineEdit *e = d_.field(field);
    // Each comma is replaced as it is typed: "a,b" becomes "a.b".
    QTest::keyClicks(e, QStringLiteral("a,b"));
    QCOMPARE(e->text(), replaced ? QStringLiteral("a.b") : QStringLiteral("a,b"));
    // Pasted in the middle: the cursor stays after what was inserted.
    e->setCursorPosition(1);
    // Inserting ",," at position 1 of "a.b" gives "a...b", or "a,,,b" when nothing is replaced.
    // Either way the cursor ends at 3, that is 1 plus the two inserted characters.
    e->insert(QStringLiteral(",,"));
    QCOMPARE(e->text(), replaced ? QStringLiteral("a...b") : QStringLiteral("a,,,b"));
    QCOMPARE(e->cursorPosition(), 3);
  }

  // Everything but digits is dropped: "1a4-3 " keeps only 1, 4 and 3, giving "143".
  void portsTakeDigitsOnly() {
    d_.open(fake_->services());
    d_.click(QStringLiteral("accountMode"));
    for (const QString &name : {QStringLiteral("accountInPort"), QStringLiteral("accountOutPort")}) {
      d_.type(name, QStringLiteral("1a4-3 "));
      QCOMPARE(d_.field(name)->text(), QStringLiteral("143"));
    }
  }

  // A port no server can have is refused before anything is tested or stored, detected or typed.
  void portsOutOfRangeAreRefused_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<bool>("detected");
    QTest::addColumn<QString>("inPort");
    QTest::addColumn<QString>("outPort");
    QTest::addColumn<QString>("error");
    const QString out = QStringLiteral("Invalid outgoing port: enter a number from 1 to 65535.");
    QTest::newRow("outgoing 70000") << "en" << false << "993" << "70000" << out;
    QTest::newRow("outgoing 0") << "en" << false << "993" << "0" << out;
    // A value too long for any integer must still be refused, not wrapped round into the valid
    // range.
    QTest::newRow("outgoing of twenty digits") << "en" << false << "993" << "99999999999999999999" << out;
    QTest::newRow("incoming 65536, French") << "fr" << false << "65536" << "465"
                                            << QString::fromUtf8("Port de réception invalide : indiquez un nombre de 1 à 65535.");
    // Here nothing is typed. The detected outgoing port 0 must be refused like a typed one, which
    // is why the port columns are empty.
    QTest::newRow("detected port 0") << "en" << true << "" << "" << out;
  }

  void portsOutOfRangeAreRefused() {
    QFETCH(QString, lang);
    QFETCH(bool, detected);
    QFETCH(QString, inPort);
    QFETCH(QString, outPort);
    QFETCH(QString, error);
    setLanguage(lang);
    if (detected) {
      fake_->detected = Detected{QStringLiteral("imap"),
                                 {QStringLiteral("imap.example.net"), 993, QStringLiteral("ssl")},
                                 {QStringLiteral("smtp.example.net"), 0, QStringLiteral("ssl")},
                                 QStringLiteral("bob@example.net"),
                                 std::nullopt};
    }
    // With no scripted error, a test would pass and store the account. A port that slipped past
    // the check would therefore fail the store check below.
    fake_->testAnswer.reset();
    d_.open(fake_->services());
    d_.type(QStringLiteral("accountEmail"), QStringLiteral("bob@example.net"));
    d_.type(QStringLiteral("accountPassword"), QStringLiteral("pw"));
    // In the typed rows the manual part is opened by hand. In the detected row, detection fills
    // it.
    if (!detected) {
      d_.click(QStringLiteral("accountMode"));
      d_.type(QStringLiteral("accountInHost"), QStringLiteral("imap.example.net"));
      d_.type(QStringLiteral("accountInPort"), inPort);
      d_.type(QStringLiteral("accountOutPort"), outPort);
    }
    d_.click(QStringLiteral("accountConnect"));
    // QTRY because, in the detected row, the error comes only after detection has answered.
    QTRY_COMPARE(errorText(d_), error);
    QVERIFY(!d_.dialog->busy());
    QVERIFY(!d_.dialog->progress());
    // The manual part ends up open, so the rejected port can be corrected there.
    QVERIFY(d_.dialog->manual());
    QVERIFY(fake_->tested.isEmpty());
    QVERIFY(AccountStore::instance().accounts().isEmpty());
    QVERIFY(!d_.answer->has_value());
  }

  // 993 and 995 swap with the protocol. 143 and 110 are left alone, since only the standard port
  // of the protocol being left is moved.
  void protocolSwitchMovesOnlyTheStandardPort_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("choice");
    QTest::addColumn<QString>("after");
    QTest::newRow("993 to POP3") << "993" << "pop" << "995";
    QTest::newRow("143 to POP3") << "143" << "pop" << "143";
    QTest::newRow("995 to IMAP") << "995" << "imap" << "993";
    QTest::newRow("110 to IMAP") << "110" << "imap" << "110";
  }

  void protocolSwitchMovesOnlyTheStandardPort() {
    QFETCH(QString, before);
    QFETCH(QString, choice);
    QFETCH(QString, after);
    d_.open(fake_->services());
    d_.click(QStringLiteral("accountMode"));
    // To test switching to IMAP, the form starts from POP3.
    if (choice == QLatin1String("imap")) d_.click(QStringLiteral("accountPop"));
    d_.type(QStringLiteral("accountInPort"), before);
    // The outgoing port is set to 993 to show that a protocol switch leaves it untouched.
    d_.type(QStringLiteral("accountOutPort"), QStringLiteral("993"));
    d_.click(choice == QLatin1String("pop") ? QStringLiteral("accountPop") : QStringLiteral("accountImap"));
    QCOMPARE(d_.dialog->protocol(), choice);
    QCOMPARE(d_.field(QStringLiteral("accountInPort"))->text(), after);
    QCOMPARE(d_.field(QStringLiteral("accountOutPort"))->text(), QStringLiteral("993"));
  }

  void eyeShowsAndHidesThePassword() {
    d_.open(fake_->services());
    QLineEdit *pw = d_.field(QStringLiteral("accountPassword"));
    auto *eye = d_.find<RoundButton>(QStringLiteral("accountEye"));
    QTest::keyClicks(pw, QStringLiteral("abc"));
    // Hidden text shows as one U+2022 bullet per character, here three.
    QCOMPARE(pw->displayText(), QString(3, QChar(0x2022)));
    QCOMPARE(eye->iconName(), QStringLiteral("visibility"));
    QTest::mouseClick(eye, Qt::LeftButton);
    QCOMPARE(pw->displayText(), QStringLiteral("abc"));
    QCOMPARE(eye->iconName(), QStringLiteral("visibility_off"));
    QTest::mouseClick(eye, Qt::LeftButton);
    // A second click returns the field to password echo mode.
    QCOMPARE(pw->echoMode(), QLineEdit::Password);
  }

  // Manual set-up against a test that passes: the account as it is stored.
  void manualEntryBuildsTheAccount_data() {
    QTest::addColumn<int>("stored");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("inPort");
    QTest::addColumn<QString>("outPort");
    QTest::addColumn<QString>("wantLogin");
    QTest::addColumn<int>("wantIn");
    QTest::addColumn<int>("wantOut");
    QTest::addColumn<quint32>("color");
    // Spaces around the address are trimmed. A password made only of spaces is accepted and stored
    // as typed.
    QTest::newRow("spaces around the address, password of spaces")
        << 0 << "  bob@example.net  " << "   " << "" << "993" << "465" << "bob@example.net" << 993 << 465
        << quint32(0xFF00B8E6);
    // The login " bob,smith " is trimmed and its comma replaced, giving "bob.smith". The
    // password's trailing space is kept.
    QTest::newRow("trailing space kept, login given") << 1 << "bob@example.net" << "pa ss " << "  bob,smith "
                                                      << "143" << "587" << "bob.smith" << 143 << 587
                                                      << quint32(0xFF7C4DFF);
    // Empty port fields fall back to 993 incoming and 465 outgoing.
    QTest::newRow("emptied ports, fifth account") << 4 << "bob@example.net" << "p,w" << "" << "" << "" << "bob@example.net"
                                                  << 993 << 465 << quint32(0xFFE91E63);
    QTest::newRow("ninth account") << 8 << "bob@example.net" << "pw" << "" << "995" << "25" << "bob@example.net" << 995
                                   << 25 << quint32(0xFF00B8E6);
  }

  // Each row stores an account through a test that passes, then checks every field of the stored
  // account.
  void manualEntryBuildsTheAccount() {
    QFETCH(int, stored);
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, login);
    QFETCH(QString, inPort);
    QFETCH(QString, outPort);
    QFETCH(QString, wantLogin);
    QFETCH(int, wantIn);
    QFETCH(int, wantOut);
    QFETCH(quint32, color);
    storeAccounts(stored);
    d_.open(fake_->services());
    d_.type(QStringLiteral("accountEmail"), email);
    d_.type(QStringLiteral("accountPassword"), password);
    // The name is trimmed but keeps its comma, so it is stored as "Bob, Smith".
    d_.type(QStringLiteral("accountName"), QStringLiteral("  Bob, Smith "));
    d_.click(QStringLiteral("accountMode"));
    // The host is trimmed and its commas replaced, so it is stored as imap.example.net.
    d_.type(QStringLiteral("accountInHost"), QStringLiteral(" imap,example,net "));
    d_.type(QStringLiteral("accountInPort"), inPort);
    d_.type(QStringLiteral("accountOutHost"), QStringLiteral("smtp.example.net"));
    d_.type(QStringLiteral("accountOutPort"), outPort);
    d_.type(QStringLiteral("accountLogin"), login);
    auto *outSec = d_.find<SecurityBox>(QStringLiteral("accountOutSecurity"));
    outSec->setCurrentIndex(outSec->findData(QStringLiteral("starttls")));
    // setCurrentIndex does not emit activated, which Qt emits only on user interaction. It is
    // emitted by hand so the dialog takes the choice as a user's.
    Q_EMIT outSec->activated(outSec->currentIndex());
    d_.click(QStringLiteral("accountConnect"));

    // A set answer means the dialog closed. Here it closed with the new account's id.
    QTRY_VERIFY(d_.answer->has_value());
    QCOMPARE(fake_->tested.size(), 1);
    QVERIFY(fake_->detectedFor.isEmpty());  // manual set-up detects nothing
    QCOMPARE(AccountStore::instance().accounts().size(), stored + 1);
    const AccountPtr a = AccountStore::instance().accounts().last();
    // The stored account is the very object that was tested, not a copy built afterwards.
    QCOMPARE(a, fake_->tested[0]);
    QCOMPARE(**d_.answer, a->id);
    QCOMPARE(a->email, QStringLiteral("bob@example.net"));
    QCOMPARE(a->name, QStringLiteral("Bob, Smith"));
    QCOMPARE(a->label, QString());
    QCOMPARE(a->protocol, QStringLiteral("imap"));
    QCOMPARE(a->incoming, (ServerSettings{QStringLiteral("imap.example.net"), wantIn, QStringLiteral("ssl")}));
    QCOMPARE(a->outgoing, (ServerSettings{QStringLiteral("smtp.example.net"), wantOut, QStringLiteral("starttls")}));
    QCOMPARE(a->login, wantLogin);
    // The password is stored protected, with the dp: prefix, and unprotecting it gives back
    // exactly what was typed.
    QVERIFY(a->secret.startsWith(QStringLiteral("dp:")));
    QCOMPARE(unprotectSecret(a->secret), password);
    QCOMPARE(a->color, color);
    QVERIFY(!a->avatar);
    QCOMPARE(a->signature, QString());
    // A new account gets no label, avatar or signature text; signatureHtml and signatureOnReply
    // are both set.
    QVERIFY(a->signatureHtml && a->signatureOnReply);
    QVERIFY(!a->id.isEmpty());
  }

  // While the test runs only the manual part can be edited, and edits do not reach the account under test.
  void busyKeepsOnlyTheManualPartUsable() {
    // The test is held, so the dialog stays busy while each control's state is checked.
    storeAccounts(1);
    fake_->holdTest = true;
    fake_->testAnswer = QStringLiteral("Outgoing : refused");
    d_.open(fake_->services());
    d_.type(QStringLiteral("accountEmail"), QStringLiteral("bob@example.net"));
    d_.type(QStringLiteral("accountPassword"), QStringLiteral("pw"));
    d_.click(QStringLiteral("accountMode"));
    d_.type(QStringLiteral("accountInHost"), QStringLiteral("imap.example.net"));
    d_.click(QStringLiteral("accountConnect"));
    QTRY_VERIFY(d_.dialog->busy());
    QCOMPARE(d_.dialog->progress().value_or(QString()), QStringLiteral("Connecting to imap.example.net…"));
    // While busy, the email, password and name fields are disabled.
    for (const char *name : {"accountEmail", "accountPassword", "accountName"})
      QVERIFY2(!d_.field(name)->isEnabled(), name);
    // While busy, mode, import, Cancel and Connect are disabled.
    for (const char *name : {"accountMode", "accountImport", "accountCancel", "accountConnect"})
      QVERIFY2(!d_.button(name)->isEnabled(), name);
    // While busy, the manual part stays editable.
    for (const char *name : {"accountInHost", "accountInPort", "accountOutHost", "accountOutPort", "accountLogin"})
      QVERIFY2(d_.field(name)->isEnabled(), name);
    QVERIFY(d_.find<SecurityBox>(QStringLiteral("accountInSecurity"))->isEnabled());
    QVERIFY(d_.button(QStringLiteral("accountPop"))->isEnabled());
    QTest::keyClick(d_.dialog, Qt::Key_Escape);  // Cancel is disabled, so Escape does nothing
    // Editing the host after the test has started must not change the account being tested.
    d_.type(QStringLiteral("accountInHost"), QStringLiteral("edited.example.net"));
    fake_->release();
    QTRY_VERIFY(!d_.dialog->busy());
    QVERIFY(!d_.dialog->finished());
    QCOMPARE(fake_->tested.size(), 1);
    // The account under test was built when Connect was clicked, so it keeps the host from before
    // the edit.
    QCOMPARE(fake_->tested[0]->incoming.host, QStringLiteral("imap.example.net"));
    QCOMPARE(errorText(d_), QStringLiteral("Outgoing : refused"));
    // Once the failure is shown, Connect can be pressed again.
    QVERIFY(d_.button(QStringLiteral("accountConnect"))->isEnabled());
    QCOMPARE(AccountStore::instance().accounts().size(), 1);
  }

  // ---- closing midway ----

  void closingMidwayStoresNothing_data() {
    // Each row holds a different phase, so the window is closed while that phase is pending.
    QTest::addColumn<QString>("phase");
    QTest::newRow("detection") << "detection";
    QTest::newRow("test") << "test";
    QTest::newRow("import") << "import";
  }

  void closingMidwayStoresNothing() {
    QFETCH(QString, phase);
    Detected d;
    d.protocol = QStringLiteral("imap");
    d.incoming = {QStringLiteral("imap.example.net"), 993, QStringLiteral("ssl")};
    d.outgoing = {QStringLiteral("smtp.example.net"), 465, QStringLiteral("ssl")};
    d.login = QStringLiteral("bob@example.net");
    fake_->detected = d;
    // The import list has one entry, so the import phase has an answer to give once released.
    fake_->found = {found(QStringLiteral("Thunderbird"), QStringLiteral("ann@example.net"), QStringLiteral("imap"),
                          QStringLiteral("imap.example.net"))};
    // Only the phase named by the row is held; the others answer at once.
    fake_->holdDetect = phase == QLatin1String("detection");
    fake_->holdTest = phase == QLatin1String("test");
    fake_->holdImport = phase == QLatin1String("import");
    d_.open(fake_->services());
    d_.type(QStringLiteral("accountEmail"), QStringLiteral("bob@example.net"));
    d_.type(QStringLiteral("accountPassword"), QStringLiteral("pw"));
    // The import phase is started with the import button; the other two with Connect.
    d_.click(phase == QLatin1String("import") ? QStringLiteral("accountImport") : QStringLiteral("accountConnect"));
    QTRY_VERIFY(d_.dialog->busy());
    // Extra event rounds let the held phase settle into its wait before the window goes.
    settle();
    // The window goes, and the dialog with it; then the held answer (a pass) comes.
    d_.host.reset();
    // The dialog was a child of the window, so the QPointer is now null.
    QVERIFY(!d_.dialog);
    // The dialog is destroyed, yet it still answers with the empty string, as for a cancel.
    QTRY_VERIFY(d_.answer->has_value());
    QCOMPARE(**d_.answer, QString());
    // The held phase resumes with no dialog left to receive its answer.
    fake_->release();
    settle(50);
    // Only a held test records its account, because fakeTest appends after the hold and the fake
    // still exists. Even then, nothing is stored.
    QCOMPARE(fake_->tested.size(), phase == QLatin1String("test") ? 1 : 0);
    QVERIFY(AccountStore::instance().accounts().isEmpty());
  }

  // ---- import ----

  void importFillsTheForm_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("status");
    QTest::newRow("fr") << "fr" << "Repris de Thunderbird : tapez le mot de passe.";
    QTest::newRow("en") << "en" << "Imported from Thunderbird: type the password.";
  }

  // Import lists accounts found elsewhere. Clicking one fills the form and keeps the password
  // already typed.
  void importFillsTheForm() {
    QFETCH(QString, lang);
    QFETCH(QString, status);
    setLanguage(lang);
    // Stored so the import can show that an address already present is left out.
    AccountStore::instance().append(storedAccount(QStringLiteral("known@example.org")));
    FoundAccount pop = found(QStringLiteral("Thunderbird"), QStringLiteral("ann@example.net"), QStringLiteral("pop"),
                             QStringLiteral("pop.example.net"));
    // The POP3 entry is changed to port 110 with no security, so the form can be checked to take
    // the imported values rather than defaults.
    pop.incoming.security = QStringLiteral("none");
    pop.incoming.port = 110;
    // The first entry differs from the stored address only in case. The third has a host that
    // begins with the character U+202E.
    fake_->found = {found(QStringLiteral("Thunderbird"), QStringLiteral("KNOWN@example.org"), QStringLiteral("imap"),
                          QStringLiteral("imap.example.org")),
                    pop,
                    found(QStringLiteral("Outlook"), QStringLiteral("bob@example.com"), QStringLiteral("imap"),
                          QStringLiteral("\u202Eimap.example.com"))};
    d_.open(fake_->services());
    // Typed before importing. After choosing an account, the field must still hold it.
    d_.type(QStringLiteral("accountPassword"), QStringLiteral("typed"));
    d_.click(QStringLiteral("accountImport"));
    QTRY_VERIFY(shown(d_, QStringLiteral("accountFound")));
    QVERIFY(!d_.dialog->busy());
    QVERIFY(!shown(d_, QStringLiteral("accountError")));
    QList<QAbstractButton *> cards;
    for (QAbstractButton *b : d_.dialog->findChildren<QAbstractButton *>(QStringLiteral("accountFoundCard")))
      if (b->isVisible()) cards << b;
    QCOMPARE(cards.size(), 2);  // the stored address is left out
    QCOMPARE(cards[0]->accessibleName(), QStringLiteral("ann@example.net"));
    QCOMPARE(cards[1]->accessibleName(), QStringLiteral("bob@example.com"));

    // Choosing a card fills the manual part with that account and closes the list.
    QTest::mouseClick(cards[0], Qt::LeftButton);
    QTRY_VERIFY(!shown(d_, QStringLiteral("accountFound")));
    QVERIFY(d_.dialog->manual());
    QVERIFY(shown(d_, QStringLiteral("accountManual")));
    QCOMPARE(d_.field(QStringLiteral("accountEmail"))->text(), QStringLiteral("ann@example.net"));
    QCOMPARE(d_.field(QStringLiteral("accountName"))->text(), QStringLiteral("Ann Example"));
    QCOMPARE(d_.field(QStringLiteral("accountLogin"))->text(), QStringLiteral("ann"));
    QVERIFY(d_.button(QStringLiteral("accountPop"))->isChecked());
    QCOMPARE(d_.field(QStringLiteral("accountInHost"))->text(), QStringLiteral("pop.example.net"));
    QCOMPARE(d_.field(QStringLiteral("accountInPort"))->text(), QStringLiteral("110"));
    QCOMPARE(d_.find<SecurityBox>(QStringLiteral("accountInSecurity"))->value(), QStringLiteral("none"));
    QCOMPARE(d_.field(QStringLiteral("accountOutHost"))->text(), QStringLiteral("smtp.example.net"));
    QCOMPARE(d_.field(QStringLiteral("accountOutPort"))->text(), QStringLiteral("587"));
    QCOMPARE(d_.find<SecurityBox>(QStringLiteral("accountOutSecurity"))->value(), QStringLiteral("starttls"));
    QCOMPARE(d_.field(QStringLiteral("accountPassword"))->text(), QStringLiteral("typed"));
    // The status names the program the account came from and asks for the password, in the chosen
    // language.
    QCOMPARE(d_.dialog->progress().value_or(QString()), status);
    QVERIFY(shown(d_, QStringLiteral("accountStatus")));
    QCOMPARE(d_.find<QLabel>(QStringLiteral("accountStatusText"))->text(), status);
    QVERIFY(!shown(d_, QStringLiteral("accountError")));
  }

  void importFindingNothingSaysSo_data() {
    // Both rows must end with the same "nothing found" message.
    QTest::addColumn<bool>("allKnown");
    QTest::newRow("nothing found") << false;
    QTest::newRow("all already stored") << true;
  }

  void importFindingNothingSaysSo() {
    QFETCH(bool, allKnown);
    AccountStore::instance().append(storedAccount(QStringLiteral("known@example.org")));
    // This address differs from the stored one only in case, so the only account found is filtered
    // out.
    if (allKnown)
      fake_->found = {found(QStringLiteral("Outlook"), QStringLiteral("Known@Example.org"), QStringLiteral("imap"),
                            QStringLiteral("imap.example.org"))};
    d_.open(fake_->services());
    d_.click(QStringLiteral("accountImport"));
    // Waits for the import to have been asked once before checking the dialog's state.
    QTRY_COMPARE(fake_->imports, 1);
    QTRY_VERIFY(!d_.dialog->busy());
    QCOMPARE(errorText(d_), QStringLiteral("No account found in Thunderbird or Outlook."));
    QVERIFY(!shown(d_, QStringLiteral("accountFound")));
    // No cards were built at all, not merely hidden ones.
    QVERIFY(d_.dialog->findChildren<QAbstractButton *>(QStringLiteral("accountFoundCard")).isEmpty());
  }

  // ---- against the real servers ----

  void serversAcceptTheAccount_data() {
    // The stored count selects the colour: stored % 8 picks the palette entry, so 9 stored
    // accounts give index 1.
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<int>("stored");
    QTest::newRow("IMAP, first account") << "imap" << 0;
    QTest::newRow("IMAP, fifth account") << "imap" << 4;
    QTest::newRow("POP3, tenth account") << "pop" << 9;
  }

  // The dialog's real services test the account against Dovecot and the SMTP sink, then store it.
  void serversAcceptTheAccount() {
    QFETCH(QString, protocol);
    QFETCH(int, stored);
    storeAccounts(stored);
    MailHub &h = hub();
    d_.open(AccountDialogServices::standard(h));
    fillForServers(protocol, DovecotServer::password());
    d_.click(QStringLiteral("accountConnect"));
    // A longer timeout, since a real connection to each server is made.
    QTRY_VERIFY_WITH_TIMEOUT(d_.answer->has_value(), 30000);
    QCOMPARE(AccountStore::instance().accounts().size(), stored + 1);
    const AccountPtr a = AccountStore::instance().accounts().last();
    QCOMPARE(**d_.answer, a->id);
    QCOMPARE(a->email, DovecotServer::user());
    QCOMPARE(a->protocol, protocol);
    // The new account's colour follows the number of accounts already stored, repeating every 8.
    QCOMPARE(a->color, kAccountColors[std::size_t(stored % 8)]);
    QCOMPARE(a->password(), DovecotServer::password());
    // Tested, never kept connected.
    QVERIFY(!h.clientOf(a));
    QCOMPARE(h.stateOf(a->id), AccountState::offline);
    // Written to the store's file with the password protected.
    QVERIFY(a->secret.startsWith(QStringLiteral("dp:")));
    // Reads the store's file as written, to check that the id and the protected secret both
    // reached it.
    const QByteArray file = testsupport::readFile(AccountStore::instance().file());
    QVERIFY(file.contains(a->id.toUtf8()));
    QVERIFY(file.contains(QStringLiteral("\"secret\":\"%1\"").arg(a->secret).toUtf8()));
  }

  void serversRefuseTheAccount_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("smtpClosed");
    QTest::addColumn<QString>("error");  // the start of it, for a network error's own text
    QTest::newRow("wrong password, fr") << "fr" << "wrong" << false << "Réception : identifiant ou mot de passe refusé.";
    QTest::newRow("wrong password, en") << "en" << "wrong" << false << "Incoming : login or password rejected.";
    // Only the start of the message is fixed. The network error's own text follows it.
    QTest::newRow("no SMTP server") << "en" << DovecotServer::password() << true << "Outgoing : ";
  }

  // A refused test shows the server's complaint and leaves the dialog open with nothing stored.
  void serversRefuseTheAccount() {
    QFETCH(QString, lang);
    QFETCH(QString, password);
    QFETCH(bool, smtpClosed);
    QFETCH(QString, error);
    setLanguage(lang);
    d_.open(AccountDialogServices::standard(hub()));
    fillForServers(QStringLiteral("imap"), password);
    // Points the outgoing side at a port of the same group, where this row expects no SMTP server.
    if (smtpClosed) d_.type(QStringLiteral("accountOutPort"), QString::number(dovecot_->base() + 7));
    d_.click(QStringLiteral("accountConnect"));
    // Waiting for busy first ensures the following wait for not busy cannot pass before the test
    // has even started.
    QTRY_VERIFY(d_.dialog->busy());
    QTRY_VERIFY_WITH_TIMEOUT(!d_.dialog->busy(), 30000);
    if (smtpClosed)
      QVERIFY2(errorText(d_).startsWith(error), qPrintable(errorText(d_)));
    else
      QCOMPARE(errorText(d_), error);
    QVERIFY(AccountStore::instance().accounts().isEmpty());
    QVERIFY(!d_.answer->has_value());
    QVERIFY(d_.dialog->manual());
    QVERIFY(!d_.dialog->progress());
    // The password stays in the field, so the user can correct it and try again.
    QCOMPARE(d_.field(QStringLiteral("accountPassword"))->text(), password);
    // A refused account leaves the store's file unwritten.
    QVERIFY(!QFile::exists(AccountStore::instance().file()));
  }

  // IMAP left chosen with POP3's port and no security: the note says what is wrong.
  void imapAtPop3sPortSaysSo() {
    // With the POP3 port and no security, the dialog must report that the port speaks POP3, not
    // IMAP.
    d_.open(AccountDialogServices::standard(hub()));
    fillForServers(QStringLiteral("imap"), DovecotServer::password());
    d_.type(QStringLiteral("accountInPort"), QString::number(dovecot_->pop3Port()));
    auto *inSec = d_.find<SecurityBox>(QStringLiteral("accountInSecurity"));
    // Switching security by hand also needs activated emitted by hand, for the same reason as in
    // manualEntryBuildsTheAccount.
    inSec->setCurrentIndex(inSec->findData(QStringLiteral("none")));
    Q_EMIT inSec->activated(inSec->currentIndex());
    d_.click(QStringLiteral("accountConnect"));
    QTRY_VERIFY(d_.dialog->busy());
    QTRY_VERIFY_WITH_TIMEOUT(!d_.dialog->busy(), 30000);
    QCOMPARE(errorText(d_), QStringLiteral("Incoming : this port speaks POP3, not IMAP."));
    QVERIFY(AccountStore::instance().accounts().isEmpty());
  }

  // The shell's seam opens the dialog and announces the account it returns.
  void shellAnnouncesTheAddedAccount() {
    storeAccounts(1);
    MailHub &h = hub();
    auto host = std::make_unique<QWidget>();
    host->resize(1100, 860);
    host->show();
    QVERIFY(QTest::qWaitForWindowExposed(host.get()));
    // The shell state is given the window as host, so addAccount opens the dialog on it.
    ShellState state(h, AccountStore::instance());
    state.setHost(host.get(), host.get());
    bool done = false;
    // A lambda without captures, taking pointers as parameters: parameters are copied into the
    // coroutine frame, while a capturing lambda's captures would die with the lambda object.
    auto run = [](ShellState *s, bool *flag) -> QCoro::Task<void> {
      co_await s->addAccount();
      *flag = true;
    };
    [[maybe_unused]] QCoro::Task<void> adding = run(&state, &done);
    // Stores the dialog the shell opened in d_, so fillForServers and click act on it.
    QTRY_VERIFY((d_.dialog = host->findChild<AccountDialog *>()) != nullptr);
    fillForServers(QStringLiteral("imap"), DovecotServer::password());
    d_.click(QStringLiteral("accountConnect"));
    QTRY_VERIFY_WITH_TIMEOUT(done, 30000);
    QCOMPARE(AccountStore::instance().accounts().size(), 2);
    // The toast names the added address.
    QVERIFY(state.currentToast());
    QCOMPARE(state.currentToast()->text(), QStringLiteral("Account added: test@example.org"));
    // The shell reopens the view, which connects the new account; it is closed before the test ends.
    const AccountPtr added = AccountStore::instance().accounts().last();
    // Waits until the new account is online and the hub has finished loading, before disconnecting
    // it so no connection outlives the test.
    QTRY_VERIFY_WITH_TIMEOUT(h.stateOf(added->id) == AccountState::online && !h.loading(), 30000);
    QCoro::waitFor(h.disconnect(added));
    d_.dialog.clear();
  }
};

// Creates the application object the widgets need and runs every private slot as a test, with
// init() and cleanup() around each.
QTEST_MAIN(TstAccountDialog)
#include "tst_account_dialog.moc"
