// The hub's preview pass over one listed page of 40 messages of mixed sizes (plain, HTML, small
// multipart with a file, some at 61,440 bytes or more) from a private Dovecot: wall time and
// the bytes that crossed the connection, cold (the preview connection is made) and warm (it is
// kept). Beside it the floor: a blocking raw client sending the same two fetches per chunk of
// 10 through the same counting proxy. Last, in process, the preview extraction of the messages
// the pass fetches whole (parse, then the preview text) beside GMime's bare parse of the same
// bytes. Not a test.
#include <gmime/gmime.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/settings.h"
#include "bench/support/bench_support.h"
#include "platform/mail/imap/imap_client.h"
#include "platform/mail/imap/imap_mailbox.h"
#include "tests/support/mail_servers.h"
#include "tests/unit/hub_fake/hub_access.h"
#include "tests/unit/net/task_wait.h"

using namespace velun;
using benchsupport::RawClient;
using testsupport::DovecotServer;

namespace {

constexpr int kPage = 40;
constexpr int kChunk = 10;
constexpr qint64 kWholeBelow = 61440;

// Forwards loopback connections to Dovecot on a thread of its own and counts the bytes.
class CountingProxy : public QObject {
 public:
  explicit CountingProxy(quint16 upstream) : upstream_(upstream) {}
  std::atomic<qint64> down{0}, up{0};
  std::atomic<int> port{0};

  void start() {
    server_ = new QTcpServer(this);
    QObject::connect(server_, &QTcpServer::newConnection, this, [this] { accept(); });
    server_->listen(QHostAddress::LocalHost, 0);
    port = server_->serverPort();
  }

 private:
  void accept() {
    while (QTcpSocket *c = server_->nextPendingConnection()) {
      auto *u = new QTcpSocket(this);
      c->setParent(this);
      // Without it Nagle's algorithm and delayed ACKs add 40 ms stalls to the small commands.
      c->setSocketOption(QAbstractSocket::LowDelayOption, 1);
      QObject::connect(c, &QTcpSocket::readyRead, this, [this, c, u] {
        const QByteArray b = c->readAll();
        up += b.size();
        u->write(b);
      });
      QObject::connect(u, &QTcpSocket::readyRead, this, [this, c, u] {
        const QByteArray b = u->readAll();
        down += b.size();
        c->write(b);
      });
      QObject::connect(c, &QTcpSocket::disconnected, u, &QTcpSocket::disconnectFromHost);
      QObject::connect(u, &QTcpSocket::disconnected, c, &QTcpSocket::disconnectFromHost);
      QObject::connect(c, &QTcpSocket::disconnected, c, &QObject::deleteLater);
      QObject::connect(u, &QTcpSocket::disconnected, u, &QObject::deleteLater);
      u->connectToHost(QHostAddress::LocalHost, upstream_);
      u->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }
  }

  quint16 upstream_;
  QTcpServer *server_ = nullptr;
};

QByteArray lines(const QByteArray &data) {
  const QByteArray b64 = data.toBase64();
  QByteArray out;
  for (qsizetype i = 0; i < b64.size(); i += 76) out += b64.mid(i, 76) + "\r\n";
  return out;
}

QByteArray filler(int bytes, int seed) {
  QByteArray out;
  int word = seed;
  while (out.size() < bytes) {
    out += "word" + QByteArray::number(word++ % 997) + (out.size() % 70 < 6 ? "\r\n" : " ");
  }
  return out.left(bytes);
}

// Message i of the page: a quarter large (61,440 bytes or more, mostly with a file), a quarter
// small multipart with a file, a quarter HTML, a quarter plain text.
QByteArray messageFor(int i, const QDateTime &when) {
  const QByteArray n = QByteArray::number(i);
  QByteArray raw = "From: Sender " + n + " <s" + n + "@example.org>\r\nTo: test@example.org\r\nSubject: Preview " + n +
                   "\r\nDate: " + when.toString(Qt::RFC2822Date).toUtf8() + "\r\nMessage-ID: <p" + n +
                   "@example.org>\r\nMIME-Version: 1.0\r\n";
  const QByteArray mixed = "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
                           "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  switch (i % 4) {
    case 0: {
      if (i == 4) return raw + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + filler(70000, i);
      const int file = 50000 + 20000 * (i % 3);  // base64: about 67 to 120 kB in all
      return raw + mixed + filler(800, i) +
             "\r\n--b\r\nContent-Type: application/pdf; name=r.pdf\r\nContent-Disposition: attachment; "
             "filename=r.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" + lines(filler(file, i)) + "--b--\r\n";
    }
    case 1:
      return raw + mixed + filler(1500, i) +
             "\r\n--b\r\nContent-Type: image/png; name=a.png\r\nContent-Disposition: attachment; "
             "filename=a.png\r\nContent-Transfer-Encoding: base64\r\n\r\n" + lines(filler(6000 + 1000 * (i % 7), i)) +
             "--b--\r\n";
    case 2:
      return raw + "Content-Type: text/html; charset=utf-8\r\n\r\n"
                   "<html><head><style>p{color:red}</style></head><body><p>" +
             filler(4000 + 500 * (i % 5), i) + "</p></body></html>\r\n";
    default:
      return raw + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + filler(1200 + 300 * (i % 6), i);
  }
}

struct Figures {
  double ms = 0;
  qint64 down = 0, up = 0;
};

Figures rawPass(CountingProxy &proxy, const QList<quint32> &uids, const QHash<quint32, qint64> &sizes, bool cold,
                RawClient *&kept) {
  const qint64 down0 = proxy.down, up0 = proxy.up;
  QElapsedTimer t;
  t.start();
  if (cold || !kept) {
    delete kept;
    kept = new RawClient(proxy.port, true);
    kept->login();
  }
  kept->selectInbox();
  for (int at = 0; at < uids.size(); at += kChunk) {
    QByteArrayList all, small;
    for (quint32 u : uids.mid(at, kChunk)) {
      all << QByteArray::number(u);
      if (sizes.value(u) < kWholeBelow) small << QByteArray::number(u);
    }
    kept->run("c", "UID FETCH " + all.join(',') + " (UID FLAGS RFC822.SIZE ENVELOPE)");
    if (!small.isEmpty()) kept->run("d", "UID FETCH " + small.join(',') + " (UID BODY.PEEK[])");
  }
  return {benchsupport::msSince(t), proxy.down - down0, proxy.up - up0};
}

Figures hubPass(CountingProxy &proxy, const AccountPtr &account, const MailboxPtr &box,
                const QList<MimeMessagePtr> &listed, bool cold, int *filled) {
  MailHub &hub = MailHub::instance();
  if (cold) MailHubTestAccess::dropPreviewClient(hub, account->id);
  QCoreApplication::processEvents();
  QList<MsgPtr> page;
  for (const MimeMessagePtr &m : listed) page << std::make_shared<Msg>(account, box, m);
  const qint64 down0 = proxy.down, up0 = proxy.up;
  QElapsedTimer t;
  t.start();
  tasktest::await(MailHubTestAccess::fillPreviews(hub, page), 60000);
  const double ms = benchsupport::msSince(t);
  *filled = 0;
  for (const MsgPtr &m : page) {
    if (m->full) ++*filled;
    m->preview();
  }
  return {ms, proxy.down - down0, proxy.up - up0};
}

// GMime's bare parse of the messages and our parse and preview text of them, in turns of one
// pass each so that both see the same load of the machine; returns the two times in ms.
std::pair<double, double> extraction(const QList<QByteArray> &messages, const AccountPtr &account,
                                     const MailboxPtr &box, int rounds, qint64 *check) {
  (void)platform::mail::MimeMessage::parse(messages.first());  // initialises GMime
  qint64 bare = 0, ours = 0;
  QElapsedTimer t;
  for (int r = 0; r < rounds; ++r) {
    t.start();
    for (const QByteArray &m : messages) {
      GMimeStream *s = g_mime_stream_mem_new_with_buffer(m.constData(), size_t(m.size()));
      GMimeParser *p = g_mime_parser_new_with_stream(s);
      GMimeMessage *msg = g_mime_parser_construct_message(p, nullptr);
      if (msg) g_object_unref(msg);
      g_object_unref(p);
      g_object_unref(s);
    }
    bare += t.nsecsElapsed();
    t.start();
    for (const QByteArray &m : messages) {
      Msg row(account, box, platform::mail::MimeMessage::parse(m));
      *check += row.preview().size();
    }
    ours += t.nsecsElapsed();
  }
  return {double(bare) / 1e6, double(ours) / 1e6};
}

// Stops the proxy's thread on every way out, an exception included.
struct ThreadStop {
  QThread &thread;
  ~ThreadStop() {
    thread.quit();
    thread.wait();
  }
};

int benchMain(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  benchsupport::dropDebugOutput();
  // The hub writes only into its data folder: a private one.
  const benchsupport::PrivateDataFolders dataFolders;
  resetDataDirForTesting();

  DovecotServer server;
  if (!benchsupport::startDovecot(server)) return 1;
  QList<testsupport::SeedMessage> seed;
  const QDateTime newest = QDateTime::currentDateTime().addSecs(-3600);
  qint64 total = 0;
  int large = 0;
  for (int i = 0; i < kPage; ++i) {
    const QDateTime when = newest.addSecs(-600 * qint64(kPage - 1 - i));
    const QByteArray raw = messageFor(i, when);
    total += raw.size();
    if (raw.size() >= kWholeBelow) ++large;
    seed.append({raw, when, false});
  }
  if (!server.seed(QStringLiteral("INBOX"), seed)) return 1;
  std::printf("page: %d messages, %lld bytes in all, %d of %lld bytes or more\n", kPage, static_cast<long long>(total),
              large, static_cast<long long>(kWholeBelow));

  QThread proxyThread;
  const ThreadStop stopProxyThread{proxyThread};
  auto *proxy = new CountingProxy(quint16(server.imapPort()));
  proxy->moveToThread(&proxyThread);
  proxyThread.start();
  QMetaObject::invokeMethod(proxy, [proxy] { proxy->start(); }, Qt::BlockingQueuedConnection);

  auto account = std::make_shared<Account>();
  account->id = Account::newId();
  account->email = DovecotServer::user();
  account->login = DovecotServer::user();
  account->secret = QStringLiteral("b64:") + QString::fromLatin1(DovecotServer::password().toUtf8().toBase64());
  account->incoming.host = QStringLiteral("127.0.0.1");
  account->incoming.port = proxy->port;
  account->incoming.security = QStringLiteral("none");
  tasktest::await(AccountStore::instance().add(account));
  // The preview connection is kept only for an account the hub has connected.
  if (!tasktest::await(MailHub::instance().connect(account), 30000)) {
    std::fprintf(stderr, "the hub could not connect\n");
    return 1;
  }

  // The page as a refresh lists it: envelopes and body structures of the 40 newest, by date.
  platform::mail::ImapClient lister(benchsupport::plainImapAccount(server.imapPort()), platform::mail::ClientOptions());
  tasktest::await(lister.connectToServer());
  const MailboxPtr box = tasktest::await(lister.select(platform::mail::makeMailbox("INBOX", "INBOX", '/', {})));
  const QList<quint32> uids = tasktest::await(lister.sortByDateDescending(std::nullopt)).mid(0, kPage);
  const QList<MimeMessagePtr> listed = tasktest::await(lister.fetchByUids(uids));
  tasktest::await(lister.disconnectFromServer());
  QHash<quint32, qint64> sizes;
  for (const MimeMessagePtr &m : listed) sizes.insert(*m->meta().uid, m->meta().size.value_or(0));

  RawClient *raw = nullptr;
  const int runs = argc > 1 ? QByteArray(argv[1]).toInt() : 11;
  std::vector<double> times[2][2];  // [cold][hub]
  for (int run = 0; run < runs; ++run) {
    for (bool cold : {true, false}) {
      int filled = 0;
      const Figures r = rawPass(*proxy, uids, sizes, cold, raw);
      const Figures h = hubPass(*proxy, account, box, listed, cold, &filled);
      std::printf("run %d %s: raw %.1f ms, %lld B down, %lld B up | hub %.1f ms, %lld B down, %lld B up, %d filled | "
                  "ratio time %.2f, bytes %.3f\n",
                  run + 1, cold ? "cold" : "warm", r.ms, static_cast<long long>(r.down), static_cast<long long>(r.up),
                  h.ms, static_cast<long long>(h.down), static_cast<long long>(h.up), filled, h.ms / r.ms,
                  double(h.down) / double(r.down));
      times[cold][0].push_back(r.ms);
      times[cold][1].push_back(h.ms);
    }
  }
  for (bool cold : {true, false}) {
    const double r = benchsupport::median(times[cold][0]), h = benchsupport::median(times[cold][1]);
    std::printf("median %s: raw %.1f ms, hub %.1f ms, ratio %.2f\n", cold ? "cold" : "warm", r, h, h / r);
  }

  // What the pass parses: the messages below the whole-fetch limit, as the server sends them.
  QList<QByteArray> small;
  qint64 smallBytes = 0;
  for (const testsupport::SeedMessage &m : seed)
    if (m.raw.size() < kWholeBelow) {
      small.append(m.raw);
      smallBytes += m.raw.size();
    }
  std::vector<double> bare, ours, ratio;
  qint64 check = 0;
  constexpr int kRounds = 100;
  for (int run = 0; run < runs; ++run) {
    const auto [b, o] = extraction(small, account, box, kRounds, &check);
    std::printf("extraction run %d: bare GMime %.1f ms, parse + preview %.1f ms, speed ratio %.2f\n", run + 1, b, o,
                b / o);
    bare.push_back(b);
    ours.push_back(o);
    ratio.push_back(b / o);
  }
  std::printf("extraction of %lld messages (%lld bytes) x %d: median bare GMime %.1f ms, parse + preview %.1f ms; "
              "speed ratio median %.2f (min %.2f, max %.2f)  (checksum %lld)\n",
              static_cast<long long>(small.size()), static_cast<long long>(smallBytes), kRounds,
              benchsupport::median(bare), benchsupport::median(ours), benchsupport::median(ratio),
              *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()),
              static_cast<long long>(check));

  delete raw;
  MailHubTestAccess::dropPreviewClient(MailHub::instance(), account->id);
  tasktest::await(MailHub::instance().disconnect(account));
  QCoreApplication::processEvents();
  QMetaObject::invokeMethod(proxy, [proxy] { delete proxy; }, Qt::BlockingQueuedConnection);
  return 0;
}

}  // namespace

int main(int argc, char **argv) { return benchsupport::runReporting(benchMain, argc, argv); }
