// The fault proxy between a raw client and a small target that greets and echoes: bytes pass
// intact, and each fault reaches the client as the real thing (end of stream, reset, refusal).
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QSignalSpy>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/fault_proxy.h"

using testsupport::FaultProxy;

namespace {

// Greets every connection with `greeting`, then echoes what it reads.
class Target : public QTcpServer {
 public:
  // Listens on a free loopback port. Each accepted socket adds to accepted, gets the greeting at
  // once, echoes every read back, and adds to ended when it disconnects.
  explicit Target(QByteArray greeting) : greeting_(std::move(greeting)) {
    listen(QHostAddress::LocalHost);
    QObject::connect(this, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket *s = nextPendingConnection()) {
        ++accepted;
        QObject::connect(s, &QIODevice::readyRead, s, [s] { s->write(s->readAll()); });
        QObject::connect(s, &QAbstractSocket::disconnected, this, [this] { ++ended; });
        s->write(greeting_);
      }
    });
  }
  int accepted = 0;
  int ended = 0;

 private:
  QByteArray greeting_;
};

// A plain socket read without Qt, so that an end of stream and a reset can be told apart.
class RawClient {
 public:
  // The connect blocks; on failure its errno is kept in error, which is how a refused connection
  // is seen.
  explicit RawClient(quint16 port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) error = errno;
  }
  ~RawClient() { ::close(fd_); }
  // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
  void send(const QByteArray &bytes) { ::send(fd_, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL); }
  // Reads what has arrived; true once the stream has ended (eof or error set).
  bool poll() {
    char buf[4096];
    while (!eof && !error) {
      // MSG_DONTWAIT reads only what has already arrived. Zero bytes marks eof, EAGAIN or
      // EWOULDBLOCK ends this poll with the stream still open, and any other errno, such as
      // ECONNRESET, is kept in error.
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got.append(buf, n);
      else if (n == 0) eof = true;
      else if (errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
      else break;
    }
    return eof || error;
  }
  QByteArray got;
  bool eof = false;
  int error = 0;

 private:
  int fd_ = -1;
};

// Builds a repeating alphabet, so any lost or shifted byte makes the comparison with a fresh blob
// fail.
QByteArray blob(int n) {
  QByteArray b;
  for (int i = 0; i < n; ++i) b.append(char('a' + i % 26));
  return b;
}

}  // namespace

class TstFaultProxy : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void passesBothWays() {
    Target target(blob(5000));
    FaultProxy proxy(target.serverPort());
    QVERIFY(proxy.listen());
    RawClient c(proxy.port());
    c.send("hello");
    // The comma expression runs poll before each retry. The client gets the 5000-byte greeting
    // plus its own 5 bytes echoed, 5005 in all. The proxy counts both directions: 5000 + 5 + 5 =
    // 5010.
    QTRY_COMPARE((c.poll(), c.got.size()), 5005);
    QCOMPARE(c.got, blob(5000) + "hello");
    QCOMPARE(proxy.bytesForwarded(), 5010);
    QCOMPARE(proxy.openConnections(), 1);
  }

  void endsAfterBytes_data() {
    QTest::addColumn<bool>("reset");
    QTest::addColumn<int>("bytes");
    QTest::newRow("cut after 1") << false << 1;
    QTest::newRow("cut after 300") << false << 300;
    QTest::newRow("cut after 4999") << false << 4999;
    QTest::newRow("reset after 300") << true << 300;
    QTest::newRow("reset after 3000") << true << 3000;
  }
  void endsAfterBytes() {
    QFETCH(bool, reset);
    QFETCH(int, bytes);
    Target target(blob(5000));
    FaultProxy proxy(target.serverPort());
    QVERIFY(proxy.listen());
    QSignalSpy tripped(&proxy, &FaultProxy::tripped);
    if (reset) proxy.resetAfter(bytes);
    else proxy.cutAfter(bytes);
    RawClient c(proxy.port());
    QTRY_VERIFY(c.poll());
    // Exactly the first bytes pass before the fault. A reset shows up as ECONNRESET, a cut as a
    // plain end of stream.
    QCOMPARE(c.got, blob(bytes));
    if (reset) QCOMPARE(c.error, ECONNRESET);
    else QVERIFY(c.eof);
    QCOMPARE(tripped.count(), 1);
    // The proxy also closes its side toward the target, so the target sees that connection end.
    QTRY_COMPARE(target.ended, 1);
    QCOMPARE(proxy.openConnections(), 0);

    // One shot: the next connection passes whole.
    RawClient next(proxy.port());
    QTRY_COMPARE((next.poll(), next.got.size()), 5000);
    QVERIFY(!next.eof && !next.error);
  }

  void endsOnCommand_data() {
    QTest::addColumn<bool>("reset");
    QTest::newRow("cut") << false;
    QTest::newRow("reset") << true;
  }
  void endsOnCommand() {
    QFETCH(bool, reset);
    Target target("hi");
    FaultProxy proxy(target.serverPort());
    QVERIFY(proxy.listen());
    RawClient a(proxy.port()), b(proxy.port());
    // Each client is greeted with "hi", so together they read "hihi" once both are through the
    // proxy.
    QTRY_COMPARE((a.poll(), b.poll(), a.got + b.got), QByteArray("hihi"));
    if (reset) proxy.resetAll();
    else proxy.cutAll();
    QTRY_VERIFY(a.poll() && b.poll());
    for (const RawClient *c : {&a, &b}) {
      if (reset) QCOMPARE(c->error, ECONNRESET);
      else QVERIFY(c->eof);
    }
    QTRY_COMPARE(target.ended, 2);
  }

  void stallHoldsUntilPass() {
    Target target(blob(5000));
    FaultProxy proxy(target.serverPort());
    QVERIFY(proxy.listen());
    proxy.stall();
    RawClient c(proxy.port());
    // While the proxy is stalled, the whole greeting waits inside it and none of it reaches the
    // client until pass releases it.
    QTRY_COMPARE(proxy.heldBytes(), 5000);
    c.poll();
    QCOMPARE(c.got.size(), 0);
    proxy.pass();
    QTRY_COMPARE((c.poll(), c.got), blob(5000));
    QCOMPARE(proxy.heldBytes(), 0);
  }

  void trickleSpreadsTheBytes() {
    Target target(blob(1000));
    FaultProxy proxy(target.serverPort());
    QVERIFY(proxy.listen());
    // Sending 100 bytes every 40 ms spreads the 1000 bytes over about ten steps, so the first read
    // sees only part of them.
    proxy.trickle(100, std::chrono::milliseconds(40));
    RawClient c(proxy.port());
    QTRY_VERIFY((c.poll(), !c.got.isEmpty()));
    QVERIFY2(c.got.size() < 1000, qPrintable(QString::number(c.got.size())));
    QTRY_COMPARE((c.poll(), c.got), blob(1000));
  }

  void refusesUntilAccept() {
    Target target("hi");
    FaultProxy proxy(target.serverPort());
    QVERIFY(proxy.listen());
    proxy.refuse();
    RawClient refused(proxy.port());
    // The connect in the constructor fails at once with ECONNREFUSED. The target's accepted count
    // of 1 later shows that the refused attempt never reached it.
    QCOMPARE(refused.error, ECONNREFUSED);
    QVERIFY(proxy.accept());
    RawClient c(proxy.port());
    QTRY_COMPARE((c.poll(), c.got), QByteArray("hi"));
    QCOMPARE(target.accepted, 1);
  }

  void missingTargetResetsAndTargetCanMove() {
    QTcpServer probe;
    // Binding a listener and then closing it yields a loopback port that nothing listens on, so
    // the proxy's onward connect fails.
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 closedPort = probe.serverPort();
    probe.close();
    FaultProxy proxy(closedPort);
    QVERIFY(proxy.listen());
    RawClient lost(proxy.port());
    QTRY_VERIFY(lost.poll());
    // The proxy answers the failed onward connect by resetting the client.
    QCOMPARE(lost.error, ECONNRESET);

    Target target("moved");
    // New connections go to the new port without restarting the proxy.
    proxy.setTargetPort(target.serverPort());
    RawClient c(proxy.port());
    QTRY_COMPARE((c.poll(), c.got), QByteArray("moved"));
  }
};

QTEST_GUILESS_MAIN(TstFaultProxy)
#include "tst_fault_proxy.moc"
