// The test fixtures themselves: a private Dovecot that greets over TLS with the test CA, and the
// scripted peer playing a script byte for byte.
#include <QSslSocket>
#include <QTest>

#include "tests/support/mail_servers.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_support.h"

using namespace testsupport;

namespace {
QByteArray readLine(QSslSocket &s) {
  if (!s.canReadLine()) s.waitForReadyRead(5000);
  return s.readLine();
}
}  // namespace

class TestServers : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void dovecotGreetsOverTrustedTls() {
    DovecotServer server;
    QVERIFY(server.start());
    QSslSocket socket;
    QSslConfiguration conf = socket.sslConfiguration();
    conf.setCaCertificates(caCertificates());
    socket.setSslConfiguration(conf);
    socket.connectToHostEncrypted("localhost", quint16(server.imapsPort()));
    QVERIFY2(socket.waitForEncrypted(5000), qPrintable(socket.errorString()));
    QVERIFY(readLine(socket).startsWith("* OK"));
  }

  void seededMessagesAreListed() {
    DovecotServer server;
    QVERIFY(server.start());
    QVERIFY(server.seed("INBOX", {{"Subject: a\r\n\r\nbody\r\n", {}, true, false}, {"Subject: b\r\n\r\nbody\r\n", {}, false, false}}));
    QVERIFY(server.deliver("Subject: c\r\n\r\nbody\r\n"));
    const QByteArray status =
        server.doveadm({"mailbox", "status", "-u", DovecotServer::user(), "messages unseen", "INBOX"});
    QCOMPARE(status.trimmed(), QByteArray("INBOX messages=3 unseen=2"));
  }

  void smtpSinkKeepsWhatItReceives() {
    SmtpSink sink;
    QVERIFY(sink.start());
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", quint16(sink.plainPort()));
    QVERIFY(socket.waitForConnected(5000));
    const QList<QByteArray> commands{"EHLO test.example", "MAIL FROM:<a@example.org>", "RCPT TO:<b@example.net>",
                                     "DATA"};
    QTRY_VERIFY(socket.canReadLine());
    QVERIFY(socket.readLine().startsWith("220"));
    for (const QByteArray &c : commands) {
      socket.write(c + "\r\n");
      QByteArray reply;
      do {
        QTRY_VERIFY(socket.canReadLine());
        reply = socket.readLine();
      } while (reply.size() > 3 && reply[3] == '-');
      QVERIFY2(reply.startsWith("250") || reply.startsWith("354"), reply.constData());
    }
    socket.write("Subject: x\r\n\r\n..dot\r\n.\r\n");
    QVERIFY(sink.waitForMessages(1));
    QCOMPARE(sink.received().value(0).raw, QByteArray("Subject: x\r\n\r\n.dot\r\n"));
  }

  void scriptedServerPlaysItsScript() {
    ScriptedServer server;
    QVERIFY(server.listen());
    server.addScript({"S: * OK hello", "C: a1 NOOP", "S: a1 OK done", "X"});
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", server.port());
    QVERIFY(socket.waitForConnected(5000));
    QTRY_VERIFY(socket.canReadLine());
    QCOMPARE(socket.readLine(), QByteArray("* OK hello\r\n"));
    socket.write("a1 NOOP\r\n");
    QTRY_VERIFY(socket.canReadLine());
    QCOMPARE(socket.readLine(), QByteArray("a1 OK done\r\n"));
    QTRY_VERIFY(server.finished());
    QVERIFY(server.mismatches().isEmpty());
    QCOMPARE(server.received(), QList<QByteArray>{"a1 NOOP"});
  }
};

QTEST_GUILESS_MAIN(TestServers)
#include "tst_test_servers.moc"
