// The mail hub behind a slow server: a loopback proxy in front of the real Dovecot keeps the
// server's answers back while the view changes; the late results of the older view must not
// reach the list, the notifications or the newer view's cache file.
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <vector>

#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/settings.h"
#include "platform/os/files.h"
#include "tests/support/mail_servers.h"
#include "tests/support/test_support.h"
#include "tests/unit/hub_fake/hub_access.h"
#include "tests/unit/hub_fake/hub_fixture.h"
#include "tests/unit/net/task_wait.h"

using namespace velun;
using testsupport::DovecotServer;
using testsupport::SeedMessage;

namespace {

// Forwards loopback TCP connections to a server both ways. While held, what the server sends
// is kept (in order) until release(); what the client sends always goes through. Parked
// connections are never answered at all.
class DelayProxy : public QObject {
 public:
  explicit DelayProxy(quint16 target) : target_(target) {
    QObject::connect(&server_, &QTcpServer::newConnection, this, &DelayProxy::accept);
  }
  ~DelayProxy() override {
    for (const auto &p : pairs_) {
      for (QTcpSocket *s : {p->client, p->upstream}) {
        QObject::disconnect(s, nullptr, this, nullptr);
        s->abort();
        delete s;
      }
    }
  }

  bool listen() { return server_.listen(QHostAddress::LocalHost, 0); }
  quint16 port() const { return server_.serverPort(); }
  void hold() { held_ = true; }
  void release() {
    held_ = false;
    for (const auto &p : pairs_) flush(*p);
  }
  // Connections accepted from this one on (0 is the first) are parked.
  void parkFrom(int index) { parkFrom_ = index; }
  // Server bytes kept back on connections that are not parked.
  qint64 heldBytes() const {
    qint64 n = 0;
    for (const auto &p : pairs_)
      if (!p->parked) n += p->toClient.size();
    return n;
  }
  int connections() const { return int(pairs_.size()); }
  // Cuts every connection made so far, as a network that goes away would.
  void dropAll() {
    for (const auto &p : pairs_) {
      p->toClient.clear();
      p->client->abort();
      p->upstream->abort();
    }
  }

 private:
  struct Pair {
    QTcpSocket *client = nullptr;
    QTcpSocket *upstream = nullptr;
    QByteArray toClient;
    QByteArray toServer;
    bool parked = false;
    bool upstreamGone = false;
  };

  void accept() {
    while (QTcpSocket *client = server_.nextPendingConnection()) {
      client->setParent(nullptr);  // the pair owns it; deleted in the destructor
      auto p = std::make_unique<Pair>();
      Pair *pair = p.get();
      pair->parked = parkFrom_ >= 0 && int(pairs_.size()) >= parkFrom_;
      pair->client = client;
      pair->upstream = new QTcpSocket;
      pairs_.push_back(std::move(p));

      QObject::connect(client, &QTcpSocket::readyRead, this, [pair] {
        pair->toServer += pair->client->readAll();
        if (pair->upstream->state() == QAbstractSocket::ConnectedState) {
          pair->upstream->write(pair->toServer);
          pair->toServer.clear();
        }
      });
      QObject::connect(client, &QTcpSocket::disconnected, this, [pair] { pair->upstream->disconnectFromHost(); });
      QObject::connect(pair->upstream, &QTcpSocket::connected, this, [pair] {
        pair->upstream->write(pair->toServer);
        pair->toServer.clear();
      });
      QObject::connect(pair->upstream, &QTcpSocket::readyRead, this, [this, pair] {
        pair->toClient += pair->upstream->readAll();
        flush(*pair);
      });
      QObject::connect(pair->upstream, &QTcpSocket::disconnected, this, [this, pair] {
        pair->upstreamGone = true;
        flush(*pair);
      });
      pair->upstream->connectToHost(QHostAddress::LocalHost, target_);
    }
  }

  void flush(Pair &p) {
    if (held_ || p.parked) return;
    if (!p.toClient.isEmpty()) p.client->write(p.toClient);
    p.toClient.clear();
    if (p.upstreamGone) p.client->disconnectFromHost();
  }

  QTcpServer server_;
  quint16 target_;
  bool held_ = false;
  int parkFrom_ = -1;
  std::vector<std::unique_ptr<Pair>> pairs_;
};

QByteArray plainMessage(const QString &subject, const QDateTime &date) {
  return "From: Bob <bob@example.net>\r\nTo: test@example.org\r\nSubject: " + subject.toUtf8() +
         "\r\nDate: " + date.toString(Qt::RFC2822Date).toUtf8() + "\r\nMessage-ID: <" + subject.toUtf8().toHex() +
         "@example.net>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello\r\n";
}

QStringList subjects(const QList<MsgPtr> &list) {
  QStringList out;
  for (const MsgPtr &m : list) out << m->subject();
  return out;
}

std::optional<QByteArray> fileBytes(const QString &path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  return f.readAll();
}

// How a started operation ended; shared, so a test that stops early leaves nothing dangling.
struct Outcome {
  bool done = false;
  std::exception_ptr error;
  std::function<void()> then;  // run at once when it ends
};

QCoro::Task<void> track(QCoro::Task<void> task, std::shared_ptr<Outcome> out) {
  try {
    co_await std::move(task);
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
  if (out->then) out->then();
}

std::shared_ptr<Outcome> started(QCoro::Task<void> task) {
  auto out = std::make_shared<Outcome>();
  track(std::move(task), out);
  return out;
}

// Where the older view's work is when the view changes.
enum class HeldIn { login, firstPage, nextPage };

}  // namespace

Q_DECLARE_METATYPE(HeldIn)

class TstHubSlowServer : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<DovecotServer> server_;
  std::unique_ptr<DelayProxy> proxy_;
  QStringList projects_;  // the folder's subjects, newest first
  const QString folder_ = QStringLiteral("Projects");

  AccountPtr addAccount(quint16 port) {
    auto a = std::make_shared<Account>();
    a->id = Account::newId();
    a->email = DovecotServer::user();
    a->login = DovecotServer::user();
    a->protocol = QStringLiteral("imap");
    a->secret = QStringLiteral("b64:") + QString::fromLatin1(DovecotServer::password().toUtf8().toBase64());
    a->incoming.host = QStringLiteral("localhost");
    a->incoming.port = port;
    a->incoming.security = QStringLiteral("ssl");
    tasktest::await(AccountStore::instance().add(a));
    return a;
  }

 private Q_SLOTS:
  void initTestCase() {
    server_ = std::make_unique<DovecotServer>();
    QVERIFY(server_->start());
    const QDateTime now = QDateTime::currentDateTime();
    // More than a page in the inbox, all within the sort window; a few messages in a folder.
    QList<SeedMessage> inbox;
    for (int i = 0; i < 50; ++i) {
      const QDateTime d = now.addDays(-30).addSecs(3600 * i);
      inbox.append({plainMessage(QStringLiteral("inbox %1").arg(i, 2, 10, QLatin1Char('0')), d), d});
    }
    QVERIFY(server_->seed("INBOX", inbox));
    QList<SeedMessage> folder;
    for (int i = 0; i < 5; ++i) {
      const QDateTime d = now.addDays(-20).addSecs(3600 * i);
      const QString subject = QStringLiteral("project %1").arg(i);
      folder.append({plainMessage(subject, d), d});
      projects_.prepend(subject);
    }
    QVERIFY(server_->seed(folder_, folder));
  }

  void init() {
    hubfake::resetMailState();
    Settings::instance().update(SettingsUpdate{.lang = QStringLiteral("en")});
    MailHub::instance().setExtraCaCertificates(testsupport::caCertificates());
    proxy_ = std::make_unique<DelayProxy>(quint16(server_->imapsPort()));
    QVERIFY(proxy_->listen());
    // The preview pass opens a second connection per account: parked, so that it neither
    // notifies nor writes a cache file while the test looks.
    proxy_->parkFrom(1);
  }

  void cleanup() {
    MailHub &hub = MailHub::instance();
    proxy_.reset();  // every connection through it drops, the parked preview connect too
    for (const AccountPtr &a : AccountStore::instance().accounts()) tasktest::await(hub.disconnect(a));
    QTRY_VERIFY(!MailHubTestAccess::previewConnecting(hub));
    for (const AccountPtr &a : AccountStore::instance().accounts()) {
      tasktest::await(platform::os::waitForWrites(MailHubTestAccess::cacheFile(hub, MailView{a->id, MailboxFlag::Inbox, std::nullopt})));
      tasktest::await(platform::os::waitForWrites(MailHubTestAccess::cacheFile(hub, MailView{a->id, MailboxFlag::Inbox, folder_})));
    }
  }

  void lateResultsOfAnOlderViewAreDropped_data() {
    QTest::addColumn<HeldIn>("heldIn");
    QTest::addColumn<int>("notifications");
    // The inbox's refresh starts, connecting, the folder's refresh starts, online (one connect
    // serves both), the folder's refresh ends.
    QTest::newRow("login") << HeldIn::login << 5;
    // The inbox's refresh starts, the folder's refresh starts and ends.
    QTest::newRow("first page") << HeldIn::firstPage << 3;
    // The inbox's load-more starts, the folder's refresh starts and ends.
    QTest::newRow("next page") << HeldIn::nextPage << 3;
  }
  void lateResultsOfAnOlderViewAreDropped() {
    QFETCH(HeldIn, heldIn);
    QFETCH(int, notifications);
    MailHub &hub = MailHub::instance();
    const AccountPtr a = addAccount(proxy_->port());
    const MailView inbox{a->id, MailboxFlag::Inbox, std::nullopt};
    const MailView projects{a->id, MailboxFlag::Inbox, folder_};
    const QString inboxCache = MailHubTestAccess::cacheFile(hub, inbox);
    const QString projectsCache = MailHubTestAccess::cacheFile(hub, projects);

    if (heldIn == HeldIn::firstPage) QVERIFY(tasktest::await(hub.connect(a)));
    if (heldIn == HeldIn::nextPage) {
      tasktest::await(hub.open(inbox));
      QCOMPARE(hub.msgs().size(), 40);
      QVERIFY(hub.hasMore());
      tasktest::await(platform::os::waitForWrites(inboxCache));
    }
    const std::optional<QByteArray> inboxCacheBefore = fileBytes(inboxCache);

    // What every notification shows once the view is the folder.
    QSignalSpy spy(&hub, &MailHub::changed);
    QList<QStringList> shownForFolder;
    QObject watcher;  // ends the connection with this function
    QObject::connect(&hub, &MailHub::changed, &watcher, [&] {
      if (hub.view() == projects) shownForFolder.append(subjects(hub.msgs()));
    });

    proxy_->hold();
    const std::shared_ptr<Outcome> older = started(heldIn == HeldIn::nextPage ? hub.loadMore() : hub.open(inbox));
    // The older view's work waits for an answer the proxy keeps.
    QTRY_VERIFY(proxy_->heldBytes() > 0);

    const std::shared_ptr<Outcome> newer = started(hub.open(projects));
    QCOMPARE(hub.view(), projects);
    QTRY_COMPARE(spy.count(), notifications - (heldIn == HeldIn::login ? 2 : 1));
    QVERIFY(!newer->done);  // the folder's refresh waits behind the held work

    // When the older work ends, the proxy holds again, so the folder's own refresh cannot write
    // its file before the file is looked at.
    QPointer<DelayProxy> proxy(proxy_.get());
    older->then = [proxy] {
      if (proxy) proxy->hold();
    };
    proxy_->release();
    QTRY_VERIFY_WITH_TIMEOUT(older->done, 20000);
    QVERIFY(!older->error);
    tasktest::await(platform::os::waitForWrites(projectsCache));
    if (const std::optional<QByteArray> early = fileBytes(projectsCache))
      QCOMPARE(subjects(MailHubTestAccess::decodeCache(hub, *early)), projects_);
    proxy_->release();
    QTRY_VERIFY_WITH_TIMEOUT(newer->done, 20000);
    QVERIFY(!newer->error);

    QCOMPARE(hub.view(), projects);
    QCOMPARE(subjects(hub.msgs()), projects_);
    QVERIFY(!hub.loading());
    QVERIFY(!hub.hasMore());  // the folder holds one page; the inbox's paging state did not stay
    QCOMPARE(spy.count(), notifications);
    for (const QStringList &shown : std::as_const(shownForFolder))
      for (const QString &s : shown) QVERIFY2(s.startsWith(QLatin1String("project")), qPrintable(s));
    QCOMPARE(shownForFolder.last(), projects_);

    // The folder's cache holds the folder's list; the inbox's file is as it was.
    tasktest::await(platform::os::waitForWrites(projectsCache));
    const std::optional<QByteArray> written = fileBytes(projectsCache);
    QVERIFY(written);
    QCOMPARE(subjects(MailHubTestAccess::decodeCache(hub, *written)), projects_);
    tasktest::await(platform::os::waitForWrites(inboxCache));
    QCOMPARE(fileBytes(inboxCache), inboxCacheBefore);
  }

  // The connection drops while a refresh waits for the server: the account is no longer online
  // and shows why; the next refresh connects again.
  void droppedConnectionLeavesOnline() {
    MailHub &hub = MailHub::instance();
    proxy_->parkFrom(-1);
    const AccountPtr a = addAccount(proxy_->port());
    const MailView inbox{a->id, MailboxFlag::Inbox, std::nullopt};
    tasktest::await(hub.open(inbox));
    QCOMPARE(hub.stateOf(a->id), AccountState::online);
    QCOMPARE(hub.msgs().size(), 40);

    proxy_->hold();
    const std::shared_ptr<Outcome> refresh = started(hub.refresh());
    QTRY_VERIFY(proxy_->heldBytes() > 0);
    proxy_->dropAll();
    proxy_->release();
    QTRY_VERIFY_WITH_TIMEOUT(refresh->done, 20000);
    QCOMPARE(hub.stateOf(a->id), AccountState::error);
    QCOMPARE(hub.errorOf(a->id), QStringLiteral("server not found or unreachable."));
    QCOMPARE(hub.msgs().size(), 40);  // what was listed stays

    const int before = proxy_->connections();
    tasktest::await(hub.refresh());
    QVERIFY(proxy_->connections() > before);
    QCOMPARE(hub.stateOf(a->id), AccountState::online);
    QCOMPARE(hub.errorOf(a->id), QString());
    QCOMPARE(hub.msgs().size(), 40);
  }
};

QTEST_GUILESS_MAIN(TstHubSlowServer)
#include "tst_hub_slow_server.moc"
