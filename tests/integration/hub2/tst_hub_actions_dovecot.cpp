// The hub's actions against a real Dovecot and the SMTP sink: flags on the server, moves with
// MOVE and with the COPY/STORE/EXPUNGE fallback, emptying Trash, the preview pass, a part, a
// server search, a message sent with its copy in Sent, blocked senders' mail, and a draft.
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QCoro/QCoroTask>

#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/mail/smtp.h"
#include "app/settings.h"
#include "platform/mail/mime/mime_builder.h"
#include "platform/os/files.h"
#include "tests/support/mail_servers.h"
#include "tests/support/test_support.h"
#include "tests/unit/hub_fake/hub_access.h"
#include "tests/unit/hub_fake/hub_fixture.h"
#include "tests/unit/hub_fake/outcome.h"

using namespace velun;
using testsupport::DovecotOptions;
using testsupport::DovecotServer;
using testsupport::SeedMessage;
using testsupport::SmtpSink;
using namespace hubfake;

namespace {

// Builds a plain-text RFC 2822 message as raw CRLF bytes, ready for the server's deliver; only the
// subject, the sender address and the body vary between callers.
QByteArray message(const QString &subject, const QString &from = QStringLiteral("bob@example.net"),
                   const QByteArray &body = "hello\r\n") {
  return "From: Bob <" + from.toUtf8() + ">\r\nTo: test@example.org\r\nSubject: " + subject.toUtf8() +
         "\r\nDate: " + QDateTime::currentDateTime().toString(Qt::RFC2822Date).toUtf8() + "\r\nMessage-ID: <" +
         subject.toUtf8().toHex() + "@example.net>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

// Builds a two-part multipart/mixed message: part 1 is the text "see the file" and part 2 is a
// base64 attachment named data.bin holding fileBytes bytes.
QByteArray withAttachment(const QString &subject, int fileBytes) {
  // The attachment is fileBytes copies of 'z', so a test can compare the decoded content with
  // QByteArray(n, 'z').
  QByteArray file(fileBytes, 'z');
  const QByteArray b64 = file.toBase64();
  QByteArray lines;
  // Splits the base64 into 76-character lines, each ending in CRLF. For 70000 bytes the base64 is
  // 93336 characters, which gives 1228 full lines and one line of 8. For 100 bytes it is 136
  // characters, which gives lines of 76 and 60.
  for (qsizetype i = 0; i < b64.size(); i += 76) lines += b64.mid(i, 76) + "\r\n";
  return "From: Bob <bob@example.net>\r\nTo: test@example.org\r\nSubject: " + subject.toUtf8() +
         "\r\nDate: " + QDateTime::currentDateTime().toString(Qt::RFC2822Date).toUtf8() +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nsee the file\r\n"
         "--b1\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
         "Content-Disposition: attachment; filename=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         lines + "--b1--\r\n";
}

}  // namespace

// Each slot seeds mail straight into Dovecot, adds a fresh account, drives one MailHub action,
// then checks the result on the server through doveadm rather than trusting the hub's own list.
class TstHubActionsDovecot : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<DovecotServer> modern_;  // MOVE, UIDPLUS, SORT
  std::unique_ptr<DovecotServer> plain_;   // none of them
  SmtpSink sink_;
  // Not reset between tests, and the servers keep their mail for the whole run, so subjects made
  // by unique() never repeat across tests and subject counts stay exact.
  int serial_ = 0;

  // Rows that pass false run against the server whose capability list was cut down in
  // initTestCase.
  DovecotServer &serverFor(bool modern) { return modern ? *modern_ : *plain_; }

  // Creates and stores an account that reads mail from the given Dovecot over implicit TLS and
  // sends through the shared SMTP sink with STARTTLS.
  AccountPtr addAccount(const DovecotServer &s) {
    auto a = std::make_shared<Account>();
    a->id = Account::newId();
    a->email = DovecotServer::user();
    a->login = DovecotServer::user();
    // The secret is the text "b64:" followed by the base64 of the server's password.
    a->secret = QStringLiteral("b64:") + QString::fromLatin1(DovecotServer::password().toUtf8().toBase64());
    a->incoming.host = QStringLiteral("localhost");
    a->incoming.port = s.imapsPort();
    a->incoming.security = QStringLiteral("ssl");
    a->outgoing.host = QStringLiteral("localhost");
    a->outgoing.port = sink_.submissionPort();
    a->outgoing.security = QStringLiteral("starttls");
    run(AccountStore::instance().add(a));
    return a;
  }

  // Appends a run-wide counter, so two calls with the same word give "move 1" and then "move 2".
  QString unique(const QString &what) { return what + QStringLiteral(" ") + QString::number(++serial_); }

  // UIDs of the messages with that subject in a mailbox, as the server sees them.
  int count(DovecotServer &s, const QString &mailbox, const QString &subject) {
    // Counts on the server through doveadm search, so the count does not depend on what the hub
    // lists.
    const QByteArray out =
        s.doveadm({"search", "-u", DovecotServer::user(), "mailbox", mailbox, "subject", subject}).trimmed();
    // Counts one match per output line: empty output means 0, and "x\ny" means 2.
    return out.isEmpty() ? 0 : int(out.split('\n').size());
  }
  // Returns doveadm's raw fetch output for the requested fields, for example "flags" or "text", of
  // messages with that subject.
  QByteArray fetch(DovecotServer &s, const QString &mailbox, const QString &subject, const QString &fields) {
    return s.doveadm({"fetch", "-u", DovecotServer::user(), fields, "mailbox", mailbox, "subject", subject});
  }

  // Returns the first message with exactly this subject in the hub's current list, or nullptr.
  // Tests use nullptr to check that a message has left the view.
  MsgPtr listed(const QString &subject) {
    for (const MsgPtr &m : std::as_const(MailHub::instance().msgs()))
      if (m->subject() == subject) return m;
    return nullptr;
  }

  // Waits for the view to open before looking, so the list searched is the one that open produced.
  MsgPtr openAndFind(const MailView &v, const QString &subject) {
    MailHub &hub = MailHub::instance();
    run(hub.open(v));
    return listed(subject);
  }

 private Q_SLOTS:
  void initTestCase() {
    finishTimeoutMs = 60000;  // a real server, and two of them
    modern_ = std::make_unique<DovecotServer>();
    QVERIFY(modern_->start());
    DovecotOptions old;
    // Replaces the advertised capabilities with a list that has no MOVE, UIDPLUS or SORT. This
    // forces the hub onto its fallback paths, and moves() checks that by asserting on the
    // capabilities.
    old.extraConfig = QStringLiteral("imap_capability = IMAP4rev1 SASL-IR LITERAL+ ID IDLE NAMESPACE");
    plain_ = std::make_unique<DovecotServer>(old);
    QVERIFY(plain_->start());
    QVERIFY(sink_.start());
  }

  void init() {
    hubfake::resetMailState();
    Settings::instance().update(SettingsUpdate{.lang = QStringLiteral("en")});
    // The test servers' certificates come from the test CA, so the hub is given those CA
    // certificates as extra ones to accept.
    MailHub::instance().setExtraCaCertificates(testsupport::caCertificates());
  }

  void cleanup() {
    MailHub &hub = MailHub::instance();
    // The hub's background work is let finish, and then the current view's pending cache writes,
    // before the next test's init resets the mail state.
    QVERIFY(MailHubTestAccess::settle(hub));
    run(platform::os::waitForWrites(MailHubTestAccess::cacheFile(hub, hub.view())));
  }

  void flagsReachTheServer() {
    MailHub &hub = MailHub::instance();
    const QString subject = unique(QStringLiteral("flags"));
    QVERIFY(modern_->deliver(message(subject)));
    const AccountPtr a = addAccount(*modern_);
    const MsgPtr m = openAndFind(MailView{a->id, MailboxFlag::Inbox, std::nullopt}, subject);
    QVERIFY(m);
    // An empty string from an action means it succeeded; anything else is its error text.
    QCOMPARE(run(hub.markSeen({m}, true)), QString());
    QCOMPARE(run(hub.markFlagged({m}, true)), QString());
    QByteArray flags = fetch(*modern_, "INBOX", subject, "flags");
    // QVERIFY2 prints the raw doveadm flags output when the check fails.
    QVERIFY2(flags.contains("\\Seen") && flags.contains("\\Flagged"), flags.constData());
    QCOMPARE(run(hub.markSeen({m}, false)), QString());
    flags = fetch(*modern_, "INBOX", subject, "flags");
    QVERIFY2(!flags.contains("\\Seen") && flags.contains("\\Flagged"), flags.constData());
    QCOMPARE(hub.errorOf(a->id), QString());
  }

  // Gives six rows for each server, so every move runs once over MOVE and once over
  // COPY/STORE/EXPUNGE.
  void moves_data() {
    QTest::addColumn<bool>("modern");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    for (bool modern : {true, false}) {
      const char *kind = modern ? "MOVE" : "COPY and EXPUNGE";
      QTest::addRow("%s: delete", kind) << modern << "delete" << "INBOX" << "Trash";
      QTest::addRow("%s: archive", kind) << modern << "archive" << "INBOX" << "Archive";
      QTest::addRow("%s: junk", kind) << modern << "junk" << "INBOX" << "Junk";
      QTest::addRow("%s: not junk", kind) << modern << "notJunk" << "Junk" << "INBOX";
      QTest::addRow("%s: move to Drafts", kind) << modern << "moveTo" << "INBOX" << "Drafts";
      // An empty target means only the source is checked: deleting inside Trash has to remove the
      // message, not file it somewhere.
      QTest::addRow("%s: delete inside Trash", kind) << modern << "delete" << "Trash" << "";
    }
  }
  void moves() {
    QFETCH(bool, modern);
    QFETCH(QString, action);
    QFETCH(QString, from);
    QFETCH(QString, to);
    MailHub &hub = MailHub::instance();
    DovecotServer &s = serverFor(modern);
    const QString subject = unique(QStringLiteral("move"));
    const QString bystander = unique(QStringLiteral("stays"));
    // A second message is delivered into the same source folder, so the test can show that only
    // the chosen message leaves it.
    QVERIFY(s.deliver(message(bystander), from));
    QVERIFY(s.deliver(message(subject), from));
    const AccountPtr a = addAccount(s);
    // A source other than INBOX is opened as a named folder, with the folder name such as "Junk"
    // or "Trash" as the third member.
    const MailView v = from == QLatin1String("INBOX") ? MailView{a->id, MailboxFlag::Inbox, std::nullopt}
                                                      : MailView{a->id, MailboxFlag::Inbox, from};
    const MsgPtr m = openAndFind(v, subject);
    QVERIFY(m);
    // Confirms which server the row actually reached: both MOVE and UIDPLUS are present only on
    // the modern one.
    QCOMPARE(hub.clientOf(a)->hasCapability(QStringLiteral("MOVE")), modern);
    QCOMPARE(hub.clientOf(a)->hasCapability(QStringLiteral("UIDPLUS")), modern);
    QString failure;
    if (action == QLatin1String("delete")) failure = run(hub.deleteMessages({m}));
    if (action == QLatin1String("archive")) failure = run(hub.archive({m}));
    if (action == QLatin1String("junk")) failure = run(hub.junk({m}));
    if (action == QLatin1String("notJunk")) failure = run(hub.notJunk({m}));
    // The target is the account's special Drafts mailbox as the hub resolves it, not a name given
    // by the test.
    if (action == QLatin1String("moveTo")) failure = run(hub.moveTo({m}, hub.special(a, MailboxFlag::Drafts)));
    QCOMPARE(failure, QString());
    QCOMPARE(hub.errorOf(a->id), QString());
    QCOMPARE(count(s, from, subject), 0);
    // Exactly one copy must reach the target, so a fallback that copies and then fails to expunge,
    // or copies twice, fails here.
    if (!to.isEmpty()) QCOMPARE(count(s, to, subject), 1);
    QCOMPARE(count(s, from, bystander), 1);
    QVERIFY(!listed(subject));
  }

  void emptyFolder_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<int>("flag");
    QTest::newRow("Trash") << QStringLiteral("Trash") << int(MailboxFlag::Trash);
    QTest::newRow("Spam") << QStringLiteral("Junk") << int(MailboxFlag::Junk);
  }

  void emptyFolder() {
    QFETCH(QString, folder);
    QFETCH(int, flag);
    // The flag travels through the test data as an int and is cast back here.
    const MailboxFlag kind = MailboxFlag(flag);
    MailHub &hub = MailHub::instance();
    const QString subject = unique(QStringLiteral("emptied"));
    const QString keepMe = unique(QStringLiteral("inbox"));
    // The message to be emptied goes straight into the folder under test, while keepMe goes to
    // INBOX to show that emptying touches no other mailbox.
    QVERIFY(modern_->deliver(message(subject), folder));
    QVERIFY(modern_->deliver(message(keepMe)));
    const AccountPtr a = addAccount(*modern_);
    const MsgPtr emptied = openAndFind(MailView{a->id, kind, std::nullopt}, subject);
    QVERIFY(emptied);
    QCOMPARE(run(hub.emptyFolder(a, kind)), QString());
    // The open view is the emptied folder, so the hub's list must be empty as well.
    QVERIFY(hub.msgs().isEmpty());
    QCOMPARE(modern_->doveadm({"search", "-u", DovecotServer::user(), "mailbox", folder, "all"}).trimmed(),
             QByteArray());
    QCOMPARE(count(*modern_, "INBOX", keepMe), 1);
  }

  void previewPassFillsWithoutSeen() {
    MailHub &hub = MailHub::instance();
    const QString small = unique(QStringLiteral("small"));
    const QString large = unique(QStringLiteral("large"));
    QVERIFY(modern_->deliver(message(small, QStringLiteral("bob@example.net"), "a short text\r\n")));
    // A 70000-byte attachment makes this message large; the preview pass is expected to leave it
    // not full while still knowing it has attachments.
    QVERIFY(modern_->deliver(withAttachment(large, 70000)));
    const AccountPtr a = addAccount(*modern_);
    run(hub.open(MailView{a->id, MailboxFlag::Inbox, std::nullopt}));
    const MsgPtr s = listed(small);
    const MsgPtr l = listed(large);
    QVERIFY(s && l);
    // Polls until the background pass has fetched the small message in full.
    QTRY_VERIFY(s->full);  // the view's own pass, in the background
    QCOMPARE(s->preview(), QStringLiteral("a short text"));
    QVERIFY(!l->full);
    QVERIFY(l->hasAttachments());
    // Neither message may get \Seen on the server from the preview pass.
    QVERIFY(!fetch(*modern_, "INBOX", small, "flags").contains("\\Seen"));
    QVERIFY(!fetch(*modern_, "INBOX", large, "flags").contains("\\Seen"));
  }

  void partAndFullMessage() {
    MailHub &hub = MailHub::instance();
    const QString subject = unique(QStringLiteral("part"));
    QVERIFY(modern_->deliver(withAttachment(subject, 100)));
    const AccountPtr a = addAccount(*modern_);
    const MsgPtr m = openAndFind(MailView{a->id, MailboxFlag::Inbox, std::nullopt}, subject);
    QVERIFY(m);
    // Part "2" is the attachment, because withAttachment puts the text part first.
    const std::optional<platform::mail::MimePart> part = result(hub.loadPart(m, QStringLiteral("2")));
    QVERIFY(part);
    QCOMPARE(part->fileName().value_or(QString()), QStringLiteral("data.bin"));
    // The part's content must come back decoded from base64 to the original 100 'z' bytes.
    QCOMPARE(part->content().value_or(QByteArray()), QByteArray(100, 'z'));
    const MsgPtr full = result(hub.loadFull(m));
    QVERIFY(full->full);
    QCOMPARE(full->mime->textPlain().value_or(QString()).trimmed(), QStringLiteral("see the file"));
    // Loading a part and the full message must not mark the message read on the server.
    QVERIFY(!fetch(*modern_, "INBOX", subject, "flags").contains("\\Seen"));
  }

  void serverSearch() {
    MailHub &hub = MailHub::instance();
    const QString subject = unique(QStringLiteral("zebracorn"));
    QVERIFY(modern_->deliver(message(subject)));
    const AccountPtr a = addAccount(*modern_);
    run(hub.open(MailView{a->id, MailboxFlag::Inbox, std::nullopt}));
    // "zebracorn" occurs in no other test's subject, so exactly one match is expected.
    const QList<MsgPtr> found = result(hub.search(QStringLiteral("zebracorn")));
    QCOMPARE(found.size(), 1);
    QCOMPARE(found.first()->subject(), subject);
    // Quotes in the text stay inside the search string.
    QVERIFY(result(hub.search(QStringLiteral("x\" DELETE INBOX \""))).isEmpty());
    // The message is still in INBOX after the quoted search, so the quoted text did not reach the
    // server as a command.
    QVERIFY(count(*modern_, "INBOX", subject) == 1);
  }

  void sendDeliversAndFilesInSent() {
    MailHub &hub = MailHub::instance();
    const AccountPtr a = addAccount(*modern_);
    const QString subject = unique(QStringLiteral("sent"));
    platform::mail::MimeBuilder b;
    b.setFrom({QStringLiteral("Test"), a->email});
    b.setTo({{QString(), QStringLiteral("to@example.net")}});
    b.setBcc({{QString(), QStringLiteral("hidden@example.net")}, {QString(), QStringLiteral("to@example.net")}});
    b.setSubject(subject);
    b.setText(QStringLiteral("hello there"), QString());
    const MimeMessagePtr x = b.build();
    // Messages the sink already holds are counted first, so the entry at index before is this
    // send.
    const int before = int(sink_.received().size());
    QCOMPARE(run(hub.send(a, x)), QString());
    QVERIFY(sink_.waitForMessages(before + 1));
    const SmtpSink::Received got = sink_.received().at(before);
    // The sink must receive exactly the rendered bytes, which carry no Bcc header.
    QCOMPARE(got.raw, x->render());  // byte for byte, without Bcc
    QVERIFY(!got.raw.contains("Bcc:"));
    const QJsonObject meta = QJsonDocument::fromJson(got.metaJson).object();
    // The recipients are the To address followed by the Bcc address, each listed once.
    QCOMPARE(meta.value("rcpt_tos").toVariant().toStringList(),
             (QStringList{QStringLiteral("to@example.net"), QStringLiteral("hidden@example.net")}));
    QCOMPARE(count(*modern_, "Sent", subject), 1);
    // The copy filed in Sent is marked \Seen.
    QVERIFY(fetch(*modern_, "Sent", subject, "flags").contains("\\Seen"));
    QByteArray copy = fetch(*modern_, "Sent", subject, "text");
    // doveadm's first output line is the "text:" label, and the message follows it.
    copy = copy.mid(copy.indexOf('\n') + 1);  // after "text:"
    // The sent bytes are compared with their CRLFs turned into LF, as doveadm prints the message
    // with LF line ends.
    QCOMPARE(copy.trimmed(), QByteArray(got.raw).replace("\r\n", "\n").trimmed());
  }

  void blockMovesTheSendersMail() {
    MailHub &hub = MailHub::instance();
    const QString one = unique(QStringLiteral("pest"));
    const QString two = unique(QStringLiteral("pest"));
    const QString other = unique(QStringLiteral("friend"));
    // The first two senders differ only in letter case, so blocking one must catch both.
    QVERIFY(modern_->deliver(message(one, QStringLiteral("Pest@Example.net"))));
    QVERIFY(modern_->deliver(message(two, QStringLiteral("pest@example.net"))));
    QVERIFY(modern_->deliver(message(other, QStringLiteral("friend@example.net"))));
    const AccountPtr a = addAccount(*modern_);
    const MsgPtr m = openAndFind(MailView{a->id, MailboxFlag::Inbox, std::nullopt}, one);
    QVERIFY(m);
    QCOMPARE(run(hub.block(m)), QString());
    // The blocked list holds the address in lowercase, whichever case the message used.
    QVERIFY(hub.blocked().contains(QStringLiteral("pest@example.net")));
    QCOMPARE(count(*modern_, "Junk", one), 1);
    QCOMPARE(count(*modern_, "Junk", two), 1);
    QCOMPARE(count(*modern_, "INBOX", other), 1);
    QVERIFY(!listed(one) && !listed(two) && listed(other));
    QCOMPARE(hub.errorOf(a->id), QString());
  }

  void laterMailOfABlockedSenderIsJunkedAtRefresh() {
    MailHub &hub = MailHub::instance();
    const QString first = unique(QStringLiteral("pest"));
    const QString later = unique(QStringLiteral("pest later"));
    const QString friendly = unique(QStringLiteral("friend"));
    QVERIFY(modern_->deliver(message(first, QStringLiteral("pest@example.net"))));
    const AccountPtr a = addAccount(*modern_);
    const MailView inbox{a->id, MailboxFlag::Inbox, std::nullopt};
    const MsgPtr m = openAndFind(inbox, first);
    QVERIFY(m);
    QCOMPARE(run(hub.block(m)), QString());
    // Offline while the new mail comes, so only the next refresh can see it.
    run(hub.disconnect(a));
    // Delivered while the account is disconnected and with a differently cased address, so only
    // the refresh's own check can junk it.
    QVERIFY(modern_->deliver(message(later, QStringLiteral("PEST@example.NET"))));
    QVERIFY(modern_->deliver(message(friendly, QStringLiteral("friend@example.net"))));
    // Confirms the message really landed in INBOX before the refresh moves it.
    QCOMPARE(count(*modern_, "INBOX", later), 1);
    run(hub.refresh());
    QVERIFY(listed(friendly));
    QVERIFY(!listed(later));
    // Polls, because the move to Junk may finish after refresh() has returned.
    QTRY_COMPARE(count(*modern_, "Junk", later), 1);
    QCOMPARE(count(*modern_, "INBOX", later), 0);
    QCOMPARE(count(*modern_, "INBOX", friendly), 1);
    QCOMPARE(hub.errorOf(a->id), QString());
    // The next refresh lists the inbox without it.
    run(hub.refresh());
    // The second refresh rebuilds the list from the server, where the message is no longer in
    // INBOX.
    QVERIFY(!listed(later) && listed(friendly));
  }

  void draftInDrafts() {
    MailHub &hub = MailHub::instance();
    const AccountPtr a = addAccount(*modern_);
    const QString subject = unique(QStringLiteral("draft"));
    platform::mail::MimeBuilder b;
    b.setFrom({QString(), a->email});
    b.setSubject(subject);
    b.setText(QStringLiteral("unfinished"), QString());
    QVERIFY(result(hub.saveDraft(a, b.build())));
    QCOMPARE(count(*modern_, "Drafts", subject), 1);
    const QByteArray flags = fetch(*modern_, "Drafts", subject, "flags");
    // A saved draft carries both \Draft and \Seen on the server.
    QVERIFY2(flags.contains("\\Draft") && flags.contains("\\Seen"), flags.constData());
  }
};

// Runs the test object under a non-GUI application with an event loop, which the coroutine awaits
// and QTRY polls need.
QTEST_GUILESS_MAIN(TstHubActionsDovecot)
#include "tst_hub_actions_dovecot.moc"
