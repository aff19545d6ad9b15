// Sending from the composer to the real SMTP sink, with the undo delay on a manual clock, the
// Reopen action of a failed send, and the answered flag reaching Dovecot.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>

#include "tests/support/mail_servers.h"
#include "tests/support/test_support.h"
#include "tests/ui/composer/composer_fixture.h"
#include "tests/unit/hub_fake/hub_access.h"

using namespace composertest;
using testsupport::DovecotServer;
using testsupport::SmtpSink;

class TstComposerSend : public QObject {
  Q_OBJECT

  std::unique_ptr<DovecotServer> dovecot_;
  SmtpSink sink_;
  Fixture f_;
  AccountPtr account_;  // POP3, sends through the sink

  int received() const { return int(sink_.received().size()); }
  QJsonObject meta(int i) const { return QJsonDocument::fromJson(sink_.received().at(i).metaJson).object(); }
  ComposerWindow *write(const QString &to, const QString &subject, const QString &bcc = QString()) {
    ComposerWindow *c = f_.open({});
    if (!c) return nullptr;
    c->setHtml(false);
    c->toEdit()->setText(to);
    c->bccEdit()->setText(bcc);
    c->subjectEdit()->setText(subject);
    c->bodyEdit()->setPlainText(QStringLiteral("Hello"));
    return c;
  }
  AccountPtr addImapAccount() {
    auto imap = std::make_shared<Account>();
    imap->id = Account::newId();
    imap->email = DovecotServer::user();
    imap->login = DovecotServer::user();
    imap->secret = QStringLiteral("b64:") + QString::fromLatin1(DovecotServer::password().toUtf8().toBase64());
    imap->incoming = ServerSettings{QStringLiteral("localhost"), dovecot_->imapsPort(), QStringLiteral("ssl")};
    imap->outgoing = account_->outgoing;
    return tasktest::await(AccountStore::instance().add(imap)) ? imap : nullptr;
  }
  QPushButton *toastAction() const {
    Toast *t = f_.state->currentToast();
    return t ? t->actionButton() : nullptr;
  }

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY(sink_.start());
    dovecot_ = std::make_unique<DovecotServer>();
    QVERIFY(dovecot_->start());
  }

  void init() {
    hubfake::resetMailState();
    MailHub::instance().setExtraCaCertificates(testsupport::caCertificates());
    Settings::instance().update({.lang = QStringLiteral("en"), .undoSend = 0, .composeHtml = false});
    account_ = Fixture::addAccount(QStringLiteral("test@example.org"));
    QVERIFY(account_);
    account_->outgoing = ServerSettings{QStringLiteral("localhost"), sink_.submissionPort(), QStringLiteral("starttls")};
    f_.setUp();
  }
  void cleanup() {
    QVERIFY(MailHubTestAccess::settle(MailHub::instance()));
    f_.tearDown();
    hubfake::resetMailState();
  }

  // undoSend 0: no "Sending…" toast, the message leaves at once, to the Bcc address only.
  void onlyBccIsSentAtOnce() {
    const int before = received();
    ComposerWindow *c = write(QString(), QStringLiteral("Blind"), QStringLiteral("hidden@example.net"));
    QVERIFY(c);
    QPointer<ComposerWindow> alive(c);
    [[maybe_unused]] QCoro::Task<void> sending = c->send();
    QTRY_VERIFY(!alive);
    QVERIFY(f_.toastText() != QStringLiteral("Sending…"));
    QVERIFY(sink_.waitForMessages(before + 1));
    QCOMPARE(meta(before).value("rcpt_tos").toArray(), QJsonArray({"hidden@example.net"}));
    QVERIFY(!sink_.received().at(before).raw.contains("Bcc:"));
    QTRY_COMPARE(f_.toastText(), QStringLiteral("Message sent"));
  }

  // undoSend 5: the toast offers Undo for 5 s; Undo reopens the message and nothing is sent.
  void undoReopensTheComposer() {
    Settings::instance().update({.undoSend = 5});
    const int before = received();
    ComposerWindow *c = write(QStringLiteral("ann@example.org"), QStringLiteral("Undone"));
    QVERIFY(c);
    QCOMPARE(c->findChild<QLabel *>(QStringLiteral("composerUndo"))->text(), QStringLiteral("Undo for 5 s"));
    c->addAttachments({QStringLiteral("/nonexistent/kept.txt")});
    QPointer<ComposerWindow> alive(c);
    [[maybe_unused]] QCoro::Task<void> sending = c->send();
    QTRY_VERIFY(!alive);
    QTRY_COMPARE(f_.toastText(), QStringLiteral("Sending…"));
    QVERIFY(toastAction());
    QCOMPARE(toastAction()->text(), QStringLiteral("Undo"));
    f_.clock.advance(std::chrono::milliseconds(4900));
    toastAction()->click();
    QTRY_COMPARE(f_.composers().size(), 1);
    ComposerWindow *again = f_.composers().first();
    QCOMPARE(again->toEdit()->text(), QStringLiteral("ann@example.org"));
    QCOMPARE(again->subjectEdit()->text(), QStringLiteral("Undone"));
    QCOMPARE(again->attachments(), QStringList{QStringLiteral("/nonexistent/kept.txt")});
    QVERIFY(!again->html());
    f_.clock.advance(std::chrono::seconds(1));
    QVERIFY(!sink_.waitForMessages(before + 1, 1500));
  }

  // Without Undo the message leaves when the delay ends, not before.
  void sentWhenTheDelayEnds() {
    Settings::instance().update({.undoSend = 5});
    const int before = received();
    ComposerWindow *c = write(QStringLiteral("ann@example.org"), QStringLiteral("Delayed"));
    QVERIFY(c);
    [[maybe_unused]] QCoro::Task<void> sending = c->send();
    QTRY_COMPARE(f_.toastText(), QStringLiteral("Sending…"));
    f_.clock.advance(std::chrono::milliseconds(4990));
    QVERIFY(!sink_.waitForMessages(before + 1, 300));
    f_.clock.advance(std::chrono::milliseconds(20));
    QVERIFY(sink_.waitForMessages(before + 1));
    QTRY_COMPARE(f_.toastText(), QStringLiteral("Message sent"));
  }

  // On IMAP the draft lands in the Drafts folder before the toast says so.
  void draftSavedOnImap() {
    const AccountPtr imap = addImapAccount();
    QVERIFY(imap);
    ComposerWindow *c = f_.open({});
    QVERIFY(c);
    c->setFrom(imap);
    c->subjectEdit()->setText(QStringLiteral("Half written"));
    QPointer<ComposerWindow> alive(c);
    [[maybe_unused]] QCoro::Task<void> closing = c->closeAsked();
    QTRY_VERIFY(f_.question());
    f_.question()->finish(QStringLiteral("save"));
    QTRY_VERIFY_WITH_TIMEOUT(!alive, 20000);
    QCOMPARE(f_.toastText(), QStringLiteral("Draft saved"));
  }

  void failedSendOffersReopen() {
    Settings::instance().update({.lang = QStringLiteral("fr")});
    ComposerWindow *c = write(QStringLiteral("nobody@reject.invalid"), QStringLiteral("Refusé"));
    QVERIFY(c);
    QPointer<ComposerWindow> alive(c);
    [[maybe_unused]] QCoro::Task<void> sending = c->send();
    QTRY_VERIFY(!alive);
    QTRY_VERIFY_WITH_TIMEOUT(f_.toastText().startsWith(QString::fromUtf8("Échec de l'envoi : ")), 20000);
    QVERIFY2(f_.toastText().contains(QStringLiteral("550")), qPrintable(f_.toastText()));
    QVERIFY(toastAction());
    QCOMPARE(toastAction()->text(), QStringLiteral("Rouvrir"));
    toastAction()->click();
    QTRY_COMPARE(f_.composers().size(), 1);
    QCOMPARE(f_.composers().first()->toEdit()->text(), QStringLiteral("nobody@reject.invalid"));
    QCOMPARE(f_.composers().first()->subjectEdit()->text(), QString::fromUtf8("Refusé"));
  }

  // The To line suggests the addresses of the listed messages; a click takes one.
  void suggestionsFromTheList() {
    const AccountPtr imap = addImapAccount();
    QVERIFY(dovecot_->deliver(mail("Suggest")));
    tasktest::await(MailHub::instance().open(MailView{imap->id, MailboxFlag::Inbox, std::nullopt}), 30000);
    ComposerWindow *c = f_.open({});
    QVERIFY(c);
    auto *panel = c->findChild<QListWidget *>(QStringLiteral("addressSuggestions"));
    QVERIFY(panel);
    QTest::keyClicks(c->toEdit(), QStringLiteral("ann@example.org, b"));
    QVERIFY(!panel->isVisible());
    QTest::keyClicks(c->toEdit(), QStringLiteral("o"));
    QTRY_VERIFY(panel->isVisible());
    QCOMPARE(panel->count(), 1);
    QCOMPARE(panel->item(0)->text(), QStringLiteral("Bob <bob@example.net>"));
    QTest::mouseClick(panel->viewport(), Qt::LeftButton, {}, panel->visualItemRect(panel->item(0)).center());
    QCOMPARE(c->toEdit()->text(), QStringLiteral("ann@example.org, Bob <bob@example.net>, "));
    QVERIFY(!panel->isVisible());
  }

  // A reply sent from another account marks the answered message on its own IMAP account.
  void replyMarksTheSourceAnswered() {
    const AccountPtr imap = addImapAccount();
    QVERIFY(imap);
    QVERIFY(dovecot_->deliver(mail("Answer me")));
    MailHub &hub = MailHub::instance();
    tasktest::await(hub.open(MailView{imap->id, MailboxFlag::Inbox, std::nullopt}), 30000);
    MsgPtr source;
    for (const MsgPtr &m : hub.msgs())
      if (m->subject() == QLatin1String("Answer me")) source = m;
    QVERIFY(source);

    const int before = received();
    ComposerWindow *c = f_.open({.replyTo = source});
    QVERIFY(c);
    QCOMPARE(c->from(), imap);
    c->setFrom(account_);
    [[maybe_unused]] QCoro::Task<void> sending = c->send();
    QVERIFY(sink_.waitForMessages(before + 1));
    QCOMPARE(meta(before).value("rcpt_tos").toArray(), QJsonArray({"bob@example.net"}));
    QTRY_VERIFY_WITH_TIMEOUT(QString::fromUtf8(dovecot_->doveadm({"fetch", "-u", DovecotServer::user(), "flags",
                                                                   "mailbox", "INBOX", "subject", "Answer me"}))
                                 .contains(QStringLiteral("\\Answered")),
                             15000);
  }

  // Domains travel as punycode, in the envelope as in the header; a local part beyond ASCII
  // goes with SMTPUTF8, and a server without it refuses the message before it is sent.
  void internationalAddresses() {
    const QString to = QString::fromUtf8("user@bücher.de, jörg@example.net");
    ComposerWindow *c = write(to, QStringLiteral("IDN"));
    QVERIFY(c);
    const int before = received();
    [[maybe_unused]] QCoro::Task<void> sending = c->send();
    QVERIFY(sink_.waitForMessages(before + 1));
    QCOMPARE(meta(before).value("rcpt_tos").toArray(),
             QJsonArray({"user@xn--bcher-kva.de", QString::fromUtf8("jörg@example.net")}));
    QCOMPARE(meta(before).value("mail_options").toArray(), QJsonArray({"SMTPUTF8"}));
    QVERIFY2(sink_.received().at(before).raw.contains("To: user@xn--bcher-kva.de, "),
             sink_.received().at(before).raw.constData());
    QTRY_COMPARE(f_.toastText(), QStringLiteral("Message sent"));

    account_->outgoing.port = sink_.asciiOnlyPort();
    c = write(to, QStringLiteral("IDN refused"));
    QVERIFY(c);
    [[maybe_unused]] QCoro::Task<void> refused = c->send();
    QTRY_COMPARE_WITH_TIMEOUT(
        f_.toastText(),
        QString::fromUtf8("Sending failed: The outgoing server does not accept the international address “jörg@example.net”."),
        20000);
    QVERIFY(!sink_.waitForMessages(before + 2, 500));
  }
};

QTEST_MAIN(TstComposerSend)
#include "tst_composer_send.moc"
