// The SMTP client against scripted peers: every reply path, transcript by transcript, plus the
// pure parts (reply parser, DATA encoding, mechanism choice).
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include "app/mail/smtp.h"
#include "app/settings.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_support.h"
#include "tests/unit/smtp/smtp_outcome.h"

using namespace std::chrono_literals;
using smtptest::Outcome;
using testsupport::ScriptedServer;
using velun::ServerSettings;
using platform::mail::ClientOptions;
using velun::SmtpSender;

namespace {

// The same address is the login name for every sender built by makeSender and the envelope sender
// in most send tests, so the expected MAIL FROM lines and the encoded credentials below all follow
// from it.
const QString kUser = QStringLiteral("me@example.org");
const QString kPassword = QStringLiteral("p4ss!word");
const QString kPlain = QStringLiteral("AG1yAAW7CB2lmRQxq9FrJRR6t8Eqn02hMB==");  // \0user\0password
// kPlain, kUser64 and kPassword64 are written out as the exact strings the scripts expect on the
// wire; changing kUser or kPassword without re-encoding them makes every log-in row mismatch.
const QString kUser64 = QStringLiteral("bWVAZXhhbXBsZS5vcmc=");
const QString kPassword64 = QStringLiteral("cDRzcyF3b3Jk");
// Covers each DATA rule in one body: a blank line, a lone dot that must be doubled, a leading ".."
// that becomes "...x", a bare LF and a bare CR that both become CR LF, and no final line end; the
// "whole send" row expects Subject: t, empty, .., ...x, line, end, then the closing dot.
const QString kMessage = QStringLiteral("Subject: t\r\n\r\n.\r\n..x\nline\rend");

// Options that trust the test CA.
ClientOptions trusting() {
  ClientOptions o;
  // Without the test CA the TLS rows fail verification; untrustedCertificateFails passes a plain
  // ClientOptions() to get exactly that.
  o.extraCaCertificates = testsupport::caCertificates();
  return o;
}

// Options are taken by value and moved into the sender, so each call gets its own copy of the
// default returned by trusting().
SmtpSender makeSender(quint16 port, const QString &security, const QString &helo = QStringLiteral("example.org"),
                      ClientOptions options = trusting()) {
  return SmtpSender(ServerSettings{QStringLiteral("localhost"), port, security}, kUser, kPassword, helo,
                    std::move(options));
}

// Counts the lines the client is expected to write, for comparison with what the server received:
// greet({"250 AUTH PLAIN"}) plus kPlainLogin plus "C: QUIT" gives 3 (EHLO, AUTH, QUIT); "C?"
// entries count too.
int clientSteps(const QStringList &script) {
  int n = 0;
  // The bool adds as 0 or 1.
  for (const QString &s : script) n += s.startsWith(QLatin1String("C: ")) || s == QLatin1String("C?");
  return n;
}

// Greeting and a first EHLO answered with the given capability lines.
QStringList greet(const QStringList &capabilities, const QString &helo = QStringLiteral("example.org")) {
  // The EHLO line carries the helo argument, so rows that pass a non-ASCII domain must give its
  // ACE form here, as the "non-ASCII domain as ACE" row does.
  QStringList s{"S: 220 mx.example ESMTP", "C: EHLO " + helo};
  for (const QString &c : capabilities) s << "S: " + c;
  return s;
}

// A PLAIN log-in that the server accepts with 235; rows append it right after greet() wherever
// authentication should succeed.
const QStringList kPlainLogin{"C: AUTH PLAIN " + kPlain, "S: 235 2.7.0 ok"};

// Sends fixed bytes to whoever connects, then keeps the connection open; when `deaf`, it
// stops taking what the client sends.
class RawServer : public QTcpServer {
 public:
  // The bytes are written once per connection as soon as it is accepted, whatever the client
  // sends, so the client finds all its replies already waiting, in order.
  explicit RawServer(QByteArray bytes, bool deaf = false) : bytes_(std::move(bytes)) {
    connect(this, &QTcpServer::newConnection, this, [this, deaf] {
      while (QTcpSocket *s = nextPendingConnection()) {
        // Reparenting ties each accepted socket to the server's lifetime, so connections stay open
        // until the test's RawServer goes out of scope.
        s->setParent(this);
        if (deaf) {
          // Nothing ever reads this socket, so with a one-byte Qt buffer and a 4096-byte OS
          // receive buffer the client's writes soon have nowhere to go;
          // stalledPeerTimesOutWhileWriting relies on this to stall a large DATA body.
          s->setReadBufferSize(1);
          s->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        }
        s->write(bytes_);
      }
    });
  }

 private:
  QByteArray bytes_;
};

// Collects every message Qt's logging sees.
QStringList g_logged;
// A free function because qInstallMessageHandler takes a plain function pointer, which cannot
// carry captures; the messages therefore go to the global list.
void collectLog(QtMsgType, const QMessageLogContext &, const QString &m) { g_logged << m; }

}  // namespace

// QTest runs each private slot as a test; a slot ending in _data fills the rows that the slot of
// the same name reads through QFETCH and QTEST.
class TestSmtp : public QObject {
  Q_OBJECT
 private Q_SLOTS:

  void replyParser_data() {
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("consumed");  // lines taken until the reply ended
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    // Text joins each line's part after the code and separator with single spaces, while r.lines
    // keeps the raw non-blank lines.
    QTest::newRow("one line") << QStringList{"250 OK"} << 1 << 250 << "OK";
    QTest::newRow("multi-line") << QStringList{"250-mx", "250-SIZE 10", "250 AUTH PLAIN"} << 3 << 250
                                << "mx SIZE 10 AUTH PLAIN";
    QTest::newRow("blank lines skipped") << QStringList{"250-a", "", "  \t", "250 b"} << 4 << 250 << "a b";
    // The reply's code comes from its final line only, so "250-a" then "550 b" gives 550 with text
    // "a b".
    QTest::newRow("code of the last line") << QStringList{"250-a", "550 b"} << 2 << 550 << "a b";
    QTest::newRow("lone code") << QStringList{"354"} << 1 << 354 << "";
    QTest::newRow("code and space") << QStringList{"221 "} << 1 << 221 << "";
    QTest::newRow("short line") << QStringList{"25"} << 1 << 25 << "";
    // A line that does not start with digits yields code 0, and the first four characters are
    // still dropped as code and separator: "abc def" leaves "def".
    QTest::newRow("not a number") << QStringList{"abc def"} << 1 << 0 << "def";
    // An empty first part still adds a joining space, so the text starts with one: "" + " " + "x".
    QTest::newRow("empty continuation") << QStringList{"250-", "250 x"} << 2 << 250 << " x";
    // Only a dash after the code continues a reply; "250+a" ends it at once, leaving the second
    // line unread.
    QTest::newRow("ends at a non-dash") << QStringList{"250+a", "250 b"} << 1 << 250 << "a";
    // ESC, tab and the Unicode control U+0085 each become a space; the printable "[2J" after ESC
    // stays.
    QTest::newRow("controls made spaces") << QStringList{QString::fromLatin1("550-a\x1b[2Jb\tc"), QString::fromUtf8("550 d\u0085e")}
                                          << 2 << 550 << "a [2Jb c d e";
    // Only the fourth character decides continuation; a dash further along is ordinary text.
    QTest::newRow("dash later is text") << QStringList{"250 a-b", "250 c"} << 1 << 250 << "a-b";
  }
  void replyParser() {
    QFETCH(QStringList, lines);
    QFETCH(int, consumed);
    // Lines are fed one at a time; add() returns true on the line that ends the reply, and the
    // loop must stop there so consumed counts only that reply's lines.
    velun::SmtpReplyParser p;
    int taken = 0;
    for (const QString &l : lines) {
      ++taken;
      if (p.add(l)) break;
    }
    QCOMPARE(taken, consumed);
    const velun::SmtpReply r = p.reply();
    QTEST(r.code, "code");
    QTEST(r.text, "text");
    // Blank or whitespace-only lines are expected to be dropped from r.lines, matching the "blank
    // lines skipped" row where four lines yield two.
    QStringList kept;
    for (int i = 0; i < consumed; ++i)
      if (!lines[i].trimmed().isEmpty()) kept << lines[i];
    QCOMPARE(r.lines, kept);
  }

  // Reply lines end at CR LF, LF or a lone CR, however the bytes are cut into packets.
  void replyLineEnds_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("CR LF") << QByteArray("220-a\r\n220 b\r\n") << "220 a b";
    QTest::newRow("LF") << QByteArray("220-a\n220 b\n") << "220 a b";
    QTest::newRow("lone CR") << QByteArray("220-a\r220 b\r") << "220 a b";
    QTest::newRow("mixed") << QByteArray("220-a\r\n220-b\n220-c\r220 d\r\n") << "220 a b c d";
    QTest::newRow("empty lines") << QByteArray("\r\n\n\r220 x\r\n") << "220 x";
    QTest::newRow("CR CR LF") << QByteArray("220-a\r\r\n220 b\r\n") << "220 a b";
  }
  void replyLineEnds() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    // Runs each row twice, once in a single write and once a byte at a time, so a line end split
    // from its line, such as CR and LF in separate packets, is exercised.
    for (const bool byteAtATime : {false, true}) {
      // The greeting is refused on purpose: its text shows how the lines were cut.
      QByteArray refused = bytes;
      // The greeting is turned into a refusal so runTest fails with the parsed greeting as its
      // text; "220-a\r\n220 b\r\n" becomes an error reading "554 a b".
      refused.replace("220", "554");
      QStringList script;
      if (byteAtATime) {
        QString escaped;
        // CR and LF are written as backslash escapes so the raw bytes fit inside a one-line script
        // entry, as the S~ branch does with replace.
        for (const char c : refused)
          escaped += c == '\r' ? QStringLiteral("\\r") : c == '\n' ? QStringLiteral("\\n") : QString(QChar(c));
        script << "T 1 " + escaped;
      } else {
        script << "S~ " + QString::fromLatin1(refused).replace("\r", "\\r").replace("\n", "\\n");
      }
      ScriptedServer server;
      QVERIFY(server.listen());
      // After the refused greeting the client is expected to send QUIT and nothing else.
      server.addScript(script + QStringList{"C: QUIT"});
      SmtpSender sender = makeSender(server.port(), "none");
      const Outcome out = smtptest::runTest(sender);
      QVERIFY(out.smtpError);
      // The expected text gets the same 220 to 554 substitution as the bytes.
      QCOMPARE(out.text, QString(text).replace("220", "554"));
    }
  }

  void encodeData_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("CR LF kept") << "a\r\nb\r\n" << QByteArray("a\r\nb\r\n.\r\n");
    QTest::newRow("no final line end") << "a\r\nb" << QByteArray("a\r\nb\r\n.\r\n");
    QTest::newRow("bare LF") << "a\nb\n" << QByteArray("a\r\nb\r\n.\r\n");
    QTest::newRow("bare CR") << "a\rb\r" << QByteArray("a\r\nb\r\n.\r\n");
    // A line that is just a dot gets a second dot, so the server does not read it as the end of
    // data; the last line gets CR LF and the terminating ".\r\n" is appended.
    QTest::newRow("lone dot") << "x\r\n.\r\ny" << QByteArray("x\r\n..\r\ny\r\n.\r\n");
    QTest::newRow("two dots") << "..\r\n" << QByteArray("...\r\n.\r\n");
    QTest::newRow("dot then text") << ".x\n" << QByteArray("..x\r\n.\r\n");
    QTest::newRow("dot then bare CR") << "a\r.\rb" << QByteArray("a\r\n..\r\nb\r\n.\r\n");
    // The bare CR is turned into CR LF first, so the dot then starts a line and is doubled;
    // otherwise "\r.\r\n" could form the CR LF dot CR LF end marker ahead of "b".
    QTest::newRow("CR dot CR LF cannot end early") << "a\r.\r\nb" << QByteArray("a\r\n..\r\nb\r\n.\r\n");
    QTest::newRow("dot inside a line") << "a.b\r\n" << QByteArray("a.b\r\n.\r\n");
    QTest::newRow("blank lines kept") << "a\r\n\r\n\r\nb" << QByteArray("a\r\n\r\n\r\nb\r\n.\r\n");
    // An empty message still sends the end marker, with no blank line before it.
    QTest::newRow("empty") << "" << QByteArray(".\r\n");
    // Text is written as UTF-8, é taking two bytes.
    QTest::newRow("UTF-8") << QString::fromUtf8("é\n") << QByteArray("\xc3\xa9\r\n.\r\n");
  }
  void encodeData() {
    QFETCH(QString, message);
    QTEST(SmtpSender::encodeData(message), "wire");
  }

  void authMechanism_data() {
    QTest::addColumn<QStringList>("capabilities");
    QTest::addColumn<QString>("mechanism");
    // PLAIN wins whenever it is listed, LOGIN is used only when PLAIN is absent and LOGIN is
    // offered, and PLAIN is the default when no AUTH line exists, as the "EHLO without AUTH"
    // dialogue rows show.
    QTest::newRow("PLAIN and LOGIN") << QStringList{"250-mx", "250 AUTH PLAIN LOGIN"} << "PLAIN";
    QTest::newRow("LOGIN and CRAM-MD5") << QStringList{"250-mx", "250 AUTH LOGIN CRAM-MD5"} << "LOGIN";
    QTest::newRow("no AUTH line") << QStringList{"250-mx", "250 SIZE 100"} << "PLAIN";
    QTest::newRow("lower case") << QStringList{"250-mx", "250 auth login plain"} << "PLAIN";
    // The "AUTH=LOGIN" line adds nothing beyond LOGIN, so LOGIN from the plain AUTH line is the
    // result.
    QTest::newRow("old AUTH= form") << QStringList{"250-AUTH=LOGIN", "250 AUTH LOGIN"} << "LOGIN";
    // Mechanisms from all AUTH lines are pooled, so PLAIN on the second line still beats LOGIN on
    // the first.
    QTest::newRow("split over lines") << QStringList{"250-AUTH LOGIN", "250 AUTH PLAIN"} << "PLAIN";
  }
  void authMechanism() {
    QFETCH(QStringList, capabilities);
    QTEST(SmtpSender::authMechanism(capabilities), "mechanism");
  }

  // Each row plays one dialogue: the client must write exactly the "C:" lines, nothing else.
  void dialogue_data() {
    QTest::addColumn<QString>("security");
    QTest::addColumn<QString>("helo");
    QTest::addColumn<bool>("sending");  // send, else test
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("smtpError");
    QTest::addColumn<QString>("text");
    const QString helo = QStringLiteral("example.org");
    // Recipients a then b; a 251 reply to RCPT counts as accepted, like 250.
    const QStringList envelope{"C: MAIL FROM:<me@example.org>", "S: 250 2.1.0 ok", "C: RCPT TO:<a@example.net>",
                               "S: 251 2.1.5 will forward", "C: RCPT TO:<b@example.net>", "S: 250 2.1.5 ok"};

    // A refused greeting is reported with its reply alone, while later failures are prefixed with
    // the command name and " : ".
    QTest::newRow("greeting refused") << "none" << helo << true
                                      << QStringList{"S: 554 5.3.2 busy", "C: QUIT"} << false << true
                                      << "554 5.3.2 busy";
    // With EHLO refused the client quits at once; no HELO fallback appears in the script.
    QTest::newRow("EHLO refused, no HELO") << "none" << helo << false
                                           << QStringList{"S: 220 hi", "C: EHLO example.org", "S: 502 5.5.1 no",
                                                          "C: QUIT"}
                                           << false << true << "EHLO : 502 5.5.1 no";
    // With security "none" the advertised STARTTLS is ignored and the log-in goes over the
    // unencrypted connection with PLAIN, since no AUTH line was offered.
    QTest::newRow("EHLO without AUTH: PLAIN tried, none never upgrades")
        << "none" << helo << false << greet({"250-mx.example", "250 STARTTLS"}) + kPlainLogin + QStringList{"C: QUIT"}
        << true << false << "";
    QTest::newRow("EHLO without AUTH, AUTH refused")
        << "none" << helo << false
        << greet({"250 mx.example"}) + QStringList{"C: AUTH PLAIN " + kPlain, "S: 504 5.5.4 unrecognized", "C: QUIT"}
        << false << true << "AUTH : 504 5.5.4 unrecognized";
    // The server's reply quotes both the password and its base64 form; the error text shows each
    // as "***", so the secret never reaches the caller.
    QTest::newRow("LOGIN only, wrong password echoed")
        << "none" << helo << false
        << greet({"250-mx.example", "250 AUTH LOGIN CRAM-MD5"}) +
               QStringList{"C: AUTH LOGIN", "S: 334 VXNlcm5hbWU6", "C: " + kUser64, "S: 334 UGFzc3dvcmQ6",
                           "C: " + kPassword64, "S: 535 5.7.8 bad " + kPassword64 + " " + kPassword, "C: QUIT"}
        << false << true << "AUTH : 535 5.7.8 bad *** ***";
    QTest::newRow("LOGIN user refused")
        << "none" << helo << false
        << greet({"250 AUTH LOGIN"}) + QStringList{"C: AUTH LOGIN", "S: 334 VXNlcm5hbWU6", "C: " + kUser64,
                                                   "S: 501 5.5.2 bad", "C: QUIT"}
        << false << true << "AUTH : 501 5.5.2 bad";
    QTest::newRow("multi-line EHLO with blank lines is one reply")
        << "none" << helo << false
        << greet({"250-mx.example", "", "   ", "250 AUTH LOGIN"}) +
               QStringList{"C: AUTH LOGIN", "S: 454 4.7.0 later", "C: QUIT"}
        << false << true << "AUTH : 454 4.7.0 later";
    QTest::newRow("STARTTLS refused")
        << "starttls" << helo << true
        << greet({"250-mx.example", "250 STARTTLS"}) +
               QStringList{"C: STARTTLS", "S: 454 4.7.0 TLS not available", "C: QUIT"}
        << false << true << "STARTTLS : 454 4.7.0 TLS not available";
    // The first EHLO offers LOGIN only, but the client sends a fresh EHLO after TLS and picks
    // PLAIN from that second answer, so the earlier capabilities are discarded.
    QTest::newRow("STARTTLS, then the second EHLO decides")
        << "starttls" << helo << false
        << greet({"250-mx.example", "250 AUTH LOGIN"}) +
               QStringList{"C: STARTTLS", "S: 220 2.0.0 go", "TLS", "C: EHLO example.org", "S: 250-mx.example",
                           "S: 250 AUTH PLAIN LOGIN"} +
               kPlainLogin + QStringList{"C: QUIT"}
        << true << false << "";
    // The 220 and a further reply arrive in one write before any handshake; the client reports a
    // platform failure about that leftover data, so smtpError is false and nothing more is
    // written.
    QTest::newRow("bytes injected after STARTTLS")
        << "starttls" << helo << false
        << greet({"250-mx.example", "250 STARTTLS"}) +
               QStringList{"C: STARTTLS", "S~ 220 2.0.0 go\\r\\n250 AUTH PLAIN\\r\\n"}
        << false << false << "tls upgrade failed: unexpected data before the handshake";
    QTest::newRow("whole send")
        << "none" << helo << true
        << greet({"250-mx.example", "250 AUTH PLAIN"}) + kPlainLogin + envelope +
               QStringList{"C: DATA", "S: 354 go", "C: Subject: t", "C: ", "C: ..", "C: ...x", "C: line", "C: end",
                           "C: .", "S: 250 2.0.0 queued", "C: QUIT"}
        << true << false << "";
    // The first recipient's 251 is accepted and the second's 550 ends the send with QUIT, without
    // DATA.
    QTest::newRow("251 then 550")
        << "none" << helo << true
        << greet({"250-mx.example", "250 AUTH PLAIN LOGIN"}) + kPlainLogin +
               QStringList{"C: MAIL FROM:<me@example.org>", "S: 250 ok", "C: RCPT TO:<a@example.net>",
                           "S: 251 2.1.5 will forward", "C: RCPT TO:<b@example.net>", "S: 550 5.1.1 unknown",
                           "C: QUIT"}
        << false << true << "RCPT : 550 5.1.1 unknown";
    QTest::newRow("multi-line refusal to RCPT")
        << "none" << helo << true
        << greet({"250 AUTH PLAIN"}) + kPlainLogin +
               QStringList{"C: MAIL FROM:<me@example.org>", "S: 250 ok", "C: RCPT TO:<a@example.net>",
                           "S: 550-5.7.1 first", "S: 550 5.7.1 second", "C: QUIT"}
        << false << true << "RCPT : 550 5.7.1 first 5.7.1 second";
    // An empty text after the code still leaves the trailing space from the "MAIL : 550 " format.
    QTest::newRow("lone code without text")
        << "none" << helo << true
        << greet({"250 AUTH PLAIN"}) + kPlainLogin + QStringList{"C: MAIL FROM:<me@example.org>", "S: 550", "C: QUIT"}
        << false << true << "MAIL : 550 ";
    QTest::newRow("DATA refused")
        << "none" << helo << true
        << greet({"250 AUTH PLAIN"}) + kPlainLogin + envelope + QStringList{"C: DATA", "S: 554 5.5.1 no", "C: QUIT"}
        << false << true << "DATA : 554 5.5.1 no";
    QTest::newRow("end of data refused")
        << "none" << helo << true
        << greet({"250 AUTH PLAIN"}) + kPlainLogin + envelope +
               QStringList{"C: DATA", "S: 354 go", "C: Subject: t", "C: ", "C: ..", "C: ...x", "C: line", "C: end",
                           "C: .", "S: 552 5.3.4 too big", "C: QUIT"}
        << false << true << "DATA : 552 5.3.4 too big";
    // The helo argument is converted to its ACE form before going into EHLO.
    QTest::newRow("non-ASCII domain as ACE")
        << "none" << QString::fromUtf8("bücher.example") << false
        << greet({"250 AUTH PLAIN"}, "xn--bcher-kva.example") + kPlainLogin + QStringList{"C: QUIT"} << true << false
        << "";
    // Every reply here ends with a lone CR; the dialogue must still advance line by line.
    QTest::newRow("reply lines at lone CR")
        << "none" << helo << false
        << QStringList{"S~ 220 hi\\r", "C: EHLO example.org", "S~ 250-mx\\r250 AUTH LOGIN\\r", "C: AUTH LOGIN",
                       "S~ 535 no\\r", "C: QUIT"}
        << false << true << "AUTH : 535 no";
  }
  void dialogue() {
    QFETCH(QString, security);
    QFETCH(QString, helo);
    QFETCH(bool, sending);
    QFETCH(QStringList, script);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.addScript(script);
    SmtpSender sender = makeSender(server.port(), security, helo);
    // Sending rows all use kMessage, kUser and the two recipients that the envelope list expects.
    const Outcome out = sending ? smtptest::runSend(sender, kMessage, kUser, {"a@example.net", "b@example.net"})
                                : smtptest::runTest(sender);
    QTEST(out.ok, "ok");
    QTEST(out.smtpError, "smtpError");
    QTEST(out.text, "text");
    // After either outcome the sender must have dropped its socket.
    QVERIFY(!sender.socket);
    // QTRY_ waits because the server may read the final QUIT after the client's task has already
    // returned.
    QTRY_VERIFY(server.finished());
    QCOMPARE(server.mismatches(), QStringList());
    // Matching the count of "C:" steps catches extra writes beyond those the mismatch list
    // reports.
    QCOMPARE(server.received().size(), clientSteps(script));
  }

  void closedAfterGreeting() {
    ScriptedServer server;
    QVERIFY(server.listen());
    // The server sends its greeting and then ends the connection, before EHLO is answered.
    server.addScript({"S: 220 hi", "X"});
    SmtpSender sender = makeSender(server.port(), "none");
    const Outcome out = smtptest::runSend(sender, kMessage, kUser, {"a@example.net"});
    QVERIFY(!out.ok && !out.smtpError);
    // The closed connection is a platform failure, not an SMTP error; its text is checked
    // verbatim, in French.
    QCOMPARE(out.text, QString::fromUtf8("connexion fermée par le serveur"));
    QVERIFY(!sender.socket);
  }

  void silentServerTimesOut_data() {
    QTest::addColumn<QStringList>("script");
    // Each row stops the server at a different point: before the greeting, in the middle of a
    // greeting line, and between two lines of a multi-line EHLO reply.
    QTest::newRow("no greeting") << QStringList{"H"};
    QTest::newRow("greeting never ends") << QStringList{"S~ 220 hel", "H"};
    QTest::newRow("silent after EHLO") << QStringList{"S: 220 hi", "C: EHLO example.org", "S: 250-mx", "H"};
  }
  void silentServerTimesOut() {
    QFETCH(QStringList, script);
    ClientOptions quick = trusting();
    // 200 ms keeps the run short; the expected text is the same "timed out" for all three points.
    quick.responseTimeout = 200ms;
    ScriptedServer server;
    QVERIFY(server.listen());
    server.addScript(script);
    SmtpSender sender = makeSender(server.port(), "none", "example.org", quick);
    const Outcome out = smtptest::runTest(sender);
    QVERIFY(!out.ok && !out.smtpError);
    QCOMPARE(out.text, QStringLiteral("timed out"));
  }

  // Bytes keep coming, so silence never lasts: each line is bounded from asking for it, and the
  // whole log-in by the connect time-out.
  void slowServerTimesOut_data() {
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<int>("connectMs");
    QTest::addColumn<int>("lineMs");
    // The 206-byte greeting keeps arriving, so silence alone never trips; only the 300 ms bound
    // counted from asking for the line can end it, well before the 25000 ms connect bound.
    QTest::newRow("greeting trickled") << QStringList{"T 20 220 " + QString(200, 'x') + "\\r\\n"} << 25000 << 300;
    QStringList slowEhlo{"S: 220 hi", "C: EHLO example.org"};
    // Forty continuation lines, each followed by a W 50 pause, keep the EHLO reply going past the
    // 500 ms connect bound of the whole log-in while no single line nears the 5000 ms line bound.
    for (int i = 0; i < 40; ++i) slowEhlo << "S: 250-X-TAG" << "W 50";
    QTest::newRow("log-in longer than the connect time-out") << slowEhlo << 500 << 5000;
  }
  void slowServerTimesOut() {
    QFETCH(QStringList, script);
    QFETCH(int, connectMs);
    QFETCH(int, lineMs);
    ClientOptions quick = trusting();
    quick.connectTimeout = std::chrono::milliseconds(connectMs);
    quick.responseTimeout = std::chrono::milliseconds(lineMs);
    ScriptedServer server;
    QVERIFY(server.listen());
    // The trailing H is added to every row, so only a time-out is expected to end the attempt.
    server.addScript(script + QStringList{"H"});
    SmtpSender sender = makeSender(server.port(), "none", "example.org", quick);
    const Outcome out = smtptest::runTest(sender);
    QVERIFY(!out.ok && !out.smtpError);
    QCOMPARE(out.text, QStringLiteral("timed out"));
    QVERIFY(!sender.socket);
  }

  void implicitTls() {
    ScriptedServer server;
    // listen(true) makes the server speak TLS from the start, matching security "ssl", so the
    // dialogue begins only after the handshake.
    QVERIFY(server.listen(true));
    server.addScript(greet({"250 AUTH PLAIN"}) + kPlainLogin + QStringList{"C: QUIT"});
    SmtpSender sender = makeSender(server.port(), "ssl");
    const Outcome out = smtptest::runTest(sender);
    QVERIFY2(out.ok, qPrintable(out.text));
    QTRY_VERIFY(server.finished());
    QCOMPARE(server.mismatches(), QStringList());
  }

  void untrustedCertificateFails_data() {
    QTest::addColumn<QString>("security");
    QTest::addColumn<QStringList>("script");
    // With implicit TLS the handshake fails before any greeting, so the script holds only H.
    QTest::newRow("implicit TLS") << "ssl" << QStringList{"H"};
    QTest::newRow("STARTTLS") << "starttls"
                              << greet({"250 STARTTLS"}) + QStringList{"C: STARTTLS", "S: 220 go", "TLS", "H"};
  }
  void untrustedCertificateFails() {
    QFETCH(QString, security);
    QFETCH(QStringList, script);
    ScriptedServer server;
    QVERIFY(server.listen(security == "ssl"));
    server.addScript(script);
    // Default ClientOptions carry no extra CA, so the test server's certificate is not trusted.
    SmtpSender sender = makeSender(server.port(), security, "example.org", ClientOptions());
    const Outcome out = smtptest::runTest(sender);
    QVERIFY(!out.ok && !out.smtpError);
    QCOMPARE(out.text, QStringLiteral("certificate verification failed: untrusted"));
    // No AUTH ever went out.
    for (const QByteArray &line : server.received()) QVERIFY(!line.startsWith("AUTH"));
  }

  void connectionRefused() {
    // Binds port 0 to get a free port from the system, then lets the probe close at the end of the
    // block so nothing listens there.
    quint16 port = 0;
    {
      QTcpServer probe;
      QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
      port = probe.serverPort();
    }
    // Built through the four-argument constructor, without a ClientOptions argument.
    SmtpSender sender(ServerSettings{"127.0.0.1", port, "none"}, kUser, kPassword, "example.org");
    const Outcome out = smtptest::runTest(sender);
    QVERIFY(!out.ok && !out.smtpError);
    QCOMPARE(out.text, QStringLiteral("socket: connection refused"));
  }

  // Domains go out as punycode; a local part beyond ASCII needs SMTPUTF8, and without it the
  // message is refused after EHLO, before MAIL, naming the address.
  void internationalAddresses_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QStringList>("to");
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QString>("text");  // "" when it was sent
    const QStringList data{"C: DATA", "S: 354 go", "C: Subject: t", "C: ", "C: ..", "C: ...x", "C: line", "C: end",
                           "C: .", "S: 250 2.0.0 queued", "C: QUIT"};
    // The local part "café" is beyond ASCII, which needs SMTPUTF8; its domain alone would only
    // need ACE.
    const QString cafe = QString::fromUtf8("café@bücher.example");
    QTest::newRow("domain as ACE, no SMTPUTF8 needed")
        << "en" << kUser << QStringList{QString::fromUtf8("user@bücher.example")}
        << greet({"250 AUTH PLAIN"}) + kPlainLogin +
               QStringList{"C: MAIL FROM:<me@example.org>", "S: 250 ok", "C: RCPT TO:<user@xn--bcher-kva.example>",
                           "S: 250 ok"} + data
        << "";
    // When the server offers SMTPUTF8, MAIL FROM carries the SMTPUTF8 parameter and the local part
    // goes out as is, while the domain still goes as ACE.
    QTest::newRow("local part with SMTPUTF8 offered")
        << "en" << kUser << QStringList{cafe}
        << greet({"250-mx", "250-SMTPUTF8", "250 AUTH PLAIN"}) + kPlainLogin +
               QStringList{"C: MAIL FROM:<me@example.org> SMTPUTF8", "S: 250 ok",
                           QString::fromUtf8("C: RCPT TO:<café@xn--bcher-kva.example>"), "S: 250 ok"} + data
        << "";
    // 8BITMIME does not stand in for SMTPUTF8; the send is refused after the log-in and the client
    // quits before MAIL, naming the address.
    QTest::newRow("local part without SMTPUTF8, English")
        << "en" << kUser << QStringList{"a@example.net", cafe}
        << greet({"250-mx", "250-8BITMIME", "250 AUTH PLAIN"}) + kPlainLogin + QStringList{"C: QUIT"}
        << QString::fromUtf8("The outgoing server does not accept the international address “café@bücher.example”.");
    // The sender's own address is checked too, and the refusal text follows the language setting,
    // here French.
    QTest::newRow("own address without SMTPUTF8, French")
        << "fr" << QString::fromUtf8("josé@example.org") << QStringList{"a@example.net"}
        << greet({"250 AUTH PLAIN"}) + kPlainLogin + QStringList{"C: QUIT"}
        << QString::fromUtf8("Le serveur d'envoi n'accepte pas l'adresse internationale « josé@example.org ».");
  }
  void internationalAddresses() {
    QFETCH(QString, lang);
    QFETCH(QString, from);
    QFETCH(QStringList, to);
    QFETCH(QStringList, script);
    QFETCH(QString, text);
    // The language lives in the shared Settings instance and picks the refusal text; it stays set
    // after the test.
    velun::Settings::instance().update({.lang = lang});
    ScriptedServer server;
    QVERIFY(server.listen());
    server.addScript(script);
    SmtpSender sender = makeSender(server.port(), "none");
    const Outcome out = smtptest::runSend(sender, kMessage, from, to);
    // A row counts as sent exactly when its expected text is empty.
    QCOMPARE(out.ok, text.isEmpty());
    QCOMPARE(out.text, text);
    QTRY_VERIFY(server.finished());
    QCOMPARE(server.mismatches(), QStringList());
    QCOMPARE(server.received().size(), clientSteps(script));
  }

  void unsafeArgumentsRefusedBeforeConnecting_data() {
    QTest::addColumn<QString>("helo");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QStringList>("to");
    QTest::addColumn<QString>("text");
    const QString h = "example.org", f = "me@example.org";
    const QStringList t{"a@example.net"};
    // Each row puts a line break, NUL or angle bracket into an argument that would otherwise
    // become part of a command line.
    QTest::newRow("CR LF in sender") << h << "me@example.org>\r\nRCPT TO:<x@evil.example" << t
                                     << "MAIL : invalid address";
    QTest::newRow("LF in sender") << h << "me@example.org\nDATA" << t << "MAIL : invalid address";
    QTest::newRow("angle bracket in sender") << h << "me@example.org> SIZE=1" << t << "MAIL : invalid address";
    QTest::newRow("CR in a recipient") << h << f << QStringList{"a@example.net", "b@example.net\rQUIT"}
                                       << "RCPT : invalid address";
    QTest::newRow("NUL in a recipient") << h << f << QStringList{QString("b@example.net") + QChar(0)}
                                        << "RCPT : invalid address";
    QTest::newRow("angle bracket in a recipient") << h << f << QStringList{"<b@example.net"} << "RCPT : invalid address";
    QTest::newRow("CR LF in the EHLO domain") << "example.org\r\nMAIL FROM:<x>" << f << t << "EHLO : invalid domain";
    QTest::newRow("NUL in the EHLO domain") << QString("example.org") + QChar(0) << f << t << "EHLO : invalid domain";
  }
  void unsafeArgumentsRefusedBeforeConnecting() {
    QFETCH(QString, helo);
    QFETCH(QString, from);
    QFETCH(QStringList, to);
    ScriptedServer server;
    QVERIFY(server.listen());
    // The script would accept a connection; connectionsSeen() of 0 below shows the check runs
    // before connecting.
    server.addScript({"S: 220 hi", "H"});
    SmtpSender sender = makeSender(server.port(), "none", helo);
    const Outcome out = smtptest::runSend(sender, kMessage, from, to);
    // These refusals are SMTP errors, named after the command the bad argument belonged to.
    QVERIFY(!out.ok && out.smtpError);
    QTEST(out.text, "text");
    QVERIFY(!sender.socket);
    QCOMPARE(server.connectionsSeen(), 0);
  }

  void rawReplies_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    // Bytes that are not valid UTF-8 are read as Latin-1, so \xe8 and \xe9 still give è and é;
    // valid UTF-8 in the next row is decoded as UTF-8.
    QTest::newRow("Latin-1 reply text") << QByteArray("554 5.7.1 acc\xe8s refus\xe9\r\n")
                                        << QString::fromUtf8("554 5.7.1 accès refusé");
    QTest::newRow("UTF-8 reply text") << QByteArray("554 5.7.1 acc\xc3\xa8s\r\n") << QString::fromUtf8("554 5.7.1 accès");
    // Each chunk is a 1006-byte continuation line; the loop stops just past 1 MiB, after about
    // 1043 lines, with no final line, so the reply never ends.
    QByteArray flood;
    while (flood.size() <= (1 << 20)) flood += "220-" + QByteArray(1000, 'x') + "\r\n";
    QTest::newRow("endless multi-line reply") << flood << "server reply too long";
    // A single line of 1048576 + 4096 bytes with no line end; both rows must end with the
    // size-limit message rather than a time-out.
    QTest::newRow("endless line") << QByteArray("220 ") + QByteArray((1 << 20) + 4096, 'x') << "server reply too long";
  }
  void rawReplies() {
    QFETCH(QByteArray, bytes);
    // RawServer answers regardless of what the client writes, so the bytes arrive as the greeting.
    RawServer server(bytes);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    SmtpSender sender = makeSender(server.serverPort(), "none");
    const Outcome out = smtptest::runTest(sender);
    QVERIFY(!out.ok);
    QTEST(out.text, "text");
  }

  void stalledPeerTimesOutWhileWriting() {
    ClientOptions quick = trusting();
    // Only the write bound is shortened; reads all succeed because every reply is already waiting.
    quick.writeTimeout = 300ms;
    // Every reply up to DATA's 354 at once, then it reads nothing more.
    RawServer server("220 hi\r\n250 AUTH PLAIN\r\n235 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n", true);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    SmtpSender sender = makeSender(server.serverPort(), "none", "example.org", quick);
    // A 16 MiB body cannot fit in the buffers of a peer that stops reading, so the write stalls
    // and the 300 ms bound fires.
    const Outcome out = smtptest::runSend(sender, QString(16 * 1024 * 1024, QLatin1Char('x')), kUser, {"a@example.net"});
    QVERIFY(!out.ok && !out.smtpError);
    QCOMPARE(out.text, QStringLiteral("timed out"));
    QVERIFY(!sender.socket);
  }

  void nothingSecretIsLogged() {
    ScriptedServer server;
    QVERIFY(server.listen());
    // The server echoes the base64 password in its 535 reply, so logging reply text as received
    // would expose it.
    server.addScript(greet({"250 AUTH LOGIN"}) + QStringList{"C: AUTH LOGIN", "S: 334 VXNlcm5hbWU6", "C: " + kUser64,
                                                            "S: 334 UGFzc3dvcmQ6", "C: " + kPassword64,
                                                            "S: 535 5.7.8 no " + kPassword64, "C: QUIT"});
    g_logged.clear();
    // The handler is swapped in only around the operation and restored before the checks, so
    // QVERIFY output goes to the normal handler.
    const QtMessageHandler previous = qInstallMessageHandler(collectLog);
    SmtpSender sender = makeSender(server.port(), "none");
    const Outcome out = smtptest::runTest(sender);
    qInstallMessageHandler(previous);
    QVERIFY(out.smtpError);
    for (const QString &m : std::as_const(g_logged)) {
      // Neither the clear password nor the base64 user or password may appear in any message,
      // including the echoed reply.
      QVERIFY2(!m.contains(kPassword) && !m.contains(kPassword64) && !m.contains(kUser64), qPrintable(m));
    }
  }

  void sendersShareNothing() {
    ScriptedServer a, b;
    QVERIFY(a.listen());
    QVERIFY(b.listen());
    // Server a pauses before the AUTH exchange, so its log-in is still running when b has already
    // failed.
    a.addScript(greet({"250 AUTH PLAIN"}) + QStringList{"W 100"} + kPlainLogin + QStringList{"C: QUIT"});
    b.addScript(greet({"250 AUTH PLAIN"}) + QStringList{"C: AUTH PLAIN " + kPlain, "S: 535 no", "C: QUIT"});
    SmtpSender sa = makeSender(a.port(), "none"), sb = makeSender(b.port(), "none");
    // Both operations are created before either is waited on, so they overlap in one event loop.
    auto ta = smtptest::settle(sa.test());
    auto tb = smtptest::settle(sb.test());
    // Waiting for b first lets its failure finish while a is mid-dialogue; a must still succeed
    // afterwards.
    const Outcome ob = QCoro::waitFor(tb);
    const Outcome oa = QCoro::waitFor(ta);
    QVERIFY2(oa.ok, qPrintable(oa.text));
    QCOMPARE(ob.text, QStringLiteral("AUTH : 535 no"));
  }
};

QTEST_MAIN(TestSmtp)
#include "tst_smtp.moc"
