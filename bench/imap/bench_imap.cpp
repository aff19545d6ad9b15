// IMAP listing speed over a loopback Dovecot holding 100,000 messages in INBOX, beside a
// minimal raw client sending the same commands (the floor): (1) connect to the first page of
// 40 envelopes (UID SORT (REVERSE DATE), then UID FETCH of the 40 newest); (2) the envelopes of
// all messages. Prints wall times and ratios. Not a test.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpSocket>
#include <cstdio>
#include <ctime>

#include "platform/mail/imap/imap_client.h"
#include "platform/mail/imap/imap_mailbox.h"
#include "platform/mail/mime/mime_message.h"
#include "tests/support/mail_servers.h"
#include "tests/support/test_support.h"
#include "tests/unit/net/task_wait.h"

using namespace platform::mail;
using namespace std::chrono_literals;
using testsupport::DovecotServer;

namespace {

constexpr int kMessages = 100000;
const QByteArray kItems = "(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)";

// Blocking on purpose: the floor is a client that does nothing but send and wait.
class RawClient {
 public:
  explicit RawClient(int port) {
    s_.connectToHost("127.0.0.1", quint16(port));
    s_.waitForConnected(10000);
    line();  // greeting
  }
  QByteArray line() {
    while (!s_.canReadLine()) s_.waitForReadyRead(30000);
    return s_.readLine();
  }
  // Sends a command and reads up to its tagged answer; returns the untagged lines' bytes.
  QByteArray run(const QByteArray &tag, const QByteArray &command) {
    s_.write(tag + ' ' + command + "\r\n");
    QByteArray all;
    for (;;) {
      const QByteArray l = line();
      if (l.startsWith(tag + ' ')) return all;
      all += l;
    }
  }

 private:
  QTcpSocket s_;
};

QList<QByteArray> sortedUids(const QByteArray &untagged) {
  for (const QByteArray &l : untagged.split('\n'))
    if (l.startsWith("* SORT")) return l.trimmed().mid(7).split(' ');
  return {};
}

double rawFirstPage(int port) {
  QElapsedTimer t;
  t.start();
  RawClient c(port);
  c.run("a", "LOGIN \"" + DovecotServer::user().toUtf8() + "\" \"" + DovecotServer::password().toUtf8() + "\"");
  c.run("b", "SELECT INBOX");
  const QList<QByteArray> uids = sortedUids(c.run("c", "UID SORT (REVERSE DATE) UTF-8 ALL"));
  c.run("d", "UID FETCH " + uids.mid(0, 40).join(',') + ' ' + kItems);
  return t.nsecsElapsed() / 1e6;
}

double rawAll(int port) {
  RawClient c(port);
  c.run("a", "LOGIN \"" + DovecotServer::user().toUtf8() + "\" \"" + DovecotServer::password().toUtf8() + "\"");
  c.run("b", "SELECT INBOX");
  QElapsedTimer t;
  t.start();
  c.run("c", "FETCH 1:* " + kItems);
  return t.nsecsElapsed() / 1e6;
}

MailAccount account(int port) {
  MailAccount a;
  a.login = DovecotServer::user();
  a.password = DovecotServer::password();
  a.incoming = {ServerType::Imap, "127.0.0.1", quint16(port), SocketType::Plain};
  return a;
}

double oursFirstPage(int port, int *count) {
  QElapsedTimer t;
  t.start();
  ImapClient c(account(port), ClientOptions());
  tasktest::await(c.connectToServer());
  tasktest::await(c.select(makeMailbox("INBOX", "INBOX", '/', {})));
  const QList<quint32> uids = tasktest::await(c.sortByDateDescending(std::nullopt));
  *count = int(tasktest::await(c.fetchByUids(uids.mid(0, 40))).size());
  const double ms = t.nsecsElapsed() / 1e6;
  tasktest::await(c.disconnectFromServer());
  return ms;
}

double oursAll(int port, int *count) {
  ImapClient c(account(port), ClientOptions());
  tasktest::await(c.connectToServer());
  tasktest::await(c.select(makeMailbox("INBOX", "INBOX", '/', {})));
  QElapsedTimer t;
  t.start();
  const std::clock_t cpu = std::clock();
  *count = int(tasktest::await(c.fetchPage(1, kMessages), 600000).size());
  const double ms = t.nsecsElapsed() / 1e6;
  std::printf("  (ours, all: %.0f ms of processor time)\n", double(std::clock() - cpu) * 1000 / CLOCKS_PER_SEC);
  tasktest::await(c.disconnectFromServer());
  return ms;
}

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  if (!QFile::exists(testsupport::serverCertPath())) {
    QProcess::execute(QStringLiteral(VELUN_TEST_SERVERS_DIR "/make-ca.sh"), {testsupport::caDir()});
  }
  DovecotServer server;
  if (!server.start()) {
    std::fprintf(stderr, "dovecot did not start\n");
    return 1;
  }
  QList<testsupport::SeedMessage> seed;
  const QDateTime base = QDateTime::currentDateTime().addDays(-1000);
  for (int i = 0; i < kMessages; ++i) {
    const QDateTime when = base.addSecs(qint64(i) * 837);
    const QByteArray n = QByteArray::number(i);
    QByteArray raw = "From: Sender " + n + " <s" + n + "@example.org>\r\nTo: test@example.org\r\nSubject: Message " + n +
                     "\r\nDate: " + when.toString(Qt::RFC2822Date).toUtf8() + "\r\nMessage-ID: <" + n +
                     "@example.org>\r\nMIME-Version: 1.0\r\n";
    if (i % 5 == 0)
      raw += "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
             "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=a.pdf\r\n\r\nx\r\n--b--\r\n";
    else
      raw += "Content-Type: text/plain; charset=utf-8\r\n\r\nhello " + n + "\r\n";
    seed.append({raw, when, i % 2 == 0});
  }
  QElapsedTimer t;
  t.start();
  if (!server.seed("INBOX", seed)) return 1;
  std::printf("seeded %d messages in %.0f ms\n", kMessages, t.nsecsElapsed() / 1e6);
  seed.clear();
  t.restart();
  rawAll(server.imapPort());  // Dovecot builds its index and cache once
  std::printf("warm-up (index and cache) %.0f ms\n", t.nsecsElapsed() / 1e6);

  const int runs = argc > 1 ? QByteArray(argv[1]).toInt() : 3;
  for (int run = 0; run < runs; ++run) {
    int first = 0, all = 0;
    const double rf = rawFirstPage(server.imapPort());
    const double of = oursFirstPage(server.imapPort(), &first);
    const double ra = rawAll(server.imapPort());
    const double oa = oursAll(server.imapPort(), &all);
    std::printf("run %d: first page (%d): raw %.1f ms, ours %.1f ms, ratio %.2f | all (%d): raw %.0f ms, ours %.0f ms, "
                "ratio %.2f\n",
                run + 1, first, rf, of, of / rf, all, ra, oa, oa / ra);
  }
  return 0;
}
