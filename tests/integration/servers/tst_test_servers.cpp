// The test fixtures themselves: a private Dovecot that greets over TLS with the test CA, the
// scripted peer playing a script byte for byte, and servers that never outlive their test.
#include <QDir>
#include <QProcess>
#include <QSslSocket>
#include <QTest>
#include <csignal>
#include <unistd.h>

#include "tests/support/mail_servers.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_support.h"

using namespace testsupport;

namespace {
QByteArray readLine(QSslSocket &s) {
  // Waits up to 5 seconds, but only when no full line is buffered yet; readLine may still return a
  // partial or empty line.
  if (!s.canReadLine()) s.waitForReadyRead(5000);
  return s.readLine();
}

// A process is gone when it no longer exists or is a zombie nobody reaped yet.
bool alive(qint64 pid) {
  // An empty read means the /proc entry is gone. The state is the character two past the last ')',
  // because the command name inside the parentheses may itself contain ')'.
  const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
  if (stat.isEmpty()) return false;
  const qsizetype close = stat.lastIndexOf(')');
  return close < 0 || stat.mid(close + 2, 1) != "Z";
}

qint64 parentOf(qint64 pid) {
  const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
  // After the last ')' the fields are the state and then the parent pid, so fields[1] is the
  // parent; an unreadable stat gives 0.
  const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
  return fields.size() > 1 ? fields[1].toLongLong() : 0;
}

// Every process below `root`, children of children included.
QList<qint64> descendants(qint64 root) {
  // The list grows while the loop walks it, so each newly found child is searched for its own
  // children in turn; the root is dropped at the end.
  QList<qint64> found{root};
  for (qsizetype i = 0; i < found.size(); ++i)
    for (const QString &name : QDir("/proc").entryList(QDir::Dirs)) {
      const qint64 pid = name.toLongLong();
      if (pid > 0 && parentOf(pid) == found[i] && !found.contains(pid)) found.append(pid);
    }
  found.removeFirst();
  return found;
}

// The child of serversEndWithAKilledTest: starts both servers, says so, and waits to be killed.
int holdServers() {
  DovecotServer dovecot;
  SmtpSink sink;
  if (!dovecot.start() || !sink.start()) return 1;
  // An open IMAP session, so that a logged-in imap process runs too.
  QTcpSocket session;
  session.connectToHost("127.0.0.1", quint16(dovecot.imapPort()));
  session.waitForConnected(5000);
  session.write("a LOGIN test@example.org secret\r\n");
  // Reads until the tagged OK arrives or no data comes for 5 seconds.
  while (!session.readAll().contains("a OK") && session.waitForReadyRead(5000)) {
  }
  // The parent parses this line: "up" followed by Dovecot's master pid and the sink's pid.
  printf("up %lld %lld\n", dovecot.masterPid(), sink.pid());
  fflush(stdout);
  // pause only returns on a signal, so the child stays alive until the parent kills it.
  for (;;) ::pause();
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
    // Only the test CA is trusted, so the handshake succeeds only if the server's certificate
    // chains to it.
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
    // Two seeded messages and one delivered make three; unseen=2 expects exactly one of them
    // stored as seen.
    QCOMPARE(status.trimmed(), QByteArray("INBOX messages=3 unseen=2"));
  }

  void dovecotRestartsOnItsPorts() {
    DovecotServer server;
    QVERIFY(server.start());
    QVERIFY(server.deliver("Subject: kept\r\n\r\nbody\r\n"));
    const int port = server.imapPort();
    const qint64 before = server.masterPid();
    // The restarted server must be a new master process on the same IMAP port, with the old master
    // gone and the delivered message kept.
    QVERIFY(server.restart());
    QVERIFY(server.masterPid() != before);
    QVERIFY(!alive(before));
    QCOMPARE(server.imapPort(), port);
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", quint16(port));
    QVERIFY(socket.waitForConnected(5000));
    QTRY_VERIFY(socket.canReadLine());
    QVERIFY(socket.readLine().startsWith("* OK"));
    const QByteArray status = server.doveadm({"mailbox", "status", "-u", DovecotServer::user(), "messages", "INBOX"});
    QCOMPARE(status.trimmed(), QByteArray("INBOX messages=1"));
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
    // The body line "..dot" is dot-stuffed and the lone "." ends DATA, so the sink must store
    // ".dot" and nothing of the terminator.
    socket.write("Subject: x\r\n\r\n..dot\r\n.\r\n");
    QVERIFY(sink.waitForMessages(1));
    QCOMPARE(sink.received().value(0).raw, QByteArray("Subject: x\r\n\r\n.dot\r\n"));
  }

  // The test process dies by SIGKILL with its servers running: none of their processes is left.
  void serversEndWithAKilledTest() {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The child is this same test binary; main sees this variable and runs holdServers instead of
    // the tests.
    env.insert("VELUN_HOLD_SERVERS", "1");
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath());
    QVERIFY(child.waitForStarted());
    // Waits up to 30 seconds for the up line, or stops early if the child has already exited.
    QTRY_VERIFY_WITH_TIMEOUT(child.canReadLine() || child.state() != QProcess::Running, 30000);
    const QList<QByteArray> up = child.readLine().trimmed().split(' ');
    QCOMPARE(up.value(0), QByteArray("up"));
    const qint64 master = up.value(1).toLongLong(), sink = up.value(2).toLongLong();
    // Gathers the two server pids, every process below Dovecot's master and every process below
    // the child, then removes duplicates. More than four entries shows that Dovecot's own worker
    // processes were included.
    QList<qint64> servers = QList<qint64>{master, sink} + descendants(master) + descendants(child.processId());
    std::sort(servers.begin(), servers.end());
    servers.erase(std::unique(servers.begin(), servers.end()), servers.end());
    QVERIFY2(servers.size() > 4, "Dovecot's own processes were not found");
    ::kill(pid_t(child.processId()), SIGKILL);
    QVERIFY(child.waitForFinished());
    // SIGKILL cannot be caught, so nothing in the child cleans up. Each gathered process must
    // still vanish within 5 seconds, and a failure names it together with its command line.
    for (qint64 pid : servers) {
      QTRY_VERIFY2_WITH_TIMEOUT(!alive(pid), qPrintable(QStringLiteral("process %1 outlived its test: %2")
                                                            .arg(pid)
                                                            .arg(QString::fromUtf8(readFile(QStringLiteral("/proc/%1/cmdline").arg(pid))))),
                                5000);
    }
  }

  // What escapes the tie (a process in a session of its own) ends with run-isolated.sh.
  void runnerEndsWhatTheTestLeft() {
    QProcess runner;
    // The script starts sleep in a new session so that it escapes the child's process ties, then
    // prints its pid with echo $!.
    runner.start(QStringLiteral(VELUN_TEST_SERVERS_DIR "/../run-isolated.sh"),
                 {"sh", "-c", "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!"});
    QVERIFY(runner.waitForFinished(10000));
    QCOMPARE(runner.exitCode(), 0);
    const qint64 left = runner.readAllStandardOutput().trimmed().toLongLong();
    QVERIFY(left > 0);
    // The leftover sleep must be gone within 3 seconds; if it is not, it is killed here so the
    // failing test leaves nothing running.
    const bool ended = QTest::qWaitFor([&] { return !alive(left); }, 3000);
    if (!ended) ::kill(pid_t(left), SIGKILL);
    QVERIFY2(ended, "a process started by the test outlived run-isolated.sh");
  }

  void scriptedServerPlaysItsScript() {
    ScriptedServer server;
    QVERIFY(server.listen());
    // S: lines are what the server sends and C: lines are what it expects to receive.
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
    // received holds the client's lines without their CRLF.
    QCOMPARE(server.received(), QList<QByteArray>{"a1 NOOP"});
  }
};

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  if (qEnvironmentVariableIsSet("VELUN_HOLD_SERVERS")) return holdServers();
  TestServers test;
  return QTest::qExec(&test, argc, argv);
}
#include "tst_test_servers.moc"
