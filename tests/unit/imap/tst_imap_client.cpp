/*
 * Tests the IMAP client against a scripted server. Each script interleaves the lines the client
 * must send with the server's replies. Each test connects an ImapClient with short time-outs,
 * drives one behaviour (login variants, listing and paging, the IDLE watch, broken or refused
 * replies, argument checks), and uses checkScript to fail on any line that differed from the
 * script. The login and selectInbox helpers build the shared prefix: login uses tag a1, so the
 * commands that follow a login start at a2.
 */
#include <QSignalSpy>
#include <QTest>

#include "platform/mail/imap/imap_client.h"
#include "platform/mail/imap/imap_mailbox.h"
#include "platform/mail/mime/mime_message.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_support.h"
#include "tests/unit/net/task_wait.h"

using namespace platform::mail;
using namespace std::chrono_literals;
using tasktest::await;
using tasktest::failureOf;
using testsupport::ScriptedServer;

namespace {

// The SASL PLAIN initial response for accountFor's default credentials: an empty authorization id,
// the login and the password, separated by NUL bytes and base64-encoded. The explicit length 24 (1
// + 16 + 1 + 6) keeps the bytes after the leading NUL, which a plain C-string constructor would
// stop at. It matches only the password "secret", so rows with other passwords script LOGIN
// instead.
const QString kToken = QString::fromLatin1(QByteArray("\0test@example.org\0secret", 24).toBase64());

// The incoming server is localhost at the scripted server's port. The socket type decides whether
// the client stays plain, must upgrade, or may upgrade. The default password is the one kToken
// encodes.
MailAccount accountFor(quint16 port, SocketType socket, QString password = "secret") {
  MailAccount a;
  a.login = "test@example.org";
  a.password = password;
  a.incoming = {ServerType::Imap, "localhost", port, socket};
  return a;
}

// Three-second limits make a client that waits on a script which will never answer fail the test
// instead of hanging it. The test support's CA certificates are added for the rows that upgrade to
// TLS.
ClientOptions quick() {
  ClientOptions o;
  o.connectTimeout = 3000ms;
  o.writeTimeout = 3000ms;
  o.responseTimeout = 3000ms;
  o.extraCaCertificates = testsupport::caCertificates();
  return o;
}

// Greeting and SASL-IR login; `caps` are what the server shows after login.
QStringList login(const QString &caps) {
  // Because the greeting offers SASL-IR and AUTH=PLAIN, the client logs in with a single
  // AUTHENTICATE line that carries the token. The capabilities in the tagged OK are the ones the
  // test sees afterwards, so login("IDLE") or login("") decides which extensions the client may
  // use.
  return {"S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] ready", "C: a1 AUTHENTICATE PLAIN " + kToken,
          "S: a1 OK [CAPABILITY IMAP4rev1 " + caps + "] Logged in"};
}

// The tag is passed in because it depends on how many commands came first. `exists` becomes the
// selected mailbox's message count. UIDVALIDITY 7 and UIDNEXT 50 are fixed.
QStringList selectInbox(const QString &tag, int exists) {
  return {"C: " + tag + " SELECT \"INBOX\"", "S: * " + QString::number(exists) + " EXISTS",
          "S: * OK [UIDVALIDITY 7] UIDs valid", "S: * OK [UIDNEXT 50] next", "S: " + tag + " OK [READ-WRITE] done"};
}

QString fetchLine(int seq, int uid, const QString &subject) {
  return QStringLiteral("S: * %1 FETCH (UID %2 FLAGS (\\Recent) RFC822.SIZE 120 INTERNALDATE \"01-Jan-2024 10:00:00 "
                        "+0000\" ENVELOPE (\"Mon, 1 Jan 2024 10:00:00 +0000\" \"%3\" ((\"Ann\" NIL \"ann\" "
                        "\"example.org\")) NIL NIL ((NIL NIL \"test\" \"example.org\")) NIL NIL NIL \"<m%2@x>\") "
                        "BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 5 1))")
      .arg(seq)
      .arg(uid)
      .arg(subject);
}

// Matches the SELECT "INBOX" that selectInbox expects, with '/' as separator and no flags.
MailboxPtr inbox() { return makeMailbox("INBOX", "INBOX", '/', {}); }

// A missing subject becomes "", so comparisons still show how many rows came back.
QStringList subjects(const QList<MimeMessagePtr> &list) {
  QStringList out;
  for (const MimeMessagePtr &m : list) out << m->subject().value_or(QString());
  return out;
}

// On any mismatch, the failure message lists every line that differed from the script.
void checkScript(const ScriptedServer &server) {
  QVERIFY2(server.mismatches().isEmpty(), qPrintable(server.mismatches().join('\n')));
}

}  // namespace

// Each test builds its own server and client, so a script left unfinished by one test cannot feed
// the next.
class TestImapClient : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void connecting_data();
  void connecting();
  void listSelectAndPage();
  void idleLeftBeforeCommand();
  void newMailWhileIdle();
  void idleRenewedEachInterval();
  void droppedDuringIdle();
  void brokenReplies_data();
  void brokenReplies();
  void serverRefusals();
  void searchEncodingAndFallback();
  void appendHoldsTheLine();
  void moveForms_data();
  void moveForms();
  void keepAliveFailure();
  void createInsidePersonalNamespace();
  void unsafeArgumentsNeverSent();
  void onlyAskedMessagesKept();
  void splitAnswersMakeOneRow();
  void connectPhaseBounded();
};

// Each row gives the socket type, the password, whether the client may send ID, the script, the
// expected error ("" means connected), and the capabilities the client must report once connected.
void TestImapClient::connecting_data() {
  QTest::addColumn<int>("socket");
  QTest::addColumn<QString>("password");
  QTest::addColumn<bool>("sendId");
  QTest::addColumn<QStringList>("script");
  QTest::addColumn<QString>("error");  // "" = connected
  QTest::addColumn<QStringList>("capsAfter");
  // The client sends ID only because the greeting offers ID and sendId is set. NAMESPACE is asked
  // because the post-login capabilities list it, and its "INBOX." prefix is checked in
  // connecting().
  QTest::newRow("sasl-ir, id, namespace")
      << int(SocketType::Plain) << "secret" << true
      << QStringList{"S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN ID] ready",
                     "C: a1 AUTHENTICATE PLAIN " + kToken,
                     "S: a1 OK [CAPABILITY IMAP4rev1 ID NAMESPACE SORT] Logged in",
                     "C: a2 ID (\"name\" \"VELUN MAIL\" \"version\" \"1.0\")", "S: * ID NIL", "S: a2 OK ID done",
                     "C: a3 NAMESPACE", "S: * NAMESPACE ((\"INBOX.\" \".\")) NIL NIL", "S: a3 OK done"}
      << "" << QStringList{"SORT", "NAMESPACE"};
  // With neither SASL-IR nor AUTH=PLAIN offered, the client uses LOGIN with quoted strings,
  // escaping the quote and the backslash. The login OK carries no capability code, so the client
  // asks CAPABILITY again. The greeting offers ID, but sendId is false, so no ID is sent.
  QTest::newRow("login quoted, no id unless asked, capabilities asked again")
      << int(SocketType::Plain) << "pa\"ss\\" << false
      << QStringList{"S: * OK [CAPABILITY IMAP4rev1 ID] ready", "C: a1 LOGIN \"test@example.org\" \"pa\\\"ss\\\\\"",
                     "S: a1 OK in", "C: a2 CAPABILITY", "S: * CAPABILITY IMAP4rev1 IDLE MOVE", "S: a2 OK done"}
      << "" << QStringList{"IDLE", "MOVE"};
  // "pässwd" is 7 bytes in UTF-8, because ä takes two, hence the {7} literal. The client must wait
  // for the "+ go" continuation before sending those bytes.
  QTest::newRow("8-bit password as a literal")
      << int(SocketType::Plain) << QString::fromUtf8("pässwd") << true
      << QStringList{"S: * OK [CAPABILITY IMAP4rev1] ready", "C: a1 LOGIN \"test@example.org\" {7}", "S: + go",
                     QString::fromUtf8("C: pässwd"), "S: a1 OK [CAPABILITY IMAP4rev1 UIDPLUS] in"}
      << "" << QStringList{"UIDPLUS"};
  // The error carries the server's human text, without its bracketed response code.
  QTest::newRow("login refused: the server's text")
      << int(SocketType::Plain) << "secret" << true
      << QStringList{"S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] ready", "C: a1 AUTHENTICATE PLAIN " + kToken,
                     "S: a1 NO [AUTHENTICATIONFAILED] Authentication failed."}
      << "Authentication failed." << QStringList{};
  // In clear text no password goes out, and the failure does not read as a refused password.
  QTest::newRow("LOGINDISABLED in clear text: nothing sent")
      << int(SocketType::Plain) << "secret" << true
      << QStringList{"S: * OK [CAPABILITY IMAP4rev1 LOGINDISABLED SASL-IR AUTH=PLAIN] ready"}
      << "the server accepts sign-in only over an encrypted connection" << QStringList{};
  // After the TLS handshake, the client asks for capabilities again. LOGINDISABLED rules out
  // LOGIN, and without SASL-IR the client sends AUTHENTICATE PLAIN on its own. It then waits for
  // the "+ " continuation and sends the token on a line of its own.
  QTest::newRow("LOGINDISABLED over TLS, no SASL-IR: AUTHENTICATE with a continuation")
      << int(SocketType::StartTls) << "secret" << true
      << QStringList{"S: * OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready", "C: a1 STARTTLS",
                     "S: a1 OK Begin TLS", "TLS", "C: a2 CAPABILITY", "S: * CAPABILITY IMAP4rev1 LOGINDISABLED",
                     "S: a2 OK done", "C: a3 AUTHENTICATE PLAIN", "S: + ", "C: " + kToken,
                     "S: a3 OK [CAPABILITY IMAP4rev1 MOVE] in"}
      << "" << QStringList{"MOVE"};
  // The same upgrade, but SASL-IR in the post-TLS capabilities puts the token on the AUTHENTICATE
  // line itself.
  QTest::newRow("LOGINDISABLED over TLS with SASL-IR: initial response")
      << int(SocketType::StartTls) << "secret" << true
      << QStringList{"S: * OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready", "C: a1 STARTTLS",
                     "S: a1 OK Begin TLS", "TLS", "C: a2 CAPABILITY",
                     "S: * CAPABILITY IMAP4rev1 LOGINDISABLED AUTH=PLAIN SASL-IR", "S: a2 OK done",
                     "C: a3 AUTHENTICATE PLAIN " + kToken, "S: a3 OK [CAPABILITY IMAP4rev1 IDLE] in"}
      << "" << QStringList{"IDLE"};
  // The two-step AUTHENTICATE, refused after the token, still reports the server's text rather
  // than a generic failure.
  QTest::newRow("AUTH=PLAIN without SASL-IR, refused after the continuation: the server's text")
      << int(SocketType::Plain) << "secret" << true
      << QStringList{"S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready", "C: a1 AUTHENTICATE PLAIN", "S: + ",
                     "C: " + kToken, "S: a1 NO [AUTHENTICATIONFAILED] Authentication failed."}
      << "Authentication failed." << QStringList{};
  // The capabilities read before TLS are dropped. The post-TLS list has no LOGINDISABLED, and
  // connecting() checks that the client no longer reports it.
  QTest::newRow("starttls, capabilities read again")
      << int(SocketType::StartTls) << "secret" << true
      << QStringList{"S: * OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready", "C: a1 STARTTLS",
                     "S: a1 OK Begin TLS", "TLS", "C: a2 CAPABILITY",
                     "S: * CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN", "S: a2 OK done",
                     "C: a3 AUTHENTICATE PLAIN " + kToken, "S: a3 OK [CAPABILITY IMAP4rev1 MOVE UIDPLUS] in"}
      << "" << QStringList{"MOVE", "UIDPLUS"};
  // An upgradable socket takes STARTTLS when offered. With no AUTH=PLAIN afterwards, it logs in
  // with LOGIN over the encrypted line.
  QTest::newRow("upgradable, offered: upgraded")
      << int(SocketType::PlainUpgradable) << "secret" << true
      << QStringList{"S: * OK [CAPABILITY IMAP4rev1 STARTTLS] ready", "C: a1 STARTTLS", "S: a1 OK Begin TLS", "TLS",
                     "C: a2 CAPABILITY", "S: * CAPABILITY IMAP4rev1", "S: a2 OK done",
                     "C: a3 LOGIN \"test@example.org\" \"secret\"", "S: a3 OK [CAPABILITY IMAP4rev1 IDLE] in"}
      << "" << QStringList{"IDLE"};
  // Without STARTTLS in the greeting, an upgradable socket logs in with LOGIN in clear text, since
  // nothing forbids it.
  QTest::newRow("upgradable, not offered: stays plain")
      << int(SocketType::PlainUpgradable) << "secret" << true
      << QStringList{"S: * OK [CAPABILITY IMAP4rev1] ready", "C: a1 LOGIN \"test@example.org\" \"secret\"",
                     "S: a1 OK [CAPABILITY IMAP4rev1 IDLE] in"}
      << "" << QStringList{"IDLE"};
  // A required upgrade that is not offered fails before any command. The script has no client
  // lines, so connecting() proves that nothing was sent.
  QTest::newRow("starttls missing: fail closed")
      << int(SocketType::StartTls) << "secret" << true
      << QStringList{"S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready"} << "starttls not offered" << QStringList{};
  // A refused STARTTLS ends the connect; there is no fallback to logging in in clear text.
  QTest::newRow("starttls refused")
      << int(SocketType::StartTls) << "secret" << true
      << QStringList{"S: * OK [CAPABILITY IMAP4rev1 STARTTLS] ready", "C: a1 STARTTLS", "S: a1 BAD not now"}
      << "starttls refused" << QStringList{};
  // PREAUTH means the session is already signed in without encryption, so there is no point at
  // which STARTTLS could still run, and the connect fails.
  QTest::newRow("PREAUTH where an upgrade is due")
      << int(SocketType::StartTls) << "secret" << true
      << QStringList{"S: * PREAUTH [CAPABILITY IMAP4rev1 STARTTLS] welcome"}
      << "starttls impossible: session opened without encryption" << QStringList{};
  // The raw bytes sent after the go-ahead include a second tagged OK with capabilities, still in
  // clear text. The client must reject data that arrives before the handshake instead of taking it
  // as post-TLS state.
  QTest::newRow("answer injected after the STARTTLS go-ahead")
      << int(SocketType::StartTls) << "secret" << true
      << QStringList{"S: * OK [CAPABILITY IMAP4rev1 STARTTLS] ready", "C: a1 STARTTLS",
                     "S~ a1 OK go\\r\\na2 OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] fake\\r\\n", "TLS"}
      << "tls upgrade failed: unexpected data before the handshake" << QStringList{};
  // A BYE greeting's text becomes the error.
  QTest::newRow("greeting BYE") << int(SocketType::Plain) << "secret" << true
                                << QStringList{"S: * BYE Too many connections"} << "Too many connections"
                                << QStringList{};
}

// Waiting until the server has finished its script makes the mismatch list complete before
// checking it. On failure, the password must not appear in the error text, whatever the row's
// password is.
void TestImapClient::connecting() {
  QFETCH(int, socket);
  QFETCH(QString, password);
  QFETCH(bool, sendId);
  QFETCH(QStringList, script);
  QFETCH(QString, error);
  QFETCH(QStringList, capsAfter);
  ScriptedServer server;
  QVERIFY(server.listen());
  server.addScript(script);
  ClientOptions o = quick();
  o.sendId = sendId;
  ImapClient client(accountFor(server.port(), SocketType(socket), password), o);
  const auto e = failureOf(client.connectToServer());
  QTRY_VERIFY(server.finished());
  checkScript(server);
  if (error.isEmpty()) {
    QVERIFY2(!e, e ? qPrintable(e->text()) : "");
    QVERIFY(client.isConnected());
    for (const QString &c : capsAfter) QVERIFY2(client.hasCapability(c), qPrintable(c));
    QVERIFY(!client.hasCapability("LOGINDISABLED"));
    if (capsAfter.contains("NAMESPACE")) QCOMPARE(client.personalPrefix(), QStringLiteral("INBOX."));
  } else {
    QVERIFY(e);
    QCOMPARE(e->text(), error);
    QVERIFY(!client.isConnected());
    QVERIFY(!e->text().contains(password));
    // Nothing beyond the script went out: no login after a failed upgrade.
    QCOMPARE(server.received().size(), script.filter(QRegularExpression("^C")).size());
  }
}

// The LIST replies include a modified UTF-7 name, a name sent as a literal, and a nested INBOX.
// After that, the script pages through a 41-message Drafts folder with page size 40.
void TestImapClient::listSelectAndPage() {
  ScriptedServer server;
  QVERIFY(server.listen());
  server.addScript(login("SPECIAL-USE") +
                   QStringList{"C: a2 LIST \"\" \"*\" RETURN (SPECIAL-USE)",
                               "S: * LIST (\\HasNoChildren \\Trash) \"/\" Trash",
                               "S: * LIST (\\HasNoChildren) \"/\" Zeta",
                               "S: * LIST (\\HasNoChildren \\Drafts) \"/\" Entw&APw-rfe",
                               "S: * LIST (\\HasChildren) \"/\" Inbox",
                               "S: * LIST (\\HasNoChildren) \"/\" Inbox/INBOX",
                               "S: * LIST (\\HasNoChildren \\Sent) \"/\" {4}", "S~ Sent\\r\\n",
                               "S: a2 OK done",
                               "C: a3 SELECT \"Entw&APw-rfe\"", "S: * 41 EXISTS", "S: * OK [UIDVALIDITY 99] ok",
                               "S: a3 OK [READ-WRITE] done",
                               "C: a4 FETCH 2:41 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)",
                               fetchLine(40, 140, "forty"), fetchLine(41, 141, "forty-one"), "S: a4 OK done",
                               "C: a5 FETCH 1:1 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)",
                               fetchLine(1, 101, "first"), "S: a5 OK done"});
  ImapClient client(accountFor(server.port(), SocketType::Plain), quick());
  await(client.connectToServer());
  const QList<MailboxPtr> boxes =
      await(client.listMailboxes({MailboxFlag::Inbox, MailboxFlag::Drafts, MailboxFlag::Sent, MailboxFlag::Trash,
                                  MailboxFlag::Archive, MailboxFlag::Junk}));
  QStringList paths;
  for (const MailboxPtr &m : boxes) paths.append(m->path);
  // Mailboxes come back in the order of the flags passed: the top-level Inbox, then Drafts
  // (decoded to Entwürfe), Sent (its name sent as a literal) and Trash. Archive and Junk do not
  // exist here. The unflagged ones follow, with Inbox/INBOX before Zeta although the server listed
  // Zeta first.
  QCOMPARE(paths, QStringList({"Inbox", QString::fromUtf8("Entwürfe"), "Sent", "Trash", "Inbox/INBOX", "Zeta"}));
  // Only the top-level mailbox counts as the inbox; a child named INBOX does not.
  QVERIFY(!boxes[4]->flags.has(MailboxFlag::Inbox));
  QCOMPARE(client.mailboxWithFlag(MailboxFlag::Drafts), boxes[1]);
  // SELECT goes out with the encoded name "Entw&APw-rfe", not the decoded path.
  const MailboxPtr drafts = await(client.select(boxes[1]));
  QCOMPARE(client.selectedMailbox(), boxes[1]);
  QCOMPARE(drafts->messageCount, 41);
  QCOMPARE(drafts->uidValidity, quint32(99));
  // Page 1 is the newest 40 of 41, so sequences 2:41. The server answers only 40 and 41, and
  // exactly those two rows come back. Page 2 is 1:1. Page 3 lies beyond the messages, so it
  // returns empty and sends nothing, since the script ends at a5.
  const QList<MimeMessagePtr> page1 = await(client.fetchPage(1, 40));
  QCOMPARE(page1.size(), 2);
  QCOMPARE(page1[1]->meta().uid, std::optional<quint32>(141));
  QCOMPARE(page1[1]->subject(), std::optional<QString>("forty-one"));
  QCOMPARE(page1[1]->meta().flags, QStringList{"\\Recent"});
  const QList<MimeMessagePtr> page2 = await(client.fetchPage(2, 40));
  QCOMPARE(page2.size(), 1);
  QCOMPARE(page2[0]->meta().sequence, 1);
  QVERIFY(await(client.fetchPage(3, 40)).isEmpty());
  checkScript(server);
}

void TestImapClient::idleLeftBeforeCommand() {
  ScriptedServer server;
  QVERIFY(server.listen());
  // The go-ahead for IDLE comes late; a command asked for meanwhile must wait for it, then for DONE's answer.
  server.addScript(login("IDLE") + selectInbox("a2", 3) +
                   QStringList{"C: a3 IDLE", "W 300", "S: + idling", "C: DONE", "S: a3 OK Idle completed",
                               "C: a4 NOOP", "S: a4 OK done", "C: a5 IDLE", "S: + idling", "C: DONE",
                               "S: a5 OK Idle completed"});
  ImapClient client(accountFor(server.port(), SocketType::Plain), quick());
  await(client.connectToServer());
  await(client.select(inbox()));
  client.startWatch(5);
  QVERIFY(client.isWatching());
  QTRY_COMPARE(server.received().size(), 3);  // the IDLE is out, its go-ahead not yet in
  // The NOOP does not go out at once. The client first takes the go-ahead, sends DONE and waits
  // for a3's OK, then sends a4. After the NOOP, the watch enters IDLE again as a5.
  const ImapResult r = await(client.execute(ImapCommand("NOOP")));
  QVERIFY(r.ok());
  QTRY_COMPARE(server.received().size(), 6);  // the watch idles again
  // Stopping sends DONE for a5 and waits for its OK. The connection stays open afterwards.
  await(client.stopWatch());
  QVERIFY(!client.isWatching());
  QTRY_VERIFY(server.finished());
  checkScript(server);
  QVERIFY(client.isConnected());
}

void TestImapClient::newMailWhileIdle() {
  ScriptedServer server;
  QVERIFY(server.listen());
  // One message goes away (renumbering), one arrives: only the new one is fetched and announced.
  server.addScript(login("IDLE") + selectInbox("a2", 3) +
                   QStringList{"C: a3 IDLE", "S: + idling", "W 50", "S: * 2 EXPUNGE", "S: * 3 EXISTS", "C: DONE",
                               "S: a3 OK Idle completed",
                               "C: a4 FETCH 3:3 (UID FLAGS RFC822.SIZE ENVELOPE BODYSTRUCTURE INTERNALDATE)",
                               fetchLine(3, 77, "fresh"), "S: a4 OK done", "C: a5 IDLE", "S: + idling", "C: DONE",
                               "S: a5 OK done"});
  ImapClient client(accountFor(server.port(), SocketType::Plain), quick());
  QSignalSpy arrived(&client, &MailClient::newMessage);
  await(client.connectToServer());
  const MailboxPtr box = await(client.select(inbox()));
  client.startWatch(5);
  // After EXPUNGE of message 2, the three known messages become two. EXISTS 3 therefore means
  // exactly one new message at sequence 3, so the client leaves IDLE and fetches 3:3 only.
  QTRY_COMPARE(arrived.size(), 1);
  const auto message = arrived[0][0].value<MimeMessagePtr>();
  QCOMPARE(message->meta().uid, std::optional<quint32>(77));
  QCOMPARE(message->subject(), std::optional<QString>("fresh"));
  // The count returned by select follows the server's EXISTS, not the count of messages fetched.
  QCOMPARE(box->messageCount, 3);
  // Six lines are received: the login, SELECT, IDLE, DONE and FETCH, and the new IDLE that
  // follows.
  QTRY_COMPARE(server.received().size(), 6);
  await(client.stopWatch());
  QTRY_VERIFY(server.finished());
  checkScript(server);
}

void TestImapClient::idleRenewedEachInterval() {
  ScriptedServer server;
  QVERIFY(server.listen());
  server.addScript(login("IDLE") + selectInbox("a2", 1) +
                   QStringList{"C: a3 IDLE", "S: + idling", "C: DONE", "S: a3 OK done", "C: a4 IDLE", "S: + idling",
                               "C: DONE", "S: a4 OK done"});
  ImapClient client(accountFor(server.port(), SocketType::Plain), quick());
  // Shortens the client's minute to 150 ms, so the one-minute watch interval runs out within the
  // test.
  client.setMinuteLength(150ms);
  await(client.connectToServer());
  await(client.select(inbox()));
  client.startWatch(1);
  QTRY_COMPARE(server.received().size(), 5);  // left and entered again when the interval ran out
  await(client.stopWatch());
  QTRY_VERIFY(server.finished());
  checkScript(server);
}

// The server closes the connection while the client idles, with no BYE.
void TestImapClient::droppedDuringIdle() {
  ScriptedServer server;
  QVERIFY(server.listen());
  server.addScript(login("IDLE") + selectInbox("a2", 3) + QStringList{"C: a3 IDLE", "S: + idling", "W 50", "X"});
  ImapClient client(accountFor(server.port(), SocketType::Plain), quick());
  QSignalSpy lost(&client, &MailClient::connectionLost);
  await(client.connectToServer());
  await(client.select(inbox()));
  client.startWatch(5);
  QTRY_VERIFY(!client.isConnected());
  QTRY_VERIFY(!client.isWatching());
  // The loss is announced exactly once, and both the connection and the watch end.
  QCOMPARE(lost.size(), 1);
  await(client.stopWatch());  // returns at once
  // Later commands fail with the closed socket; the client does not reconnect by itself.
  const auto e = failureOf(client.execute(ImapCommand("NOOP")));
  QCOMPARE(e ? e->text() : QString(), QStringLiteral("socket: connection closed"));
}

// Each row is the server's answer to the UID FETCH, and every row must end the session. "cut
// mid-literal" announces 50 bytes and sends fewer. "zero UID" is refused even though a tagged OK
// follows. "silence" runs into the 300 ms response time-out set in brokenReplies.
void TestImapClient::brokenReplies_data() {
  QTest::addColumn<QStringList>("reply");
  QTest::addColumn<QString>("error");
  QTest::newRow("cut mid-line") << QStringList{"S~ * 1 FETCH (UID 5 FL", "X"} << "socket: connection closed";
  QTest::newRow("cut mid-literal") << QStringList{"S~ * 1 FETCH (UID 5 BODY[] {50}\\r\\nSubject: x", "X"}
                                   << "socket: connection closed";
  QTest::newRow("garbage") << QStringList{"S: )))) ((( garbage", "H"} << "malformed response: bad tag";
  QTest::newRow("zero UID") << QStringList{"S: * 1 FETCH (UID 0 BODY[] {1}", "S: x)", "S: a3 OK done", "H"}
                            << "malformed response: bad UID";
  QTest::newRow("silence") << QStringList{"H"} << "timed out";
}

// The fetch must fail with the row's text, leave the client disconnected, and emit connectionLost
// exactly once, whatever broke.
void TestImapClient::brokenReplies() {
  QFETCH(QStringList, reply);
  QFETCH(QString, error);
  ScriptedServer server;
  QVERIFY(server.listen());
  // fetchWhole uses BODY.PEEK[], which by IMAP rules does not set \Seen on the message.
  server.addScript(login("") + selectInbox("a2", 1) + QStringList{"C: a3 UID FETCH 5 (UID FLAGS BODY.PEEK[])"} + reply);
  ClientOptions o = quick();
  o.responseTimeout = 300ms;
  ImapClient client(accountFor(server.port(), SocketType::Plain), o);
  QSignalSpy lost(&client, &MailClient::connectionLost);
  await(client.connectToServer());
  await(client.select(inbox()));
  MessageMeta meta;
  meta.uid = 5;
  const auto e = failureOf(client.fetchWhole(meta));
  QVERIFY(e);
  QCOMPARE(e->text(), error);
  QVERIFY(!client.isConnected());
  QCOMPARE(lost.size(), 1);
  checkScript(server);
}

// A NO and a BAD are both failures, but neither breaks the session; the same connection goes on to
// select INBOX.
void TestImapClient::serverRefusals() {
  ScriptedServer server;
  QVERIFY(server.listen());
  server.addScript(login("") + QStringList{"C: a2 SELECT \"Gone\"",
                                           "S: a2 NO [NONEXISTENT] Mailbox doesn't exist: Gone", "C: a3 NOOP",
                                           "S: a3 BAD Error in IMAP command: unknown", "C: a4 SELECT \"INBOX\"",
                                           "S: * 0 EXISTS", "S: a4 OK done"});
  ImapClient client(accountFor(server.port(), SocketType::Plain), quick());
  await(client.connectToServer());
  auto e = failureOf(client.select(makeMailbox("Gone", "Gone", '/', {})));
  // The error carries the text without the [NONEXISTENT] code, its kind is Refused, and the failed
  // SELECT leaves no mailbox selected.
  QCOMPARE(e ? e->text() : QString(), QStringLiteral("Mailbox doesn't exist: Gone"));
  QCOMPARE(e->kind(), MailError::Kind::Refused);
  QVERIFY(!client.selectedMailbox());
  e = failureOf(client.execute(ImapCommand("NOOP")));
  QCOMPARE(e ? e->text() : QString(), QStringLiteral("Error in IMAP command: unknown"));
  QVERIFY(client.isConnected());  // a refusal is not a broken session
  const MailboxPtr box = await(client.select(inbox()));
  QCOMPARE(box->messageCount, 0);
  // With 0 EXISTS, the first page is empty and no FETCH goes out; the script has no a5.
  QVERIFY(await(client.fetchPage(1, 40)).isEmpty());
  await(client.deleteAll());  // nothing to delete: nothing sent
  checkScript(server);
}

void TestImapClient::searchEncodingAndFallback() {
  ScriptedServer server;
  QVERIFY(server.listen());
  // LITERAL+ lets the client send non-ASCII text as non-synchronizing {6+} literals: `"café` is 6
  // bytes in UTF-8 (the quote, c, a and f, then two bytes for é). After the BADCHARSET refusal of
  // TEXT, the client retries as OR FROM … SUBJECT … with the same charset. The UIDs found are
  // fetched in ascending order as "4,12". ASCII text with a quote goes out quoted and escaped,
  // without CHARSET, and an empty SEARCH result fetches nothing.
  server.addScript(login("UIDPLUS LITERAL+") + selectInbox("a2", 3) +
                   QStringList{"C: a3 UID SEARCH CHARSET UTF-8 TEXT {6+}", QString::fromUtf8("C: \"café"),
                               "S: a3 NO [BADCHARSET] not here", "C: a4 UID SEARCH CHARSET UTF-8 OR FROM {6+}",
                               QString::fromUtf8("C: \"café SUBJECT {6+}"), QString::fromUtf8("C: \"café"),
                               "S: * SEARCH 12 4", "S: a4 OK done",
                               "C: a5 UID FETCH 4,12 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)",
                               "S: * 2 FETCH (UID 12 FLAGS () ENVELOPE (NIL \"s12\" NIL NIL NIL NIL NIL NIL NIL NIL))",
                               "S: * 1 FETCH (UID 4 FLAGS () ENVELOPE (NIL \"s4\" NIL NIL NIL NIL NIL NIL NIL NIL))",
                               "S: a5 OK done", "C: a6 UID SEARCH TEXT \"a\\\"b\"", "S: * SEARCH", "S: a6 OK done"});
  ImapClient client(accountFor(server.port(), SocketType::Plain), quick());
  await(client.connectToServer());
  await(client.select(inbox()));
  const QList<MimeMessagePtr> found = await(client.search(QString::fromUtf8("\"café"), 60));
  QCOMPARE(found.size(), 2);
  QCOMPARE(found[0]->subject(), std::optional<QString>("s12"));
  QVERIFY(await(client.search("a\"b", 60)).isEmpty());
  checkScript(server);
}

void TestImapClient::appendHoldsTheLine() {
  ScriptedServer server;
  QVERIFY(server.listen());
  // 14 header bytes ("Subject: x\r\n" is 12, plus the blank line's 2) and 5000 bytes of body make
  // the {5014} the script expects.
  const QByteArray body = "Subject: x\r\n\r\n" + QByteArray(5000, 'y');
  // Even with LITERAL+, APPEND uses a synchronizing literal and waits for "+ go", which the server
  // delays by 200 ms. The NOOP requested meanwhile must not slip into the literal; it goes out as
  // a3 only after APPEND's OK.
  server.addScript(login("LITERAL+") +
                   QStringList{"C: a2 APPEND \"Sent\" (\\Seen) {5014}", "W 200", "S: + go", "C: Subject: x", "C: ",
                               "C: " + QString(5000, 'y'), "S: a2 OK [APPENDUID 1 9] done", "C: a3 NOOP",
                               "S: a3 OK done"});
  ImapClient client(accountFor(server.port(), SocketType::Plain), quick());
  await(client.connectToServer());
  const MailboxPtr sent = makeMailbox("Sent", "Sent", '/', {"\\Sent"});
  auto append = client.append(sent, body, {"\\Seen"});
  auto noop = client.execute(ImapCommand("NOOP"));  // asked for while APPEND waits for its go-ahead
  await(std::move(append));
  await(std::move(noop));
  checkScript(server);
}

void TestImapClient::moveForms_data() {
  QTest::addColumn<QString>("caps");
  QTest::addColumn<QStringList>("commands");
  // With MOVE, a single UID MOVE. With UIDPLUS, COPY, then flag \Deleted, then UID EXPUNGE of only
  // these UIDs. With neither, a plain EXPUNGE, which by IMAP rules removes every \Deleted message
  // in the mailbox.
  QTest::newRow("MOVE") << "MOVE UIDPLUS" << QStringList{"C: a3 UID MOVE 3:5,9 \"Archive\"", "S: a3 OK done"};
  QTest::newRow("UIDPLUS, no MOVE")
      << "UIDPLUS"
      << QStringList{"C: a3 UID COPY 3:5,9 \"Archive\"", "S: a3 OK done",
                     "C: a4 UID STORE 3:5,9 +FLAGS.SILENT (\\Deleted)", "S: a4 OK done", "C: a5 UID EXPUNGE 3:5,9",
                     "S: a5 OK done"};
  QTest::newRow("neither") << ""
                           << QStringList{"C: a3 UID COPY 3:5,9 \"Archive\"", "S: a3 OK done",
                                          "C: a4 UID STORE 3:5,9 +FLAGS.SILENT (\\Deleted)", "S: a4 OK done",
                                          "C: a5 EXPUNGE", "S: * 3 EXPUNGE", "S: a5 OK done"};
}

void TestImapClient::moveForms() {
  QFETCH(QString, caps);
  QFETCH(QStringList, commands);
  ScriptedServer server;
  QVERIFY(server.listen());
  server.addScript(login(caps) + selectInbox("a2", 10) + commands);
  ImapClient client(accountFor(server.port(), SocketType::Plain), quick());
  await(client.connectToServer());
  await(client.select(inbox()));
  // The UIDs {9, 3, 4, 5} go out sorted and compressed as "3:5,9" in every form.
  await(client.moveMessages({9, 3, 4, 5}, makeMailbox("Archive", "Archive", '/', {"\\Archive"})));
  QTRY_VERIFY(server.finished());
  checkScript(server);
}

void TestImapClient::keepAliveFailure() {
  ScriptedServer server;
  QVERIFY(server.listen());
  // The server offers no IDLE (login("")), so the watch keeps the line alive with NOOPs. The first
  // NOOP is answered, and the second gets BYE and a closed connection.
  server.addScript(login("") + selectInbox("a2", 1) +
                   QStringList{"C: a3 NOOP", "S: a3 OK done", "C: a4 NOOP", "S: * BYE shutting down", "X"});
  ImapClient client(accountFor(server.port(), SocketType::Plain), quick());
  // With 100 ms minutes, the one-minute watch sends its NOOPs within the test.
  client.setMinuteLength(100ms);
  QSignalSpy lost(&client, &MailClient::connectionLost);
  await(client.connectToServer());
  await(client.select(inbox()));
  client.startWatch(1);
  QTRY_VERIFY(!client.isConnected());
  QTRY_VERIFY(!client.isWatching());
  // The keep-alive failure ends the connection and the watch and emits connectionLost once.
  QCOMPARE(lost.size(), 1);
  checkScript(server);
}

void TestImapClient::createInsidePersonalNamespace() {
  ScriptedServer server;
  QVERIFY(server.listen());
  // The name is placed under the personal namespace "INBOX." and encoded in modified UTF-7 for
  // CREATE. ALREADYEXISTS is not treated as a failure: the client still subscribes and returns the
  // mailbox.
  server.addScript(login("NAMESPACE") +
                   QStringList{"C: a2 NAMESPACE", "S: * NAMESPACE ((\"INBOX.\" \".\")) NIL NIL", "S: a2 OK done",
                               "C: a3 CREATE \"INBOX.Corbeill&AOk-e\"", "S: a3 NO [ALREADYEXISTS] exists",
                               "C: a4 SUBSCRIBE \"INBOX.Corbeill&AOk-e\"", "S: a4 OK done"});
  MailAccount a = accountFor(server.port(), SocketType::Plain);
  a.separator = '.';
  ImapClient client(a, quick());
  await(client.connectToServer());
  const MailboxPtr m = await(client.createMailbox(QString::fromUtf8("Corbeillée")));
  // Path and name come back decoded, and the client's list of mailboxes gains the new one.
  QCOMPARE(m->path, QString::fromUtf8("INBOX.Corbeillée"));
  QCOMPARE(m->name, QString::fromUtf8("Corbeillée"));
  QCOMPARE(client.mailboxes().size(), 1);
  checkScript(server);
}

void TestImapClient::unsafeArgumentsNeverSent() {
  ScriptedServer server;
  QVERIFY(server.listen());
  server.addScript(login("") + selectInbox("a2", 1));
  ImapClient client(accountFor(server.port(), SocketType::Plain), quick());
  await(client.connectToServer());
  await(client.select(inbox()));
  MessageMeta meta;
  meta.uid = 1;
  // Part ids that would inject syntax, a zero, an empty part or an empty level ("1..2") are
  // rejected as Protocol errors before anything is sent.
  for (const QString &bad : {QStringLiteral("1]) (BODY[2"), QStringLiteral("0"), QStringLiteral("1..2"), QStringLiteral("")})
    QCOMPARE(failureOf(client.fetchPart(meta, bad))->kind(), MailError::Kind::Protocol);
  // A flag containing parentheses could close the flag list and add \Deleted, so it is refused.
  QCOMPARE(failureOf(client.storeFlags({meta}, {"\\Seen) (\\Deleted"}, true))->text(), QStringLiteral("invalid flag"));
  // UID 0 is never a valid message, so the move is refused before sending.
  QCOMPARE(failureOf(client.moveMessages({0}, inbox()))->text(), QStringLiteral("invalid message number"));
  QCOMPARE(server.received().size(), 2);  // only login and select ever went out
  QVERIFY(client.isConnected());
}

void TestImapClient::onlyAskedMessagesKept() {
  ScriptedServer server;
  QVERIFY(server.listen());
  // The server also sends a flags-only answer for sequence 2 and a full answer for UID 9. Neither
  // was asked for, and both must be left out.
  server.addScript(login("") + selectInbox("a2", 9) +
                   QStringList{"C: a3 UID FETCH 5 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)",
                               "S: * 2 FETCH (FLAGS (\\Seen))", fetchLine(3, 9, "not asked"),
                               fetchLine(4, 5, "asked"), "S: a3 OK done"});
  ImapClient client(accountFor(server.port(), SocketType::Plain), quick());
  await(client.connectToServer());
  await(client.select(inbox()));
  QCOMPARE(subjects(await(client.fetchByUids({5}))), QStringList{"asked"});
  checkScript(server);
}

// A server may send one message's data over several FETCH answers, before or after the envelope.
void TestImapClient::splitAnswersMakeOneRow() {
  ScriptedServer server;
  QVERIFY(server.listen());
  // The attachment structure for sequence 2 arrives after that message's envelope: a text part and
  // a PDF marked as an attachment with a file name.
  const QString attached =
      "S: * 2 FETCH (BODYSTRUCTURE ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 5 1)(\"application\" \"pdf\" NIL "
      "NIL NIL \"base64\" 9 NIL (\"attachment\" (\"filename\" \"a.pdf\")) NIL) \"mixed\"))";
  // Sequence 3's UID and flags arrive before its envelope and more FLAGS arrive after it, while
  // sequence 1 only ever gets a UID and flags.
  server.addScript(login("") + selectInbox("a2", 3) +
                   QStringList{"C: a3 FETCH 1:3 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)",
                               "S: * 3 FETCH (UID 9 FLAGS (\\Seen))", fetchLine(2, 8, "two"), fetchLine(3, 9, "three"),
                               "S: * 3 FETCH (FLAGS (\\Flagged))", attached, "S: * 1 FETCH (UID 7 FLAGS ())",
                               "S: a3 OK done"});
  ImapClient client(accountFor(server.port(), SocketType::Plain), quick());
  await(client.connectToServer());
  await(client.select(inbox()));
  const QList<MimeMessagePtr> rows = await(client.fetchPage(1, 40));
  checkScript(server);
  // In the order they were first heard of; message 1 never got an envelope.
  QCOMPARE(subjects(rows), (QStringList{"three", "two"}));
  QCOMPARE(rows[0]->meta().flags, QStringList{"\\Flagged"});  // the last FLAGS hold
  QCOMPARE(rows[0]->meta().uid, std::optional<quint32>(9));
  // Message 3's only structure is the single text/plain part from fetchLine.
  QVERIFY(!rows[0]->hasAttachments());
  QCOMPARE(rows[1]->meta().uid, std::optional<quint32>(8));
  QVERIFY(rows[1]->hasAttachments());  // its structure came last
  // Sender and Message-ID come from message 2's envelope, which was filled in before its later
  // structure answer arrived.
  QCOMPARE(rows[1]->from(), (QList<MailAddress>{{"Ann", "ann@example.org"}}));
  QCOMPARE(rows[1]->messageId(), QStringLiteral("<m8@x>"));
}

// A greeting trickled one byte at a time never ends the silence, yet the whole connect phase
// (greeting, capabilities, login) must end within the connect time-out.
void TestImapClient::connectPhaseBounded() {
  ScriptedServer server;
  QVERIFY(server.listen());
  QStringList trickle;
  // Each greeting byte is followed by a 100 ms pause, so at most about four bytes arrive before
  // the 400 ms connect limit.
  for (const char c : QByteArray("* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] a greeting that takes a while"))
    trickle << "S~ " + QString(QLatin1Char(c)) << "W 100";
  server.addScript(trickle + QStringList{"S: ", "C?"});
  ClientOptions o = quick();
  // The long response time-out means only the limit on the whole connect phase can end the wait.
  o.connectTimeout = 400ms;
  o.responseTimeout = 30000ms;
  ImapClient client(accountFor(server.port(), SocketType::Plain), o);
  const auto e = failureOf(client.connectToServer());
  QVERIFY(e);
  QCOMPARE(e->text(), QStringLiteral("timed out"));
  QVERIFY(!server.finished());  // it gave up while the greeting was still coming
  QVERIFY(!client.isConnected());
}

// Runs the tests with a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestImapClient)
#include "tst_imap_client.moc"
