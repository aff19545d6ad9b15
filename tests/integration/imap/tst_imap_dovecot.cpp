/*
 * Integration tests that drive ImapClient against two local Dovecot servers: a full one and one
 * whose advertised capabilities leave out MOVE and UIDPLUS. initTestCase seeds both servers with
 * the same INBOX of 63 dated messages plus Zeta and Alpha, and seeds the Eight folder on the full
 * server only. Each test opens its own TLS client through connected(), lists folders in kOrder,
 * selects one and blocks on every client task with await; failureOf captures an expected failure
 * instead. Qt runs the slots in declaration order, and later slots add folders and messages, so
 * expectations such as the folder list and INBOX counts depend on that order.
 */
#include <QSignalSpy>
#include <QTest>

#include "platform/mail/imap/imap_client.h"
#include "platform/mail/mime/mime_message.h"
#include "platform/mail/mime/mime_part.h"
#include "tests/support/mail_servers.h"
#include "tests/support/test_support.h"
#include "tests/unit/net/task_wait.h"

using namespace platform::mail;
using namespace std::chrono_literals;
using tasktest::await;
using tasktest::failureOf;
using testsupport::DovecotOptions;
using testsupport::DovecotServer;
using testsupport::SeedMessage;

namespace {

// Special-use order handed to listMailboxes; listingOrder shows folders carrying these flags
// coming first in this order, ahead of all other folders.
const QList<MailboxFlag> kOrder = {MailboxFlag::Inbox,   MailboxFlag::Drafts,  MailboxFlag::Sent,
                                   MailboxFlag::Trash,   MailboxFlag::Archive, MailboxFlag::Junk};

QByteArray plainMessage(const QString &subject, const QDateTime &date, const QByteArray &body = "hello\r\n") {
  return "From: Bob <bob@example.net>\r\nTo: test@example.org\r\nSubject: " + subject.toUtf8() +
         "\r\nDate: " + date.toString(Qt::RFC2822Date).toUtf8() + "\r\nMessage-ID: <" + subject.toUtf8().toHex() +
         "@example.net>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\n\r\n" + body;
}

QByteArray withAttachment(const QDateTime &date) {
  // Section 1 is the text part and section 2 the base64 PDF part; wholeIfSmallAndParts fetches
  // section "2" by number and checks its decoded bytes.
  return "From: Bob <bob@example.net>\r\nTo: test@example.org\r\nSubject: report\r\nDate: " +
         date.toString(Qt::RFC2822Date).toUtf8() +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nsee attached\r\n"
         "--b1\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"r.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "JVBERi0xLjQK\r\n--b1--\r\n";
}

// Raw 8-bit header text, as mailers that skip RFC 2047 write it; the file name too.
QByteArray rawHeaderMessage(const QByteArray &subject, const QByteArray &name, const QByteArray &id) {
  // The subject bytes are used twice, in Subject and as the attachment file name with ".txt", and
  // the id becomes the Message-ID that eightBitHeaders uses to find the row.
  return "From: " + name + " <bob@example.net>\r\nTo: test@example.org\r\nSubject: " + subject +
         "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + id +
         "@example.net>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b\r\nContent-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename=\"" + subject + ".txt\"\r\n\r\nabc\r\n--b--\r\n";
}

// One raw-header case: the bytes written to the server and the text the client must read back from
// them.
struct EightBit {
  // Row name and Message-ID local part.
  const char *id;
  QByteArray subject, name;
  // Expected decoded subject and sender display name.
  QString readSubject, readName;
};

// Function-local static so the data slot and the test index the same list; a row's index stays
// valid between them.
const QList<EightBit> &eightBitCases() {
  static const QList<EightBit> cases = {
      {"latin1", "caf\xe9", "Ren\xe9", QString::fromUtf8("café"), QString::fromUtf8("René")},
      {"cp1252", "\x93quoted\x94 \x96 \x80", "\x84" "Bob\x93", QString::fromUtf8("“quoted” – €"),
       QString::fromUtf8("„Bob“")},
      {"utf8", "Zo\xc3\xab \xe2\x82\xac", "J\xc3\xbcrgen", QString::fromUtf8("Zoë €"), QString::fromUtf8("Jürgen")},
  };
  return cases;
}

// The password defaults to the server's real one; wrongPassword overrides it.
MailAccount account(int port, SocketType socket, QString password = DovecotServer::password()) {
  MailAccount a;
  a.login = DovecotServer::user();
  a.password = password;
  a.incoming = {ServerType::Imap, "localhost", quint16(port), socket};
  return a;
}

// With downloadLimit 2000, the 5000-byte body of "big" comes back partial from fetchWholeIfSmall,
// while the report and Café crème messages come whole. The extra CA certificates come from the
// test support code and are used for the TLS connections to the local servers.
ClientOptions options() {
  ClientOptions o;
  o.connectTimeout = 10s;
  o.writeTimeout = 10s;
  o.responseTimeout = 20s;
  o.downloadLimit = 2000;
  o.extraCaCertificates = testsupport::caCertificates();
  return o;
}

QStringList subjects(const QList<MimeMessagePtr> &list) {
  QStringList out;
  // A missing subject becomes an empty string, so the list stays one entry per message.
  for (const MimeMessagePtr &m : list) out << m->subject().value_or(QString());
  return out;
}

MailboxPtr byPath(const QList<MailboxPtr> &boxes, const QString &path) {
  for (const MailboxPtr &m : boxes)
    if (m->path == path) return m;
  // Callers that may hit a missing path check the result with QVERIFY.
  return nullptr;
}

// The server's own view of one message's flags.
QStringList flagsOf(ImapClient &c, quint32 uid) {
  // Sends a raw UID FETCH through execute, so the answer comes from the server rather than from
  // client-side message state.
  ImapCommand cmd("UID FETCH");
  cmd.number(uid).raw("(FLAGS)");
  const ImapResult r = await(c.execute(std::move(cmd)));
  for (const ImapResponse &u : r.untagged) {
    FetchData f;
    QString why;
    // Untagged FETCH replies for other messages can arrive in the same result, so only the one
    // with the asked UID counts.
    if (u.name == "FETCH" && decodeFetch(u, &f, &why) && f.meta.uid == uid) {
      QStringList flags = f.meta.flags;
      // \Recent depends on the session, so it is dropped; sorting makes comparisons independent of
      // server order.
      flags.removeAll("\\Recent");
      flags.sort();
      return flags;
    }
  }
  // Empty when no matching FETCH came back.
  return {};
}

}  // namespace

// One fixture shared by all slots, so the servers and their seeded mail persist across tests.
class TestImapDovecot : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void initTestCase();
  void logins_data();
  void logins();
  void wrongPassword();
  void listingOrder();
  void sortAndPages();
  void wholeIfSmallAndParts();
  void search();
  void flags();
  void eightBitHeaders_data();
  void eightBitHeaders();
  void searchTextControls_data();
  void searchTextControls();
  void moveAndFallback_data();
  void moveAndFallback();
  void appendSentAndDraft();
  void idleSeesDelivery();
  void watchFetchesAfterAnExpunge();

 private:
  std::unique_ptr<ImapClient> connected(DovecotServer &server);
  std::unique_ptr<DovecotServer> server_;
  std::unique_ptr<DovecotServer> plainServer_;  // no MOVE, no UIDPLUS
  // Captured once so seeded dates and the date windows checked later agree.
  QDateTime now_ = QDateTime::currentDateTime();
};

std::unique_ptr<ImapClient> TestImapDovecot::connected(DovecotServer &server) {
  // Always implicit TLS on the imaps port of whichever server is passed.
  auto c = std::make_unique<ImapClient>(account(server.imapsPort(), SocketType::Tls), options());
  await(c->connectToServer());
  return c;
}

void TestImapDovecot::initTestCase() {
  DovecotOptions both;
  server_ = std::make_unique<DovecotServer>(both);
  // start() must succeed before seeding; a failed QVERIFY ends initTestCase and the run.
  QVERIFY(server_->start());
  DovecotOptions limited;
  // The overridden capability list leaves out MOVE and UIDPLUS, forcing the client's fallback path
  // in moveAndFallback.
  limited.extraConfig = "imap_capability = IMAP4rev1 SASL-IR LITERAL+ ID IDLE SORT SPECIAL-USE NAMESPACE";
  plainServer_ = std::make_unique<DovecotServer>(limited);
  QVERIFY(plainServer_->start());
  for (DovecotServer *s : {server_.get(), plainServer_.get()}) {
    QList<SeedMessage> inbox;
    // Ten old messages, then fifty within the last sixty days, newest last.
    for (int i = 0; i < 10; ++i) {
      // i runs 0..9, giving ages of 400 to 409 days, all outside the 60-day window.
      const QDateTime d = now_.addDays(-400 - i);
      inbox.append({plainMessage(QStringLiteral("old %1").arg(i), d), d});
    }
    for (int i = 0; i < 50; ++i) {
      // Starts 50 days back, one hour apart: "recent 00" is the oldest and "recent 49" is 49 hours
      // later; the zero padding keeps the names at two digits.
      const QDateTime d = now_.addDays(-50).addSecs(3600 * i);
      inbox.append({plainMessage(QStringLiteral("recent %1").arg(i, 2, 10, QLatin1Char('0')), d), d});
    }
    // The only message with "needle" in its body and "crème" in its subject; the search tests
    // expect it alone.
    inbox.append({plainMessage(QString::fromUtf8("Café crème"), now_.addSecs(-60), "needle in here\r\n"),
                  now_.addSecs(-60)});
    // A 5000-byte body, over the 2000 downloadLimit.
    inbox.append({plainMessage("big", now_.addSecs(-50), QByteArray(5000, 'b') + "\r\n"), now_.addSecs(-50)});
    // Newest INBOX message, 40 seconds old; total INBOX is 10 + 50 + 3 = 63.
    inbox.append({withAttachment(now_.addSecs(-40)), now_.addSecs(-40)});
    QVERIFY(s->seed("INBOX", inbox));
    // Zeta is seeded before Alpha, yet listingOrder expects Alpha first, so the listing orders
    // ordinary folders by name.
    QVERIFY(s->seed("Zeta", {{plainMessage("z", now_), now_}}));
    QVERIFY(s->seed("Alpha", {{plainMessage("a", now_), now_}}));
  }
  QList<SeedMessage> eight;
  // Every case goes into one folder; rows tell them apart by Message-ID.
  for (const EightBit &e : eightBitCases()) eight.append({rawHeaderMessage(e.subject, e.name, e.id), now_});
  QVERIFY(server_->seed("Eight", eight));
}

void TestImapDovecot::logins_data() {
  QTest::addColumn<int>("which");  // 0 plain, 1 starttls, 2 imaps
  QTest::newRow("plain") << 0;
  QTest::newRow("starttls") << 1;
  QTest::newRow("imaps") << 2;
}

void TestImapDovecot::logins() {
  QFETCH(int, which);
  // Plain and STARTTLS share the IMAP port; only implicit TLS uses the imaps port.
  const int port = which == 2 ? server_->imapsPort() : server_->imapPort();
  const SocketType socket = which == 0 ? SocketType::Plain : which == 1 ? SocketType::StartTls : SocketType::Tls;
  ImapClient c(account(port, socket), options());
  await(c.connectToServer());
  QVERIFY(c.isConnected());
  // Shown only after login: read again then.
  QVERIFY(c.hasCapability("SORT"));
  QVERIFY(c.hasCapability("MOVE"));
  QVERIFY(c.hasCapability("UIDPLUS"));
  await(c.disconnectFromServer());
  QVERIFY(!c.isConnected());
}

void TestImapDovecot::wrongPassword() {
  ImapClient c(account(server_->imapsPort(), SocketType::Tls, "wrong"), options());
  // failureOf yields the error of a failing task; the exact user-facing text is also checked.
  const auto e = failureOf(c.connectToServer());
  QVERIFY(e);
  QCOMPARE(e->kind(), MailError::Kind::Auth);
  QCOMPARE(e->text(), QStringLiteral("Authentication failed."));
}

void TestImapDovecot::listingOrder() {
  auto c = connected(*server_);
  const QList<MailboxPtr> boxes = await(c->listMailboxes(kOrder));
  QStringList paths;
  for (const MailboxPtr &m : boxes) paths.append(m->path);
  // Flagged folders in kOrder order, then Alpha, Eight, Zeta by name; Watched and the created
  // folder do not exist yet because those slots run later.
  QCOMPARE(paths, QStringList({"INBOX", "Drafts", "Sent", "Trash", "Archive", "Junk", "Alpha", "Eight", "Zeta"}));
  QVERIFY(boxes[0]->flags.has(MailboxFlag::Inbox));
  QVERIFY(boxes[3]->flags.has(MailboxFlag::Trash));
  // Index 6 is Alpha, an ordinary folder.
  QVERIFY(!boxes[6]->flags.has(MailboxFlag::Inbox));
  await(c->disconnectFromServer());
}

void TestImapDovecot::sortAndPages() {
  auto c = connected(*server_);
  const QList<MailboxPtr> boxes = await(c->listMailboxes(kOrder));
  const MailboxPtr inbox = await(c->select(boxes[0]));
  QCOMPARE(inbox->messageCount, 63);
  QVERIFY(inbox->uidValidity != 0);
  const QList<quint32> all = await(c->sortByDateDescending(std::nullopt));
  QCOMPARE(all.size(), 63);
  const QList<quint32> window = await(c->sortByDateDescending(QDate::currentDate().addDays(-60)));
  // 53 = the 50 recent messages plus the 3 newest; the 10 old ones fall outside the 60 days.
  QCOMPARE(window.size(), 53);
  // Both lists are newest first, so the window is a prefix of the full sort.
  QCOMPARE(window, all.first(53));
  const QList<MimeMessagePtr> page = await(c->fetchByUids(window.first(40)));
  QCOMPARE(page.size(), 40);
  QStringList got = subjects(page);
  QVERIFY(got.contains("report"));
  // The first 40 are report, big, Café crème and recent 49 down to recent 13, so recent 00 is left
  // out.
  QVERIFY(got.contains("recent 49"));
  QVERIFY(!got.contains("recent 00"));
  for (const MimeMessagePtr &m : page) {
    QVERIFY(m->meta().uid);
    QVERIFY(m->meta().size);
    QVERIFY(m->bodyStructure());
  }
  // Component paging: by sequence number, newest page first.
  const QList<MimeMessagePtr> p1 = await(c->fetchPage(1, 40));
  QCOMPARE(p1.size(), 40);
  // Page 1 holds the last 40 sequence numbers: 63 - 40 + 1 = 24 through 63, listed oldest first.
  QCOMPARE(p1.first()->meta().sequence, 24);
  QCOMPARE(p1.last()->meta().sequence, 63);
  const QList<MimeMessagePtr> p2 = await(c->fetchPage(2, 40));
  // The remaining 23 messages, sequences 1 to 23.
  QCOMPARE(p2.size(), 23);
  QCOMPARE(p2.first()->meta().sequence, 1);
  await(c->disconnectFromServer());
}

void TestImapDovecot::wholeIfSmallAndParts() {
  auto c = connected(*server_);
  const QList<MailboxPtr> boxes = await(c->listMailboxes(kOrder));
  await(c->select(boxes[0]));
  const QList<quint32> all = await(c->sortByDateDescending(std::nullopt));
  // report (newest), big, Café crème.
  const QList<MimeMessagePtr> got = await(c->fetchWholeIfSmall(all.first(3)));
  QCOMPARE(got.size(), 3);
  int full = 0;
  for (const MimeMessagePtr &m : got) {
    const bool big = m->subject() == std::optional<QString>("big");
    QCOMPARE(m->isFull(), !big);
    if (!big) ++full;
  }
  QCOMPARE(full, 2);
  // Fetching must leave \Seen unset on every fetched message.
  for (const MimeMessagePtr &m : got) QVERIFY(!flagsOf(*c, *m->meta().uid).contains("\\Seen"));
  // The attachment by its section number, and the whole message, still without \Seen.
  const quint32 report = all.first();
  MessageMeta meta;
  meta.uid = report;
  const FetchedPart part = await(c->fetchPart(meta, "2"));
  QVERIFY(part.header.contains("application/pdf"));
  QCOMPARE(part.body.trimmed(), QByteArray("JVBERi0xLjQK"));
  // Builds the part from its header and body bytes, so content() applies the base64 transfer
  // encoding.
  const MimePart decoded = MimePart::fromSectionBytes(part.header, part.body, part.fetchId);
  QCOMPARE(decoded.content(), std::optional<QByteArray>(QByteArray("%PDF-1.4\n")));
  const MimeMessagePtr whole = await(c->fetchWhole(meta));
  QVERIFY(whole->isFull());
  QVERIFY(whole->hasAttachments());
  QVERIFY(!flagsOf(*c, report).contains("\\Seen"));
  MessageMeta missing;
  missing.uid = 999999;
  // A UID that does not exist makes fetchWhole fail.
  QVERIFY(failureOf(c->fetchWhole(missing)));
  await(c->disconnectFromServer());
}

void TestImapDovecot::search() {
  auto c = connected(*server_);
  const QList<MailboxPtr> boxes = await(c->listMailboxes(kOrder));
  await(c->select(boxes[0]));
  // Matched by body text only.
  QCOMPARE(subjects(await(c->search("needle", 60))), QStringList{QString::fromUtf8("Café crème")});
  QCOMPARE(subjects(await(c->search(QString::fromUtf8("crème"), 60))),
           QStringList{QString::fromUtf8("Café crème")});
  // Only the fifty recent subjects contain "recent".
  QCOMPARE(await(c->search("recent", 60)).size(), 50);
  // "line" appears nowhere in the seeded INBOX.
  QCOMPARE(await(c->search("line", 20)).size(), 0);
  QCOMPARE(await(c->search("o", 7)).size(), 7);  // the page size bounds the answer
  await(c->disconnectFromServer());
}

void TestImapDovecot::eightBitHeaders_data() {
  QTest::addColumn<int>("which");
  for (int i = 0; i < eightBitCases().size(); ++i) QTest::newRow(eightBitCases()[i].id) << i;
}

// The list row (ENVELOPE, BODYSTRUCTURE), the opened message and a cache record read alike.
void TestImapDovecot::eightBitHeaders() {
  QFETCH(int, which);
  const EightBit &e = eightBitCases()[which];
  auto c = connected(*server_);
  const QList<MailboxPtr> boxes = await(c->listMailboxes(kOrder));
  await(c->select(byPath(boxes, "Eight")));
  MimeMessagePtr row;
  // Page 1 of 40 covers the whole folder; the Message-ID built from the case id picks this case's
  // row.
  for (const MimeMessagePtr &m : await(c->fetchPage(1, 40)))
    if (m->messageId() == "<" + QString::fromLatin1(e.id) + "@example.net>") row = m;
  QVERIFY(row);
  const MimeMessagePtr opened = await(c->fetchWhole(row->meta()));
  // Rebuilt from already decoded fields, as a stored record would be; the decoded text must
  // survive the round trip.
  const MimeMessagePtr cached = MimeMessage::fromFields(row->meta(), row->from().value(0), row->subject(), row->date());
  for (const MimeMessagePtr &m : {row, opened, cached}) {
    QCOMPARE(m->subject(), std::optional<QString>(e.readSubject));
    QCOMPARE(m->from().value(0).name, e.readName);
  }
  // The rebuilt message is made without a body structure, so only row and opened are checked for
  // the file name.
  for (const MimeMessagePtr &m : {row, opened})
    QCOMPARE(m->attachments().value(0).fileName(), std::optional<QString>(e.readSubject + ".txt"));
  await(c->disconnectFromServer());
}

void TestImapDovecot::searchTextControls_data() {
  QTest::addColumn<QString>("text");
  // An explicit length of 7 keeps the embedded NUL, which a plain C-string conversion would stop
  // at.
  QTest::newRow("NUL") << QString::fromUtf8("needle\0", 7);
  QTest::newRow("NUL inside") << QString::fromUtf8("nee\0dle", 7);
  QTest::newRow("line break") << QStringLiteral("needle\r\n");
  QTest::newRow("escape and DEL") << QStringLiteral("ne\x1b" "edle\x7f");
  QTest::newRow("C1 control") << QString::fromUtf8("nee\xc2\x85" "dle");
}

// Control characters never reach the server: a NUL made it match every message.
void TestImapDovecot::searchTextControls() {
  QFETCH(QString, text);
  auto c = connected(*server_);
  const QList<MailboxPtr> boxes = await(c->listMailboxes(kOrder));
  await(c->select(boxes[0]));
  // Once the control characters are dropped, each row leaves "needle", so only Café crème may
  // match.
  QCOMPARE(subjects(await(c->search(text, 60))), QStringList{QString::fromUtf8("Café crème")});
  await(c->disconnectFromServer());
}

void TestImapDovecot::flags() {
  auto c = connected(*server_);
  const QList<MailboxPtr> boxes = await(c->listMailboxes(kOrder));
  // Alpha holds only the message "a".
  await(c->select(byPath(boxes, "Alpha")));
  const QList<MimeMessagePtr> page = await(c->fetchPage(1, 40));
  QCOMPARE(page.size(), 1);
  const MessageMeta meta = page[0]->meta();
  await(c->markSeen({meta}, true));
  await(c->markFlagged({meta}, true));
  // flagsOf sorts, so the expected list is in sorted order.
  QCOMPARE(flagsOf(*c, *meta.uid), QStringList({"\\Flagged", "\\Seen"}));
  await(c->markSeen({meta}, false));
  await(c->markAnswered({meta}));
  // Clearing \Seen leaves \Flagged untouched; \Answered is added.
  QCOMPARE(flagsOf(*c, *meta.uid), QStringList({"\\Answered", "\\Flagged"}));
  // By sequence number when there is no UID.
  MessageMeta bySequence;
  // Sequence 1 is the same single message as meta.uid.
  bySequence.sequence = 1;
  await(c->markFlagged({bySequence}, false));
  QCOMPARE(flagsOf(*c, *meta.uid), QStringList({"\\Answered"}));
  await(c->disconnectFromServer());
}

void TestImapDovecot::moveAndFallback_data() {
  QTest::addColumn<bool>("limited");
  // Runs on the full server with MOVE.
  QTest::newRow("MOVE") << false;
  // Runs on the limited server, without MOVE or UIDPLUS.
  QTest::newRow("COPY, \\Deleted, EXPUNGE") << true;
}

void TestImapDovecot::moveAndFallback() {
  QFETCH(bool, limited);
  DovecotServer &server = limited ? *plainServer_ : *server_;
  auto c = connected(server);
  QCOMPARE(c->hasCapability("MOVE"), !limited);
  QCOMPARE(c->hasCapability("UIDPLUS"), !limited);
  const QList<MailboxPtr> boxes = await(c->listMailboxes(kOrder));
  const MailboxPtr zeta = byPath(boxes, "Zeta");
  const MailboxPtr archive = byPath(boxes, "Archive");
  await(c->select(zeta));
  const QList<MimeMessagePtr> page = await(c->fetchPage(1, 40));
  QCOMPARE(page.size(), 1);
  await(c->moveMessages({*page[0]->meta().uid}, archive));
  // Zeta must be empty on both paths, so the fallback has to expunge the copied original.
  QCOMPARE(await(c->select(zeta))->messageCount, 0);
  const MailboxPtr moved = await(c->select(archive));
  QCOMPARE(moved->messageCount, 1);
  QCOMPARE(subjects(await(c->fetchPage(1, 40))), QStringList{"z"});
  // Emptying a folder for good.
  await(c->deleteAll());
  QCOMPARE(await(c->select(archive))->messageCount, 0);
  await(c->disconnectFromServer());
}

void TestImapDovecot::appendSentAndDraft() {
  auto c = connected(*server_);
  const QList<MailboxPtr> boxes = await(c->listMailboxes(kOrder));
  // Over 300 KiB of body, so the append carries a large literal.
  const QByteArray raw = plainMessage("sent copy", now_, QByteArray(300 * 1024, 'x') + "\r\n");
  await(c->append(c->mailboxWithFlag(MailboxFlag::Sent), raw, {"\\Seen"}));
  // saveDraft picks the Drafts folder itself; the loop below expects \Seen and \Draft there.
  await(c->saveDraft(plainMessage("a draft", now_)));
  for (const auto &[flag, subject, wanted] :
       {std::tuple{MailboxFlag::Sent, "sent copy", QStringList{"\\Seen"}},
        std::tuple{MailboxFlag::Drafts, "a draft", QStringList{"\\Seen", "\\Draft"}}}) {
    const MailboxPtr box = await(c->select(c->mailboxWithFlag(flag)));
    QCOMPARE(box->messageCount, 1);
    const QList<MimeMessagePtr> page = await(c->fetchPage(1, 40));
    QCOMPARE(subjects(page), QStringList{subject});
    // \Recent is dropped and both lists sorted so flag order does not matter.
    QStringList got = page[0]->meta().flags, want = wanted;
    got.removeAll("\\Recent");
    got.sort();
    want.sort();
    QCOMPARE(got, want);
  }
  const MailboxPtr created = await(c->createMailbox(QString::fromUtf8("Entwürfe alt")));
  // The name is sent in IMAP's modified UTF-7, where the non-ASCII letter becomes an &…- run.
  QCOMPARE(created->encodedPath, QByteArray("Entw&APw-rfe alt"));
  QCOMPARE(await(c->select(created))->messageCount, 0);
  await(c->disconnectFromServer());
}

void TestImapDovecot::idleSeesDelivery() {
  auto c = connected(*server_);
  QVERIFY(c->hasCapability("IDLE"));
  const QList<MailboxPtr> boxes = await(c->listMailboxes(kOrder));
  await(c->select(boxes[0]));
  QSignalSpy arrived(c.get(), &MailClient::newMessage);
  // Watching must be active before delivery, or the arrival would not come through the watch.
  c->startWatch(5);
  QTRY_VERIFY(c->isWatching());
  QVERIFY(server_->deliver(plainMessage("delivered while idle", QDateTime::currentDateTime())));
  // Delivery and the IDLE notice can take a while, so up to 15 seconds are allowed; this adds a
  // 64th INBOX message after the counting tests have run.
  QTRY_VERIFY_WITH_TIMEOUT(arrived.size() == 1, 15000);
  const auto m = arrived[0][0].value<MimeMessagePtr>();
  QCOMPARE(m->subject(), std::optional<QString>("delivered while idle"));
  QVERIFY(!m->isSeen());
  // Commands still work while watching: the idle is left and resumed around them.
  const QList<quint32> all = await(c->sortByDateDescending(std::nullopt));
  // The delivered message is the newest, so it sorts first.
  QCOMPARE(all.first(), *m->meta().uid);
  await(c->stopWatch());
  QVERIFY(!c->isWatching());
  await(c->disconnectFromServer());
}

// New mail that the watch is about to fetch while a command queued before it expunges an older
// message: the watch asks for what is there once its turn comes, announces the mail and goes on.
void TestImapDovecot::watchFetchesAfterAnExpunge() {
  // Seeded during the run, so the folder did not exist when listingOrder checked the list.
  QVERIFY(server_->seed("Watched", {{plainMessage("w1", now_), now_}, {plainMessage("w2", now_), now_}}));
  auto c = connected(*server_);
  const QList<MailboxPtr> boxes = await(c->listMailboxes(kOrder));
  const MailboxPtr watched = byPath(boxes, "Watched");
  QVERIFY(watched);
  await(c->select(watched));
  const QList<MimeMessagePtr> listed = await(c->fetchPage(1, 40));
  QCOMPARE(subjects(listed), (QStringList{"w1", "w2"}));
  QVERIFY(server_->deliver(plainMessage("w3", now_), "Watched"));
  // The NOOP reply brings w3's existence to the client without any newMessage signal.
  await(c->execute(ImapCommand("NOOP")));  // the client learns of it; nothing announced it yet

  QSignalSpy arrived(c.get(), &MailClient::newMessage);
  std::exception_ptr moveError;
  bool moved = false;
  // Starts the move without waiting; settleVoid records its error and sets moved when it ends.
  tasktest::settleVoid(c->moveMessages({*listed[0]->meta().uid}, byPath(boxes, "Archive")), &moveError, &moved);
  c->startWatch(5);  // its first fetch waits behind the move
  // Spins the event loop until the move settles or 10 seconds pass.
  tasktest::spin(moved, 10000);
  QVERIFY(!moveError);
  // Moving w1 expunges sequence 1, so w3 shifts from sequence 3 to 2; the watch must still
  // announce w3 exactly once.
  QTRY_VERIFY_WITH_TIMEOUT(arrived.size() == 1, 10000);
  QCOMPARE(arrived[0][0].value<MimeMessagePtr>()->subject(), std::optional<QString>("w3"));
  QVERIFY(c->isWatching());
  await(c->stopWatch());
  await(c->disconnectFromServer());
}

// No GUI is needed, but the event loop drives the sockets, timers and signal spies.
QTEST_GUILESS_MAIN(TestImapDovecot)
#include "tst_imap_dovecot.moc"
