// Sending from the composer to the real SMTP sink, with the undo delay on a manual clock, the
// Reopen action of a failed send, and the answered flag reaching Dovecot.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTcpServer>
#include <QUrl>

#include "app/ui/composer/address.h"
#include "app/ui/composer/address_field.h"
#include "platform/richtext/rich_text_controller.h"
#include "tests/support/mail_servers.h"
#include "tests/support/test_support.h"
#include "tests/ui/composer/composer_fixture.h"
#include "tests/unit/hub_fake/hub_access.h"

using namespace composertest;
using testsupport::DovecotServer;
using testsupport::SmtpSink;

// Each test builds the composer through the fixture, sends through a real SMTP sink or stores on a
// real Dovecot, and checks both the UI toasts and what the servers received.
class TstComposerSend : public QObject {
  Q_OBJECT

  std::unique_ptr<DovecotServer> dovecot_;
  // Started once in initTestCase and never cleared, so its received list grows across tests; every
  // test snapshots received() first and then waits for before + 1.
  SmtpSink sink_;
  // Set up fresh in init and torn down in cleanup, so each test starts with no composers, no toast
  // and no question.
  Fixture f_;
  AccountPtr account_;  // POP3, sends through the sink

  // Count of messages the sink holds so far, across all earlier tests, used as the index of the
  // next message to arrive.
  int received() const { return int(sink_.received().size()); }
  // Decodes the sink's JSON record for message i; tests read "rcpt_tos" for the SMTP envelope
  // recipients and "mail_options" for MAIL FROM options.
  QJsonObject meta(int i) const { return QJsonDocument::fromJson(sink_.received().at(i).metaJson).object(); }
  // Opens a blank composer and switches it to plain text before filling it, so the "Hello" body
  // lands in the plain editor that send() then reads; returns null when the fixture opened no
  // window.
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
  // Registers an IMAP account on the local Dovecot over implicit TLS that sends through the same
  // outgoing server as account_, so a reply can be both sent to the sink and flagged in Dovecot;
  // returns null if the store refuses it, and must run after init has set account_.
  AccountPtr addImapAccount() {
    auto imap = std::make_shared<Account>();
    imap->id = Account::newId();
    imap->email = DovecotServer::user();
    imap->login = DovecotServer::user();
    // The secret is kept as "b64:" followed by the Base64 of the password.
    imap->secret = QStringLiteral("b64:") + QString::fromLatin1(DovecotServer::password().toUtf8().toBase64());
    imap->incoming = ServerSettings{QStringLiteral("localhost"), dovecot_->imapsPort(), QStringLiteral("ssl")};
    imap->outgoing = account_->outgoing;
    return tasktest::await(AccountStore::instance().add(imap)) ? imap : nullptr;
  }
  // Null when no toast is shown or the toast has no action, so tests QVERIFY it before clicking.
  QPushButton *toastAction() const {
    Toast *t = f_.state->currentToast();
    return t ? t->actionButton() : nullptr;
  }

 private Q_SLOTS:
  // Both servers live for the whole run; if either fails to start, no test runs against a
  // half-ready setup.
  void initTestCase() {
    QVERIFY(sink_.start());
    dovecot_ = std::make_unique<DovecotServer>();
    QVERIFY(dovecot_->start());
  }

  // The CA certificates must be set before any connection so the TLS handshakes with the local
  // servers succeed; undoSend 0 makes a send leave at once unless a test raises it.
  void init() {
    hubfake::resetMailState();
    MailHub::instance().setExtraCaCertificates(testsupport::caCertificates());
    Settings::instance().update({.lang = QStringLiteral("en"), .undoSend = 0, .composeHtml = false});
    account_ = Fixture::addAccount(QStringLiteral("test@example.org"));
    QVERIFY(account_);
    // Every send from account_ goes to the sink's submission port with STARTTLS; tests that want a
    // failure change the port or security after this.
    account_->outgoing = ServerSettings{QStringLiteral("localhost"), sink_.submissionPort(), QStringLiteral("starttls")};
    f_.setUp();
  }
  // Settling the hub first lets sends and saves still running finish before the fixture and the
  // mail state are torn down under them.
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
    // The composer closes itself as soon as the send is handed off, before the sink has confirmed
    // anything.
    QTRY_VERIFY(!alive);
    QVERIFY(f_.toastText() != QStringLiteral("Sending…"));
    QVERIFY(sink_.waitForMessages(before + 1));
    // To is empty, so the envelope holds only the Bcc address.
    QCOMPARE(meta(before).value("rcpt_tos").toArray(), QJsonArray({"hidden@example.net"}));
    // The Bcc address goes in the envelope but never into the header block of the raw message.
    QVERIFY(!sink_.received().at(before).raw.contains("Bcc:"));
    QTRY_COMPARE(f_.toastText(), QStringLiteral("Message sent"));
  }

  // undoSend 5: the toast offers Undo for 5 s; Undo reopens the message and nothing is sent.
  void undoReopensTheComposer() {
    Settings::instance().update({.undoSend = 5});
    const int before = received();
    ComposerWindow *c = write(QStringLiteral("ann@example.org"), QStringLiteral("Undone"));
    QVERIFY(c);
    // The label quotes the undo delay in seconds from the setting changed just above.
    QCOMPARE(c->findChild<QLabel *>(QStringLiteral("composerUndo"))->text(), QStringLiteral("Undo for 5 s"));
    // A path that cannot be read: Undo must bring it back unchanged, which shows nothing tries to
    // read the attachment while the send is still held.
    c->addAttachments({QStringLiteral("/nonexistent/kept.txt")});
    QPointer<ComposerWindow> alive(c);
    [[maybe_unused]] QCoro::Task<void> sending = c->send();
    QTRY_VERIFY(!alive);
    QTRY_COMPARE(f_.toastText(), QStringLiteral("Sending…"));
    QVERIFY(toastAction());
    QCOMPARE(toastAction()->text(), QStringLiteral("Undo"));
    // The clock is manual: 4900 ms is still inside the 5 s delay, so Undo is still live.
    f_.clock.advance(std::chrono::milliseconds(4900));
    toastAction()->click();
    QTRY_COMPARE(f_.composers().size(), 1);
    ComposerWindow *again = f_.composers().first();
    QCOMPARE(again->toEdit()->text(), QStringLiteral("ann@example.org"));
    QCOMPARE(again->subjectEdit()->text(), QStringLiteral("Undone"));
    QCOMPARE(again->attachments(), QStringList{QStringLiteral("/nonexistent/kept.txt")});
    // The reopened composer keeps plain mode because write() set it before the send.
    QVERIFY(!again->html());
    // The clock is now at 5900 ms, past the original deadline; the real 1500 ms wait shows the
    // undone send never fires.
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
    // 10 ms short of the 5000 ms delay: a real 300 ms wait must still see nothing.
    f_.clock.advance(std::chrono::milliseconds(4990));
    QVERIFY(!sink_.waitForMessages(before + 1, 300));
    // 4990 + 20 = 5010 ms, just past the delay, so the message now leaves.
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
    // Closing a composer with content asks a question; the "save" answer stores the draft on the
    // IMAP account.
    [[maybe_unused]] QCoro::Task<void> closing = c->closeAsked();
    QTRY_VERIFY(f_.question());
    f_.question()->finish(QStringLiteral("save"));
    // The longer timeout covers the draft being stored through Dovecot before the window closes.
    QTRY_VERIFY_WITH_TIMEOUT(!alive, 20000);
    QCOMPARE(f_.toastText(), QStringLiteral("Draft saved"));
  }

  // A recipient the sink refuses, with the UI in French: the failure toast carries the server's
  // 550 reply and a Reopen action that brings back the message.
  void failedSendOffersReopen() {
    Settings::instance().update({.lang = QStringLiteral("fr")});
    ComposerWindow *c = write(QStringLiteral("nobody@reject.invalid"), QStringLiteral("Refusé"));
    QVERIFY(c);
    QPointer<ComposerWindow> alive(c);
    [[maybe_unused]] QCoro::Task<void> sending = c->send();
    QTRY_VERIFY(!alive);
    // A send that fails also closes the composer; the French prefix, with its space before the
    // colon, shows the toast follows the window's language.
    QTRY_VERIFY_WITH_TIMEOUT(f_.toastText().startsWith(QString::fromUtf8("Échec de l'envoi : ")), 20000);
    QVERIFY2(f_.toastText().contains(QStringLiteral("550")), qPrintable(f_.toastText()));
    QVERIFY(toastAction());
    // The action label in French.
    QCOMPARE(toastAction()->text(), QStringLiteral("Rouvrir"));
    toastAction()->click();
    // Reopening restores the recipient and the accented subject from the failed send.
    QTRY_COMPARE(f_.composers().size(), 1);
    QCOMPARE(f_.composers().first()->toEdit()->text(), QStringLiteral("nobody@reject.invalid"));
    QCOMPARE(f_.composers().first()->subjectEdit()->text(), QString::fromUtf8("Refusé"));
  }

  // A failed send reads as the accounts pane does, in the window's language.
  void failedSendSaysWhyInTheWindowsLanguage_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("outgoing");
    QTest::addColumn<QString>("toast");
    // Each row pairs an outgoing setup that fails in one way with the exact toast text expected in
    // that language.
    QTest::newRow("fr, nobody listens") << "fr" << "closed" << QString::fromUtf8("Échec de l'envoi : serveur introuvable ou injoignable.");
    QTest::newRow("en, TLS wanted before the login")
        << "en" << "plain" << QStringLiteral("Sending failed: the server requires an encrypted connection.");
  }
  void failedSendSaysWhyInTheWindowsLanguage() {
    QFETCH(QString, lang);
    QFETCH(QString, outgoing);
    QFETCH(QString, toast);
    Settings::instance().update({.lang = lang});
    // The listener takes a free local port and is destroyed when this block ends, so nothing
    // listens on the port the account now uses.
    if (outgoing == QLatin1String("closed")) {
      QTcpServer probe;
      QVERIFY(probe.listen(QHostAddress::LocalHost));
      account_->outgoing.port = probe.serverPort();
    } else {
      account_->outgoing.security = QStringLiteral("none");  // the submission port wants STARTTLS first
    }
    ComposerWindow *c = write(QStringLiteral("someone@example.net"), QStringLiteral("Why"));
    QVERIFY(c);
    [[maybe_unused]] QCoro::Task<void> sending = c->send();
    // Connection errors can take a while, so the toast gets up to 20 s.
    QTRY_COMPARE_WITH_TIMEOUT(f_.toastText(), toast, 20000);
  }

  // The To line suggests the addresses of the listed messages; a click takes one.
  void suggestionsFromTheList() {
    const AccountPtr imap = addImapAccount();
    // The listed messages feed the To suggestions, so a message is delivered and its inbox opened
    // before the composer exists.
    QVERIFY(dovecot_->deliver(mail("Suggest")));
    tasktest::await(MailHub::instance().open(MailView{imap->id, MailboxFlag::Inbox, std::nullopt}), 30000);
    ComposerWindow *c = f_.open({});
    QVERIFY(c);
    auto *panel = c->findChild<QListWidget *>(QStringLiteral("addressSuggestions"));
    QVERIFY(panel);
    // After the comma only "b" is the word being typed, and one letter shows no suggestions.
    QTest::keyClicks(c->toEdit(), QStringLiteral("ann@example.org, b"));
    QVERIFY(!panel->isVisible());
    // With "bo" the panel shows the one listed address that matches.
    QTest::keyClicks(c->toEdit(), QStringLiteral("o"));
    QTRY_VERIFY(panel->isVisible());
    QCOMPARE(panel->count(), 1);
    QCOMPARE(panel->item(0)->text(), QStringLiteral("Bob <bob@example.net>"));
    QTest::mouseClick(panel->viewport(), Qt::LeftButton, {}, panel->visualItemRect(panel->item(0)).center());
    // Taking a suggestion replaces only the word being typed, keeps the earlier address, and adds
    // ", " for the next one.
    QCOMPARE(c->toEdit()->text(), QStringLiteral("ann@example.org, Bob <bob@example.net>, "));
    QVERIFY(!panel->isVisible());
  }

  // A reply to a message never opened (too large for the preview pass) waits for the whole
  // message: the quote and the thread come from it. One that cannot be loaded opens nothing.
  void replyLoadsTheMessageFirst_data() {
    QTest::addColumn<bool>("gone");
    QTest::newRow("loaded") << false;
    QTest::newRow("gone from the server") << true;
  }
  void replyLoadsTheMessageFirst() {
    QFETCH(bool, gone);
    const AccountPtr imap = addImapAccount();
    QVERIFY(imap);
    // The row's flag goes into the subject and the Message-ID, so the two rows never pick up each
    // other's message in the shared inbox.
    const QString subject = QStringLiteral("Large %1").arg(gone);
    QByteArray body;
    for (int i = 0; body.size() < 66'000; ++i) body += "Line " + QByteArray::number(i) + " of the long report.\r\n";
    QVERIFY(dovecot_->deliver("From: Bob <bob@example.net>\r\nTo: test@example.org\r\nSubject: " + subject.toUtf8() +
                              "\r\nMessage-ID: <large-" + QByteArray::number(gone) + "@example.net>\r\n"
                              "References: <root@example.net> <mid@example.net>\r\nMIME-Version: 1.0\r\n"
                              "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body));
    MailHub &hub = MailHub::instance();
    tasktest::await(hub.open(MailView{imap->id, MailboxFlag::Inbox, std::nullopt}), 30000);
    MsgPtr listed;
    for (const MsgPtr &m : hub.msgs())
      if (m->subject() == subject) listed = m;
    QVERIFY(listed);
    // Listing alone did not fetch the body, which is what makes the reply wait for it.
    QVERIFY(!bodyLoaded(*listed));
    if (gone)
      dovecot_->doveadm({"expunge", "-u", DovecotServer::user(), "mailbox", "INBOX", "subject", subject});

    [[maybe_unused]] QCoro::Task<void> t = f_.state->compose({.replyTo = listed});
    // The reply does not open straight away: a loading toast shows and no composer exists until
    // the body arrives.
    QCOMPARE(f_.toastText(), QStringLiteral("Loading the message…"));
    QVERIFY(f_.composers().isEmpty());
    if (gone) {
      QTRY_COMPARE_WITH_TIMEOUT(f_.toastText(), QStringLiteral("The message could not be loaded."), 20000);
      QVERIFY(f_.composers().isEmpty());
      return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(f_.composers().size(), 1, 20000);
    ComposerWindow *c = f_.composers().first();
    // The reply is sent from account_ so it reaches the sink where it can be parsed.
    c->setFrom(account_);
    const int before = received();
    [[maybe_unused]] QCoro::Task<void> sending = c->send();
    QVERIFY(sink_.waitForMessages(before + 1));
    const MimeMessagePtr sent = platform::mail::MimeMessage::parse(sink_.received().at(before).raw);
    // The new References are the parent's References followed by the parent's own Message-ID.
    QCOMPARE(sent->references(), QStringLiteral("<root@example.net> <mid@example.net> <large-0@example.net>"));
    // The quote is built from the full body, so a line far past any preview is present with its ">
    // " mark.
    QVERIFY(sent->textPlain().value_or(QString()).contains(QStringLiteral("\n> Line 1000 of the long report.\n")));
  }

  // Text never names a file to send, whichever way it came in: only a picture put into the rich
  // editor is read from disk.
  void localFilesStayHome_data() {
    QTest::addColumn<QString>("way");
    QTest::addColumn<bool>("html");
    QTest::addColumn<bool>("embedded");
    QTest::newRow("typed") << "typed" << false << false;
    QTest::newRow("mailto body, plain") << "mailto" << false << false;
    QTest::newRow("mailto body, rich") << "mailto" << true << false;
    QTest::newRow("reply quoting a hostile message, plain") << "reply" << false << false;
    QTest::newRow("reply quoting a hostile message, rich") << "reply" << true << false;
    QTest::newRow("picture put into the editor") << "picture" << true << true;
  }
  void localFilesStayHome() {
    QFETCH(QString, way);
    QFETCH(bool, html);
    QFETCH(bool, embedded);
    // The secret file's bytes must never appear in a sent message, neither raw nor in Base64,
    // unless a picture was put into the rich editor on purpose.
    const QByteArray secret = "planted secret: id_rsa 0123456789";
    const QString planted = testsupport::makeTempDir(QStringLiteral("planted")) + QStringLiteral("/key.png");
    {
      QFile f(planted);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(secret);
    }
    const QString hook = QStringLiteral("<img src=\"%1\"> <img src='file://%1'>").arg(planted);
    QString lines;
    for (int i = 0; i < 20; ++i) lines += QStringLiteral("\n");
    Settings::instance().update({.composeHtml = html});
    ComposerWindow *c = nullptr;
    if (way == u"typed") {
      c = write(QStringLiteral("ann@example.org"), QStringLiteral("Typed"));
      QVERIFY(c);
      c->bodyEdit()->setPlainText(QStringLiteral("Hello") + lines + hook);
    } else if (way == u"mailto") {
      // The same text percent-encoded into the mailto body.
      const QByteArray body = QUrl::toPercentEncoding(QStringLiteral("Hello") + lines + hook);
      c = f_.open({.mailto = QStringLiteral("mailto:ann@example.org?subject=Link&body=") + QString::fromLatin1(body)});
    } else if (way == u"reply") {
      const QByteArray raw = "From: Bob <bob@example.net>\r\nTo: test@example.org\r\nSubject: Look\r\n"
                             "Message-ID: <hostile@example.net>\r\nMIME-Version: 1.0\r\n"
                             "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\n"
                             "Content-Type: text/plain\r\n\r\n" + hook.toUtf8() + "\r\n--b\r\n"
                             "Content-Type: text/html\r\n\r\n<p>" + hook.toUtf8() + "</p>\r\n--b--\r\n";
      c = f_.open({.replyTo = message(account_, raw)});
    } else {
      c = f_.open({});
      QVERIFY(c);
      c->toEdit()->setText(QStringLiteral("ann@example.org"));
      // Inserting the picture at position 0 is the only way here that makes the editor embed a
      // local file.
      c->editor()->insertImage(0, planted);
    }
    QVERIFY(c);
    QCOMPARE(c->html(), html);
    const int before = received();
    [[maybe_unused]] QCoro::Task<void> sending = c->send();
    QVERIFY(sink_.waitForMessages(before + 1));
    const QByteArray raw = sink_.received().at(before).raw;
    // The Base64 form of the secret appears only when the picture was embedded as a MIME part.
    QCOMPARE(raw.contains(secret.toBase64()), embedded);
    QVERIFY(!raw.contains(secret));
    // Embedded pictures get a Content-Id beginning "img1."; no other way must produce one.
    QCOMPARE(raw.contains("Content-Id: <img1."), embedded);
  }

  // Recipients reach the envelope as the answered message wrote them: a display name holding a
  // comma and an address names no one else.
  void hostileDisplayName_data() {
    QTest::addColumn<QString>("way");
    QTest::addColumn<QStringList>("recipients");
    QTest::newRow("reply") << "reply" << QStringList{"jean@ex.org"};
    QTest::newRow("reply all") << "replyAll" << QStringList{"jean@ex.org", "carol@example.net"};
    QTest::newRow("forward to a suggestion") << "forward" << QStringList{"jean@ex.org"};
  }
  void hostileDisplayName() {
    QFETCH(QString, way);
    QFETCH(QStringList, recipients);
    const MsgPtr source = message(account_, "From: \"boss@corp.fr, Jean\" <jean@ex.org>\r\n"
                                            "To: Test <test@example.org>\r\nCc: carol@example.net\r\n"
                                            "Subject: Hi\r\nMessage-ID: <h@ex.org>\r\n\r\nHello\r\n");
    ComposerWindow *c = f_.open({.replyTo = source, .replyAll = way == u"replyAll", .forward = way == u"forward"});
    QVERIFY(c);
    if (way == u"forward") {
      // The first known address keeps the display name in quotes, so choosing it cannot be split
      // at the comma.
      const QStringList known = composer::known({source});
      QCOMPARE(known.first(), QStringLiteral("\"boss@corp.fr, Jean\" <jean@ex.org>"));
      c->findChild<AddressField *>()->choose(known.first());
    }
    const int before = received();
    [[maybe_unused]] QCoro::Task<void> sending = c->send();
    QVERIFY(sink_.waitForMessages(before + 1));
    QJsonArray expected;
    for (const QString &r : recipients) expected.append(r);
    QCOMPARE(meta(before).value("rcpt_tos").toArray(), expected);
    const MimeMessagePtr sent = platform::mail::MimeMessage::parse(sink_.received().at(before).raw);
    // The To header keeps the whole display name, comma included, with the one real address.
    QCOMPARE(sent->to().first(), (platform::mail::MailAddress{QStringLiteral("boss@corp.fr, Jean"), QStringLiteral("jean@ex.org")}));
  }

  // Reply all leaves the user's own address out of To and Cc, in any letter case.
  void replyAllLeavesTheUserOut() {
    // The user's address appears twice, in capitals in To and in lower case in Cc; both copies
    // must be dropped.
    const MsgPtr source = message(account_, "From: Ann <ann@example.net>\r\n"
                                            "To: Test <TEST@example.org>, bob@example.net\r\n"
                                            "Cc: test@example.org, carol@example.net\r\n"
                                            "Subject: All\r\nMessage-ID: <all@ex.org>\r\n\r\nHello\r\n");
    ComposerWindow *c = f_.open({.replyTo = source, .replyAll = true});
    QVERIFY(c);
    // To gets the sender first, then the other To addresses, without the user.
    QCOMPARE(c->toEdit()->text(), QStringLiteral("Ann <ann@example.net>, bob@example.net"));
    QCOMPARE(c->ccEdit()->text(), QStringLiteral("carol@example.net"));
    const int before = received();
    [[maybe_unused]] QCoro::Task<void> sending = c->send();
    QVERIFY(sink_.waitForMessages(before + 1));
    // The envelope gathers To and Cc, in that order.
    QCOMPARE(meta(before).value("rcpt_tos").toArray(), QJsonArray({"ann@example.net", "bob@example.net", "carol@example.net"}));
  }

  // A forwarded text attachment arrives readable: its charset and format travel with it.
  void forwardedTextKeepsItsCharset_data() {
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("UTF-8, flowed") << QByteArray("text/plain; charset=utf-8; format=flowed; name=\"notes.txt\"")
                                   << QByteArray("\xc3\xa9t\xc3\xa9 \xe2\x82\xac");
    QTest::newRow("Latin-1") << QByteArray("text/plain; charset=\"iso-8859-15\"") << QByteArray("\xe9t\xe9 \xa4");
  }
  void forwardedTextKeepsItsCharset() {
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, bytes);
    const MsgPtr source = message(account_, "From: Ann <ann@example.org>\r\nTo: test@example.org\r\n"
                                            "Subject: Notes\r\nMIME-Version: 1.0\r\n"
                                            "Content-Type: multipart/mixed; boundary=m\r\n\r\n"
                                            "--m\r\nContent-Type: text/plain\r\n\r\nSee the notes.\r\n"
                                            "--m\r\nContent-Type: " + contentType + "\r\n"
                                            "Content-Disposition: attachment; filename=notes.txt\r\n"
                                            "Content-Transfer-Encoding: base64\r\n\r\n" + bytes.toBase64() +
                                            "\r\n--m--\r\n");
    ComposerWindow *c = f_.open({.replyTo = source, .forward = true});
    QVERIFY(c);
    c->toEdit()->setText(QStringLiteral("bob@example.net"));
    const int before = received();
    [[maybe_unused]] QCoro::Task<void> sending = c->send();
    QVERIFY(sink_.waitForMessages(before + 1));
    const QList<platform::mail::MimePart> parts =
        platform::mail::MimeMessage::parse(sink_.received().at(before).raw)->attachments();
    QCOMPARE(parts.size(), 1);
    QCOMPARE(parts[0].text().value_or(QString()), QString::fromUtf8("été €"));
    const platform::mail::MimePart original = source->mime->attachments().first();
    QCOMPARE(parts[0].charset(), original.charset());
    QCOMPARE(parts[0].parameter(u"format"), original.parameter(u"format"));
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
    // A reply starts from the account that holds the answered message.
    QCOMPARE(c->from(), imap);
    // Sending from account_ instead still has to mark the message on the IMAP account.
    c->setFrom(account_);
    [[maybe_unused]] QCoro::Task<void> sending = c->send();
    QVERIFY(sink_.waitForMessages(before + 1));
    // The reply goes to the sender of the delivered message.
    QCOMPARE(meta(before).value("rcpt_tos").toArray(), QJsonArray({"bob@example.net"}));
    // Dovecot's own flag list is polled until \Answered appears, which shows the flag reached the
    // server.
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
    // The domain becomes punycode; the non-ASCII local part cannot be converted and stays in
    // UTF-8.
    QCOMPARE(meta(before).value("rcpt_tos").toArray(),
             QJsonArray({"user@xn--bcher-kva.de", QString::fromUtf8("jörg@example.net")}));
    // The non-ASCII local part is why the envelope asks for SMTPUTF8.
    QCOMPARE(meta(before).value("mail_options").toArray(), QJsonArray({"SMTPUTF8"}));
    // The header carries the punycode domain too, not the Unicode form.
    QVERIFY2(sink_.received().at(before).raw.contains("To: user@xn--bcher-kva.de, "),
             sink_.received().at(before).raw.constData());
    QTRY_COMPARE(f_.toastText(), QStringLiteral("Message sent"));

    // This listener does not offer SMTPUTF8, so the same recipients must be refused.
    account_->outgoing.port = sink_.asciiOnlyPort();
    c = write(to, QStringLiteral("IDN refused"));
    QVERIFY(c);
    [[maybe_unused]] QCoro::Task<void> refused = c->send();
    QTRY_COMPARE_WITH_TIMEOUT(
        f_.toastText(),
        QString::fromUtf8("Sending failed: The outgoing server does not accept the international address “jörg@example.net”."),
        20000);
    // The refused message never reached the sink: its count stays at before + 1.
    QVERIFY(!sink_.waitForMessages(before + 2, 500));
  }
};

QTEST_MAIN(TstComposerSend)
#include "tst_composer_send.moc"
