/*
 * Checks MailConnection against scripted and deliberately slow local peers: line and literal
 * reads, STARTTLS upgrades, certificate failures, and each kind of time-out (connect, response,
 * write inactivity, minimum rate, phase deadline). Client and peer share one thread, and
 * tasktest::await and failureOf spin the event loop until each coroutine ends, so the peer's
 * sockets keep moving while a test waits. Failures are checked by their text and kind. Most
 * failure tests also check whether the connection closed and how many times closed was emitted.
 */
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QCoro/QCoroTask>

#include "platform/mail/net/mail_connection.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_support.h"
#include "tests/unit/net/task_wait.h"

using namespace platform::mail;
using namespace std::chrono_literals;
using testsupport::ScriptedServer;

namespace {

// The 3 s bounds make a hung step fail within seconds. With trustTestCa false, extraCaCertificates
// stays unset, so the test CA is not trusted; the "untrusted" certificate row relies on this.
ClientOptions quickOptions(bool trustTestCa = true) {
  ClientOptions o;
  o.connectTimeout = 3000ms;
  o.writeTimeout = 3000ms;
  o.responseTimeout = 3000ms;
  if (trustTestCa) o.extraCaCertificates = testsupport::caCertificates();
  return o;
}

using tasktest::failureOf;

// Lets QCOMPARE print "<no error>" when a task that should have failed succeeded, instead of
// dereferencing an empty optional.
QString textOf(const std::optional<MailError> &e) { return e ? e->text() : QStringLiteral("<no error>"); }

// A peer that takes bytes only when told to: a stalled reader, or a slow one.
class SlowReader : public QTcpServer {
 public:
  // Running total of bytes the drain timer has read from the client.
  qint64 taken = 0;
  QTcpSocket *peer = nullptr;
  // Listens on a free localhost port. The 512 KiB read-buffer cap makes QTcpSocket stop taking
  // data once that much is unread, so the client's writes back up until drainEvery reads some.
  SlowReader() {
    listen(QHostAddress::LocalHost, 0);
    QObject::connect(this, &QTcpServer::newConnection, this, [this] {
      peer = nextPendingConnection();
      peer->setReadBufferSize(512 * 1024);
    });
  }
  // The timer is parented to the reader and dies with it. Ticks before a client connects do
  // nothing. For example, 20 ms and 512 KiB let through at most about 25 MiB per second.
  void drainEvery(int ms, qint64 bytes) {
    auto *timer = new QTimer(this);
    QObject::connect(timer, &QTimer::timeout, this, [this, bytes] {
      if (peer) taken += peer->read(bytes).size();
    });
    timer->start(ms);
  }
};

}  // namespace

// Each private slot is one test case; each _data slot supplies the rows for the slot of the same
// name.
class TestMailConnection : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void plainLinesAndLiterals();
  void startTlsUpgrades();
  void bytesInjectedBeforeTlsFail();
  void certificateFailures_data();
  void certificateFailures();
  void refusedPort();
  void silentServerTimesOut();
  void tlsHandshakeTimesOut();
  void overlongLineFails();
  void closedMidLine();
  void writeTimeoutIsInactivity();
  void tricklingPeersTimeOut_data();
  void tricklingPeersTimeOut();
  void phaseDeadlineBoundsTheWhole_data();
  void phaseDeadlineBoundsTheWhole();
  void clearedPhaseDeadlineLetsItRun();
  void slowUploadTimesOut();
};

// The script hands over "* OK partial\r\n", then "abcdefg" in two pieces, then "NEXT\n". Each read
// must stop exactly at its own boundary.
void TestMailConnection::plainLinesAndLiterals() {
  ScriptedServer server;
  QVERIFY(server.listen());
  server.addScript({"S~ * OK par", "W 50", "S~ tial\\r\\nabc", "W 50", "S~ defgNEXT\\n"});
  MailConnection c(quickOptions());
  tasktest::await(c.connectTo("127.0.0.1", server.port(), SocketType::Plain));
  QVERIFY(c.isOpen());
  QVERIFY(!c.isEncrypted());
  // A line written in two pieces comes back whole (never the first piece alone).
  QCOMPARE(tasktest::await(c.readLine(3000ms, 1000)), QByteArray("* OK partial\r\n"));
  // Takes exactly 7 bytes: "abc" from one piece and "defg" from the next. This leaves "NEXT\n",
  // which shows a bare LF also ends a line.
  QCOMPARE(tasktest::await(c.readExact(7, 3000ms)), QByteArray("abcdefg"));
  QCOMPARE(tasktest::await(c.readLine(3000ms, 1000)), QByteArray("NEXT\n"));
}

// The C: lines are what the server expects the client to send. server.finished and an empty
// mismatches list show the client wrote them in order, both before and after the upgrade.
void TestMailConnection::startTlsUpgrades() {
  ScriptedServer server;
  QVERIFY(server.listen());
  server.addScript({"S: * OK hi", "C: a STARTTLS", "S: a OK go", "TLS", "S: * OK secure", "C: b NOOP"});
  MailConnection c(quickOptions());
  tasktest::await(c.connectTo("localhost", server.port(), SocketType::StartTls));
  QCOMPARE(tasktest::await(c.readLine(3000ms, 1000)), QByteArray("* OK hi\r\n"));
  tasktest::await(c.write("a STARTTLS\r\n"));
  QCOMPARE(tasktest::await(c.readLine(3000ms, 1000)), QByteArray("a OK go\r\n"));
  tasktest::await(c.startTls("localhost"));
  QVERIFY(c.isEncrypted());
  QCOMPARE(tasktest::await(c.readLine(3000ms, 1000)), QByteArray("* OK secure\r\n"));
  tasktest::await(c.write("b NOOP\r\n"));
  QTRY_VERIFY(server.finished());
  QVERIFY2(server.mismatches().isEmpty(), qPrintable(server.mismatches().join('\n')));
}

// Plaintext that arrives after the go-ahead but before the handshake must not be read later as if
// it came over TLS. startTls must fail with a Protocol error and leave the connection closed and
// unencrypted.
void TestMailConnection::bytesInjectedBeforeTlsFail() {
  ScriptedServer server;
  QVERIFY(server.listen());
  // A man in the middle appends a forged answer to the server's go-ahead.
  server.addScript({"S: * OK hi", "C: a STARTTLS", "S~ a OK go\\r\\n* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN]\\r\\n", "TLS"});
  MailConnection c(quickOptions());
  tasktest::await(c.connectTo("localhost", server.port(), SocketType::StartTls));
  QCOMPARE(tasktest::await(c.readLine(3000ms, 1000)), QByteArray("* OK hi\r\n"));
  tasktest::await(c.write("a STARTTLS\r\n"));
  QCOMPARE(tasktest::await(c.readLine(3000ms, 1000)), QByteArray("a OK go\r\n"));
  // Waits until the appended bytes sit in the client's buffer. Otherwise startTls could run before
  // they arrive, and the check would never trigger.
  QTRY_VERIFY(c.bufferedBytes() > 0);
  const auto e = failureOf(c.startTls("localhost"));
  QVERIFY(e);
  QCOMPARE(e->kind(), MailError::Kind::Protocol);
  QVERIFY(!c.isOpen());
  QVERIFY(!c.isEncrypted());
}

// An empty expected text means the connection must succeed. The name-mismatch row upgrades with
// STARTTLS but verifies against mail.example.org instead of localhost.
void TestMailConnection::certificateFailures_data() {
  QTest::addColumn<bool>("implicitTls");
  QTest::addColumn<bool>("trustCa");
  QTest::addColumn<QString>("verifyName");
  QTest::addColumn<QString>("expected");
  QTest::newRow("trusted") << true << true << "localhost" << "";
  QTest::newRow("untrusted") << true << false << "localhost" << "certificate verification failed: untrusted";
  QTest::newRow("name mismatch") << false << true << "mail.example.org"
                                 << "certificate verification failed: name mismatch";
}

void TestMailConnection::certificateFailures() {
  QFETCH(bool, implicitTls);
  QFETCH(bool, trustCa);
  QFETCH(QString, verifyName);
  QFETCH(QString, expected);
  ScriptedServer server;
  QVERIFY(server.listen(implicitTls));
  server.addScript(implicitTls ? QStringList{"S: * OK hi", "H"} : QStringList{"S: * OK hi", "TLS", "H"});
  MailConnection c(quickOptions(trustCa));
  std::optional<MailError> e;
  if (implicitTls) {
    e = failureOf(c.connectTo("localhost", server.port(), SocketType::Tls));
  } else {
    tasktest::await(c.connectTo("127.0.0.1", server.port(), SocketType::StartTls));
    // On the STARTTLS path the greeting arrives in plaintext and must be read before the upgrade.
    QCOMPARE(tasktest::await(c.readLine(3000ms, 100)), QByteArray("* OK hi\r\n"));
    e = failureOf(c.startTls(verifyName));
  }
  if (expected.isEmpty()) {
    QVERIFY2(!e, qPrintable(textOf(e)));
    QVERIFY(c.isEncrypted());
    // Only the implicit-TLS "trusted" row reaches here, so this greeting is read over the
    // encrypted connection.
    QCOMPARE(tasktest::await(c.readLine(3000ms, 100)), QByteArray("* OK hi\r\n"));
    return;
  }
  QCOMPARE(textOf(e), expected);
  QCOMPARE(e->kind(), MailError::Kind::Certificate);
  QVERIFY(!c.isOpen());
}

// The probe frees its port when it leaves scope, so a connect to that port is expected to be
// refused.
void TestMailConnection::refusedPort() {
  quint16 port = 0;
  {
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    port = probe.serverPort();
  }
  MailConnection c(quickOptions());
  const auto e = failureOf(c.connectTo("127.0.0.1", port, SocketType::Plain));
  QCOMPARE(textOf(e), QStringLiteral("socket: connection refused"));
  QCOMPARE(e->kind(), MailError::Kind::Socket);
}

// No data arrives within the 200 ms read bound. The failure must close the connection and emit
// closed exactly once.
void TestMailConnection::silentServerTimesOut() {
  ScriptedServer server;
  QVERIFY(server.listen());
  server.addScript({"H"});
  MailConnection c(quickOptions());
  tasktest::await(c.connectTo("127.0.0.1", server.port(), SocketType::Plain));
  QSignalSpy closed(&c, &MailConnection::closed);
  const auto e = failureOf(c.readLine(200ms, 1000));
  QCOMPARE(textOf(e), QStringLiteral("timed out"));
  QCOMPARE(e->kind(), MailError::Kind::Timeout);
  QVERIFY(!c.isOpen());
  QCOMPARE(closed.size(), 1);
}

// The server listens in plaintext and never answers the TLS hello, so the 300 ms connectTimeout
// must bound the handshake itself.
void TestMailConnection::tlsHandshakeTimesOut() {
  ScriptedServer server;
  QVERIFY(server.listen());  // plain: it never answers the client's hello
  server.addScript({"H"});
  ClientOptions o = quickOptions();
  o.connectTimeout = 300ms;
  MailConnection c(o);
  QCOMPARE(textOf(failureOf(c.connectTo("localhost", server.port(), SocketType::Tls))), QStringLiteral("timed out"));
}

// The 5000-byte unterminated line exceeds the 1000-byte limit. The read fails without waiting for
// a line end, and the connection is closed.
void TestMailConnection::overlongLineFails() {
  ScriptedServer server;
  QVERIFY(server.listen());
  server.addScript({"S~ " + QString(5000, 'x'), "H"});
  MailConnection c(quickOptions());
  tasktest::await(c.connectTo("127.0.0.1", server.port(), SocketType::Plain));
  const auto e = failureOf(c.readLine(3000ms, 1000));
  QCOMPARE(textOf(e), QStringLiteral("response line too long"));
  QVERIFY(!c.isOpen());
}

// The peer closes halfway through a line. The read fails, closed fires once, and a later write
// reports the same closed state.
void TestMailConnection::closedMidLine() {
  ScriptedServer server;
  QVERIFY(server.listen());
  server.addScript({"S~ * OK par", "X"});
  MailConnection c(quickOptions());
  QSignalSpy closed(&c, &MailConnection::closed);
  tasktest::await(c.connectTo("127.0.0.1", server.port(), SocketType::Plain));
  QCOMPARE(textOf(failureOf(c.readLine(3000ms, 1000))), QStringLiteral("socket: connection closed"));
  QCOMPARE(closed.size(), 1);
  QCOMPARE(textOf(failureOf(c.write("a NOOP\r\n"))), QStringLiteral("socket: connection closed"));
}

// The first block drains at up to about 25 MiB/s, so 48 MiB takes around two seconds. That is well
// past the 1 s writeTimeout, yet the write must succeed.
void TestMailConnection::writeTimeoutIsInactivity() {
  // A slow but steady reader: the whole upload lasts far longer than the time-out.
  {
    SlowReader peer;
    ClientOptions o = quickOptions();
    o.writeTimeout = 1000ms;
    MailConnection c(o);
    tasktest::await(c.connectTo("127.0.0.1", peer.serverPort(), SocketType::Plain));
    QTRY_VERIFY(peer.peer);
    peer.drainEvery(20, 512 * 1024);
    const QByteArray payload(48 * 1024 * 1024, 'm');
    QElapsedTimer clock;
    clock.start();
    const auto e = failureOf(c.write(payload));
    QVERIFY2(!e, qPrintable(textOf(e)));
    // Proves the upload outlasted writeTimeout; without this, a fast success would not show that
    // the bound measures inactivity.
    QVERIFY(clock.elapsed() > 1000);
  }
  // A reader that stopped: the write gives up.
  {
    // drainEvery is never called, so the peer takes nothing. Once the 64 MiB fills the buffers, no
    // progress happens for 300 ms.
    SlowReader peer;
    ClientOptions o = quickOptions();
    o.writeTimeout = 300ms;
    MailConnection c(o);
    tasktest::await(c.connectTo("127.0.0.1", peer.serverPort(), SocketType::Plain));
    const auto e = failureOf(c.write(QByteArray(64 * 1024 * 1024, 'm')));
    QCOMPARE(textOf(e), QStringLiteral("timed out"));
  }
}

// Each step goes on receiving bytes, so silence never lasts: only the bounds on a line and on
// the rate of data end them.
void TestMailConnection::tricklingPeersTimeOut_data() {
  QTest::addColumn<QStringList>("script");
  QTest::addColumn<QString>("read");  // "line", "literal", "lines in a transfer"
  const QString slowLine = "T 20 * OK " + QString(200, 'x') + "\\r\\n";
  QTest::newRow("a line") << QStringList{slowLine} << "line";
  QTest::newRow("a literal") << QStringList{"T 20 " + QString(200, 'y')} << "literal";
  QStringList lines;
  // Each line arrives quickly, so no single readLine waits long. The test expects the time-out to
  // come from a bound across the transfer started by beginTransfer.
  for (int i = 0; i < 40; ++i) lines << "S: x" << "W 50";
  QTest::newRow("lines of one answer") << lines << "lines in a transfer";
}

void TestMailConnection::tricklingPeersTimeOut() {
  QFETCH(QStringList, script);
  QFETCH(QString, read);
  ScriptedServer server;
  QVERIFY(server.listen());
  server.addScript(script + QStringList{"H"});
  ClientOptions o = quickOptions();
  o.responseTimeout = 300ms;
  MailConnection c(o);
  tasktest::await(c.connectTo("127.0.0.1", server.port(), SocketType::Plain));
  std::optional<MailError> e;
  if (read == "line") {
    e = failureOf(c.readLine(300ms, 1000));
  } else if (read == "literal") {
    e = failureOf(c.readExact(200, 300ms));
  } else {
    c.beginTransfer();
    // Stops at the first error. If all 40 lines are read, e stays empty and the comparison fails
    // showing "<no error>".
    for (int i = 0; i < 40 && !e; ++i) e = failureOf(c.readLine(300ms, 1000));
  }
  QCOMPARE(textOf(e), QStringLiteral("timed out"));
  QCOMPARE(e->kind(), MailError::Kind::Timeout);
  QVERIFY(!c.isOpen());
}

void TestMailConnection::phaseDeadlineBoundsTheWhole_data() {
  QTest::addColumn<bool>("tls");
  QTest::addColumn<QStringList>("script");
  QStringList lines;
  for (int i = 0; i < 40; ++i) lines << "S: * line" << "W 50";
  QTest::newRow("quick lines, slow phase") << false << lines;
  QTest::newRow("a handshake that never ends") << true << QStringList{"H"};
}

void TestMailConnection::phaseDeadlineBoundsTheWhole() {
  QFETCH(bool, tls);
  QFETCH(QStringList, script);
  ScriptedServer server;
  QVERIFY(server.listen());
  server.addScript(script + QStringList{"H"});
  MailConnection c(quickOptions());
  QSignalSpy closed(&c, &MailConnection::closed);
  // Set before connecting, the 400 ms phase deadline covers the connect and every read. The
  // per-read 3000 ms bound is never the one that fires.
  c.setPhaseDeadline(400ms);
  std::optional<MailError> e = failureOf(c.connectTo("localhost", server.port(), tls ? SocketType::Tls : SocketType::Plain));
  for (int i = 0; i < 40 && !e; ++i) e = failureOf(c.readLine(3000ms, 1000));
  QCOMPARE(textOf(e), QStringLiteral("timed out"));
  QCOMPARE(e->kind(), MailError::Kind::Timeout);
  QVERIFY(!c.isOpen());
  // The TLS row fails inside connectTo, before the connection opened, so the test expects no
  // closed signal there.
  QCOMPARE(closed.size(), tls ? 0 : 1);
  // Whatever comes next fails the same way.
  QCOMPARE(textOf(failureOf(c.write("a NOOP\r\n"))), QStringLiteral("timed out"));
}

// Ten lines with gaps between them would outlast the 200 ms phase deadline. Clearing it after the
// first line must let the rest arrive and leave the connection open.
void TestMailConnection::clearedPhaseDeadlineLetsItRun() {
  ScriptedServer server;
  QVERIFY(server.listen());
  QStringList lines;
  for (int i = 0; i < 10; ++i) lines << "S: * line" << "W 50";
  server.addScript(lines + QStringList{"H"});
  MailConnection c(quickOptions());
  c.setPhaseDeadline(200ms);
  tasktest::await(c.connectTo("127.0.0.1", server.port(), SocketType::Plain));
  QCOMPARE(tasktest::await(c.readLine(3000ms, 1000)), QByteArray("* line\r\n"));
  c.clearPhaseDeadline();
  for (int i = 1; i < 10; ++i) QCOMPARE(tasktest::await(c.readLine(3000ms, 1000)), QByteArray("* line\r\n"));
  QVERIFY(c.isOpen());
}

// Draining 64 KiB every 50 ms is about 1.25 MiB/s, far below the 8 MiB/s minimumRate. The write
// must fail even though it keeps making progress.
void TestMailConnection::slowUploadTimesOut() {
  // The peer takes a little every 50 ms, so the upload never stalls, but far below the rate.
  SlowReader peer;
  ClientOptions o = quickOptions();
  o.writeTimeout = 1000ms;
  o.minimumRate = 8 * 1024 * 1024;
  MailConnection c(o);
  tasktest::await(c.connectTo("127.0.0.1", peer.serverPort(), SocketType::Plain));
  QTRY_VERIFY(peer.peer);
  peer.drainEvery(50, 64 * 1024);
  QCOMPARE(textOf(failureOf(c.write(QByteArray(32 * 1024 * 1024, 'm')))), QStringLiteral("timed out"));
}

// QTEST_GUILESS_MAIN creates the QCoreApplication whose event loop tasktest::spin drives.
QTEST_GUILESS_MAIN(TestMailConnection)
#include "tst_mail_connection.moc"
