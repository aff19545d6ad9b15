// A long day of mail in a few minutes: an IMAP and a POP3 account of 10,000 messages each on a
// real Dovecot, the hub driven as the screens drive it (views, refreshes, pages, flags,
// deletions, the reader), with new mail arriving, another client changing flags and removing
// mail, the loopback proxies cutting, resetting, stalling, trickling and refusing connections,
// the server restarted and the scheduler sending through the SMTP sink. The clocks the
// components expose run fast. At the end no row is lost or doubled, every flag matches the
// server, no operation is left waiting, every account is back online and memory stayed flat.
//
// VELUN_SOAK_SECONDS: how long the mail keeps coming (90, the form CI runs);
// VELUN_SOAK_SEED: the seed of every random choice; VELUN_SOAK_MESSAGES: mail per account.
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QTest>
#include <QTimer>
#include <QCoro/QCoroTask>
#include <malloc.h>
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/mail/scheduler.h"
#include "app/settings.h"
#include "platform/mail/imap/imap_client.h"
#include "platform/mail/mime/mime_message.h"
#include "platform/mail/pop3/pop3_client.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/mail_servers.h"
#include "tests/support/test_support.h"
#include "tests/unit/hub_fake/hub_access.h"
#include "tests/unit/hub_fake/hub_fixture.h"
#include "tests/unit/hub_fake/outcome.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();  // g++ ships no header for it
#endif

using namespace velun;
using namespace std::chrono_literals;
using platform::mail::ImapClient;
using platform::mail::MailAccount;
using platform::mail::MailServer;
using platform::mail::MessageMeta;
using platform::mail::MimeMessage;
using platform::mail::Pop3Client;
using platform::mail::ServerType;
using platform::mail::SocketType;
using testsupport::DovecotServer;
using testsupport::FaultProxy;
using testsupport::SeedMessage;
using testsupport::SmtpSink;

namespace {

int envInt(const char *name, int fallback) {
  bool ok = false;
  const int v = qEnvironmentVariableIntValue(name, &ok);
  return ok && v > 0 ? v : fallback;
}

// A watch "minute" and the scheduler's period: the fast clock.
constexpr auto kMinute = 1000ms;
constexpr auto kTick = 500ms;

// What the heap holds now: what a leak makes grow. Under AddressSanitizer the RSS is mostly
// freed memory kept in its quarantine, so there only this says whether memory stays flat.
qint64 heapKiB() {
#if defined(__SANITIZE_ADDRESS__)
  return qint64(__sanitizer_get_current_allocated_bytes()) / 1024;
#else
  const struct mallinfo2 m = mallinfo2();
  return qint64(m.uordblks + m.hblkhd) / 1024;
#endif
}

qint64 rssKiB() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray &line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
  return 0;
}

QByteArray message(const QString &to, const QString &id, const QString &subject, const QDateTime &date, int n) {
  return "From: Sender " + QByteArray::number(n % 97) + " <sender" + QByteArray::number(n % 97) +
         "@example.net>\r\nTo: " + to.toUtf8() + "\r\nSubject: " + subject.toUtf8() +
         "\r\nDate: " + date.toString(Qt::RFC2822Date).toUtf8() + "\r\nMessage-ID: <" + id.toUtf8() +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nLine " + QByteArray::number(n) +
         " of the soak.\r\n";
}

// How much memory the test process holds, in KiB; "flat" is within kFlat of the first minute.
struct Memory {
  qint64 rss = 0, heap = 0;
  static Memory now() { return {rssKiB(), heapKiB()}; }
  QString text() const {
    return QStringLiteral("RSS %1 MiB, heap %2 MiB").arg(rss / 1024.0, 0, 'f', 1).arg(heap / 1024.0, 0, 'f', 1);
  }
};
constexpr qint64 kFlat = 8 * 1024;

// One message as the server holds it, from doveadm: the oracle the hub is compared with.
struct ServerRow {
  QString mailbox;
  quint32 uid = 0;
  QStringList flags;
  QString messageId;
};

QList<ServerRow> serverRows(const DovecotServer &server, const QString &user, const QStringList &query) {
  int rc = -1;
  const QByteArray out = server.doveadm(
      QStringList{"-f", "tab", "fetch", "-u", user, "mailbox uid flags hdr.message-id"} + query, {}, &rc);
  QList<ServerRow> rows;
  if (rc != 0) {
    qWarning("doveadm fetch failed (%d)", rc);
    return rows;
  }
  const QList<QByteArray> lines = out.split('\n');
  for (qsizetype i = 1; i < lines.size(); ++i) {  // the first line names the fields
    const QList<QByteArray> f = lines[i].split('\t');
    if (f.size() < 4) continue;
    ServerRow r;
    r.mailbox = QString::fromUtf8(f[0]);
    r.uid = f[1].toUInt();
    r.flags = QString::fromUtf8(f[2]).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    r.messageId = QString::fromUtf8(f[3]).trimmed();
    if (r.messageId.startsWith(QLatin1Char('<')) && r.messageId.endsWith(QLatin1Char('>')))
      r.messageId = r.messageId.mid(1, r.messageId.size() - 2);
    rows.append(r);
  }
  return rows;
}

bool has(const QStringList &flags, const char *flag) { return flags.contains(QLatin1String(flag)); }

QString describe(const MsgPtr &m) {
  return m->key() + QStringLiteral(" ") + m->mime->messageId() + QStringLiteral(" ") +
         m->mime->meta().flags.join(QLatin1Char(' '));
}

// Another mail program on the same mailboxes, straight to the server: it delivers new mail,
// changes flags and removes messages while the hub works. It comes back after a restart.
class OtherClient : public QObject {
 public:
  OtherClient(const DovecotServer &server, QString user) : server_(server), user_(std::move(user)) {}

  bool busy() const { return busy_; }
  // One action: f(client, inbox) runs once a session is up; failures only end the session.
  using Action = std::function<QCoro::Task<void>(std::shared_ptr<ImapClient>, platform::mail::MailboxPtr)>;
  void run(Action action) {
    if (busy_) return;
    busy_ = true;
    step(QPointer<OtherClient>(this), std::move(action));
  }
  void close() { client_.reset(); }

 private:
  static QCoro::Task<void> step(QPointer<OtherClient> self, Action action) {
    try {
      if (!self->client_ || !self->client_->isConnected()) {
        self->close();
        self->client_ = self->makeClient();
        const std::shared_ptr<ImapClient> c = self->client_;
        co_await c->connectToServer();
        if (!self) co_return;
        QList<platform::mail::MailboxFlag> order;  // g++ 12 cannot take a braced list inside co_await
        order.append(platform::mail::MailboxFlag::Inbox);
        const QList<platform::mail::MailboxPtr> boxes = co_await c->listMailboxes(order);
        if (!self) co_return;
        self->inbox_ = boxes.value(0);
        co_await c->select(self->inbox_);
        if (!self) co_return;
      }
      const std::shared_ptr<ImapClient> c = self->client_;
      co_await action(c, self->inbox_);
    } catch (const std::exception &) {
      // The next action connects again.
    }
    if (self) self->busy_ = false;
  }

  std::shared_ptr<ImapClient> makeClient() const {
    MailAccount a;
    a.email = a.login = user_;
    a.password = DovecotServer::password();
    a.incoming = MailServer{ServerType::Imap, QStringLiteral("localhost"), quint16(server_.imapsPort()), SocketType::Tls};
    platform::mail::ClientOptions o;
    o.sendId = false;
    o.extraCaCertificates = testsupport::caCertificates();
    return std::shared_ptr<ImapClient>(new ImapClient(a, o), [](ImapClient *p) { p->deleteLater(); });
  }

  const DovecotServer &server_;
  QString user_;
  std::shared_ptr<ImapClient> client_;
  platform::mail::MailboxPtr inbox_;
  bool busy_ = false;
};

QCoro::Task<void> appendTo(std::shared_ptr<ImapClient> c, platform::mail::MailboxPtr box, QByteArray raw,
                           std::shared_ptr<bool> stored) {
  const QStringList noFlags;
  co_await c->append(box, raw, noFlags);
  *stored = true;
}

QCoro::Task<void> storeOn(std::shared_ptr<ImapClient> c, platform::mail::MailboxPtr box, quint32 uid, QString flag,
                          bool on) {
  co_await c->select(box);
  QList<MessageMeta> metas(1);
  metas[0].uid = uid;
  QStringList flags;
  flags.append(flag);
  co_await c->storeFlags(metas, flags, on);
}

QCoro::Task<void> removeOn(std::shared_ptr<ImapClient> c, platform::mail::MailboxPtr box, quint32 uid) {
  co_await c->select(box);
  QList<MessageMeta> metas(1);
  metas[0].uid = uid;
  co_await c->deleteMessages(metas);
}

// An operation the test started as the screens start them: not awaited, but followed.
struct Started {
  QString what;
  qint64 at = 0;  // ms since the start of the run
  hubfake::OutcomePtr outcome;
};

}  // namespace

class TstSoak : public QObject {
  Q_OBJECT

 private:
  const int seconds_ = envInt("VELUN_SOAK_SECONDS", 90);
  const int perAccount_ = envInt("VELUN_SOAK_MESSAGES", 10000);
  std::mt19937 rng_{quint32(envInt("VELUN_SOAK_SEED", 20261216))};

  std::unique_ptr<DovecotServer> server_;
  std::unique_ptr<SmtpSink> sink_;
  std::unique_ptr<FaultProxy> imapProxy_, popProxy_, smtpProxy_;
  std::unique_ptr<OtherClient> imapOther_, popOther_;
  AccountPtr imap_, pop_;
  QElapsedTimer clock_;

  // What the test knows: the date of every message it made, and what it asked for.
  QHash<QString, QDateTime> dates_;  // Message-ID without brackets -> its Date
  QStringList scheduled_;             // Message-IDs queued for sending
  // New mail by Message-ID: whether the server confirmed it (a restart may end an append after
  // the server kept the message, or before).
  QHash<QString, std::shared_ptr<bool>> stored_;
  int delivered_ = 0;
  QDateTime lastDate_;
  QList<Started> started_;
  std::map<std::string, int> counts_;  // every operation and fault, by name

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  qint64 elapsed() const { return clock_.elapsed(); }

  AccountPtr account(const QString &id, const QString &user, const QString &protocol, quint16 port) {
    auto a = std::make_shared<Account>();
    a->id = id;
    a->email = user;
    a->login = user;
    a->protocol = protocol;
    a->secret = QStringLiteral("b64:") + QString::fromLatin1(DovecotServer::password().toUtf8().toBase64());
    a->incoming = ServerSettings{QStringLiteral("localhost"), port, QStringLiteral("ssl")};
    a->outgoing = ServerSettings{QStringLiteral("localhost"), smtpProxy_->port(), QStringLiteral("ssl")};
    hubfake::finish(hubfake::start(AccountStore::instance().add(a)));
    return a;
  }

  template <typename T>
  void follow(const QString &what, QCoro::Task<T> task) {
    ++counts_["op " + what.toStdString()];
    started_.append({what, elapsed(), hubfake::start(std::move(task))});
  }
  int running() const {
    int n = 0;
    for (const Started &s : started_)
      if (!s.outcome->done) ++n;
    return n;
  }

  QString nextId(const QString &tag) { return QStringLiteral("%1-%2@soak.example").arg(tag).arg(++delivered_); }

  // Now, or a second after the newest so far: the order of the list is never a tie.
  QDateTime nextDate() {
    QDateTime d = QDateTime::currentDateTime();
    d.setTime(QTime(d.time().hour(), d.time().minute(), d.time().second()));
    if (lastDate_.isValid() && d <= lastDate_) d = lastDate_.addSecs(1);
    lastDate_ = d;
    return d;
  }

  // ---- the screens ----

  QList<MsgPtr> listedOf(const AccountPtr &a) const {
    QList<MsgPtr> out;
    for (const MsgPtr &m : MailHub::instance().msgs())
      if (m->account == a) out.append(m);
    return out;
  }

  void userActs() {
    MailHub &hub = MailHub::instance();
    if (running() > 12) return;  // a user waits when the screen does
    const int roll = pick(0, 99);
    const QList<MsgPtr> listed = hub.msgs();
    const QList<MsgPtr> imapRows = listedOf(imap_);
    if (roll < 8) {
      const QList<MailView> views{
          MailView::allInboxes(),
          MailView{imap_->id, MailboxFlag::Inbox, std::nullopt},
          MailView{pop_->id, MailboxFlag::Inbox, std::nullopt},
          MailView{imap_->id, MailboxFlag::Trash, std::nullopt},
          MailView{imap_->id, MailboxFlag::Sent, std::nullopt},
      };
      follow(QStringLiteral("open"), hub.open(views[pick(0, int(views.size()) - 1)]));
    } else if (roll < 20) {
      follow(QStringLiteral("refresh"), hub.refresh());
    } else if (roll < 30) {
      follow(QStringLiteral("loadMore"), hub.loadMore());
    } else if (roll < 60 && !imapRows.isEmpty()) {
      const MsgPtr m = imapRows[pick(0, int(imapRows.size()) - 1)];
      if (chance(0.5))
        follow(QStringLiteral("markSeen"), hub.markSeen({m}, !m->seen()));
      else
        follow(QStringLiteral("markFlagged"), hub.markFlagged({m}, !m->flagged()));
    } else if (roll < 70 && !listed.isEmpty()) {
      follow(QStringLiteral("loadFull"), hub.loadFull(listed[pick(0, int(listed.size()) - 1)]));
    } else if (roll < 76 && !listed.isEmpty()) {
      // Deleted from an inbox only: the IMAP message goes to Trash, the POP3 one for good.
      const MsgPtr m = listed[pick(0, int(listed.size()) - 1)];
      if (m->box && m->box->flags.has(MailboxFlag::Inbox)) follow(QStringLiteral("delete"), hub.deleteMessages({m}));
    } else if (roll < 79) {
      follow(QStringLiteral("search"), hub.search(QStringLiteral("Sender %1").arg(pick(0, 96))));
    } else if (roll < 81) {
      follow(QStringLiteral("connectAll"), hub.connectAll());
    }
  }

  // ---- the rest of the world ----

  void mailArrives() {
    const bool toImap = chance(0.5);
    OtherClient &other = toImap ? *imapOther_ : *popOther_;
    if (other.busy()) return;
    const QString user = toImap ? DovecotServer::user() : DovecotServer::otherUser();
    const QString id = nextId(toImap ? QStringLiteral("new-imap") : QStringLiteral("new-pop"));
    const QDateTime date = nextDate();
    dates_.insert(id, date);
    const QByteArray raw = message(user, id, QStringLiteral("New %1").arg(delivered_), date, delivered_);
    ++counts_["mail delivered"];
    auto stored = std::make_shared<bool>(false);
    stored_.insert(id, stored);
    other.run([raw, stored](std::shared_ptr<ImapClient> c, platform::mail::MailboxPtr box) {
      return appendTo(c, box, raw, stored);
    });
  }

  void otherClientActs() {
    if (chance(0.7)) {
      if (imapOther_->busy()) return;
      // Among the newest, where the hub's pages are.
      const quint32 uid = quint32(std::max(1, perAccount_ + delivered_ - pick(0, 160)));
      const QString flag = chance(0.5) ? QStringLiteral("\\Seen") : QStringLiteral("\\Flagged");
      const bool on = chance(0.5);
      ++counts_["flag changed by another client"];
      imapOther_->run([uid, flag, on](std::shared_ptr<ImapClient> c, platform::mail::MailboxPtr box) {
        return storeOn(c, box, uid, flag, on);
      });
    } else {
      if (popOther_->busy()) return;
      const quint32 uid = quint32(std::max(1, perAccount_ - pick(0, 120)));
      ++counts_["POP3 mail removed by another client"];
      popOther_->run([uid](std::shared_ptr<ImapClient> c, platform::mail::MailboxPtr box) { return removeOn(c, box, uid); });
    }
  }

  void schedule() {
    Scheduler &sched = Scheduler::instance();
    const QString id = nextId(QStringLiteral("scheduled"));
    const QByteArray raw = "From: " + DovecotServer::user().toUtf8() + "\r\nTo: friend@example.net\r\nSubject: Later " +
                           id.toUtf8() + "\r\nMessage-ID: <" + id.toUtf8() +
                           ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee you.\r\n";
    scheduled_.append(id);
    follow(QStringLiteral("schedule"),
           sched.add(imap_, MimeMessage::parse(raw), QDateTime::currentDateTime().addMSecs(pick(0, 3000))));
  }

  void fault() {
    const int target = pick(0, 9);
    FaultProxy &p = target < 5 ? *imapProxy_ : target < 9 ? *popProxy_ : *smtpProxy_;
    const std::string on = target < 5 ? " (IMAP)" : target < 9 ? " (POP3)" : " (SMTP)";
    QPointer<FaultProxy> proxy(&p);
    // A cut SMTP session may have delivered the message already: only delays and refusals there.
    const int kind = target < 9 ? pick(0, 6) : pick(4, 6);
    switch (kind) {
      case 0: p.cutAll(); ++counts_["cut all" + on]; break;
      case 1: p.resetAll(); ++counts_["reset all" + on]; break;
      case 2: p.cutAfter(pick(100, 60000)); ++counts_["cut after some bytes" + on]; break;
      case 3: p.resetAfter(pick(100, 60000)); ++counts_["reset after some bytes" + on]; break;
      case 4:
        p.stall();
        QTimer::singleShot(pick(200, 3000), &p, [proxy] { proxy->pass(); });
        ++counts_["stall" + on];
        break;
      case 5:
        p.trickle(pick(16, 512), 20ms);
        QTimer::singleShot(pick(500, 2500), &p, [proxy] { proxy->pass(); });
        ++counts_["trickle" + on];
        break;
      default:
        p.refuse();
        QTimer::singleShot(pick(300, 2500), &p, [proxy] { proxy->accept(); });
        ++counts_["refuse" + on];
        break;
    }
  }

  void restartServer() {
    ++counts_["server restarted"];
    if (!server_->restart()) qFatal("Dovecot did not come back after a restart");
  }

  // ---- the end ----

  void calm() {
    for (FaultProxy *p : {imapProxy_.get(), popProxy_.get(), smtpProxy_.get()}) {
      p->disarm();
      p->pass();
      p->accept();
    }
  }

  QString stillRunning() const {
    QStringList out;
    for (const Started &s : started_)
      if (!s.outcome->done) out << QStringLiteral("%1 (started at %2 s)").arg(s.what).arg(s.at / 1000.0, 0, 'f', 1);
    return out.join(QStringLiteral(", "));
  }

  QStringList offline(const QList<AccountPtr> &accounts) const {
    QStringList out;
    const MailHub &hub = MailHub::instance();
    for (const AccountPtr &a : accounts)
      if (hub.stateOf(a->id) != AccountState::online)
        out << QStringLiteral("%1 (%2): %3, \"%4\"")
                   .arg(a->email, a->protocol, accountStateText(hub.stateOf(a->id)), hub.errorOf(a->id));
    return out;
  }
  QString notOnline(const QList<AccountPtr> &accounts) const { return offline(accounts).join(QStringLiteral("; ")); }

  // The hub's rows of one account in the current view against the server: nothing doubled, the
  // newest `expected` messages of the inbox exactly, and for IMAP each row's flags.
  void compareInbox(const AccountPtr &a, const QString &user, int expected, bool flags) {
    const QList<MsgPtr> rows = listedOf(a);
    QSet<QString> keys, ids;
    for (const MsgPtr &m : rows) {
      QVERIFY2(!keys.contains(m->key()), qPrintable("row listed twice: " + describe(m)));
      keys.insert(m->key());
      QString id = m->mime->messageId();
      id = id.mid(1, id.size() - 2);
      QVERIFY2(!ids.contains(id), qPrintable("message listed twice: " + describe(m)));
      ids.insert(id);
    }
    QList<ServerRow> server = serverRows(*server_, user, {"mailbox", "INBOX"});
    QVERIFY(!server.isEmpty());
    QList<ServerRow> live;
    for (const ServerRow &r : std::as_const(server)) {
      QVERIFY2(dates_.contains(r.messageId), qPrintable("unknown message on the server: " + r.messageId));
      if (!has(r.flags, "\\Deleted")) live.append(r);
    }
    // IMAP lists by date, POP3 by arrival (its order on the server).
    if (a->protocol == QLatin1String("imap"))
      std::stable_sort(live.begin(), live.end(),
                       [this](const ServerRow &x, const ServerRow &y) { return dates_[x.messageId] > dates_[y.messageId]; });
    else
      std::reverse(live.begin(), live.end());
    const QList<ServerRow> newest = live.mid(0, expected);
    QHash<QString, ServerRow> byId;
    for (const ServerRow &r : newest) byId.insert(r.messageId, r);
    for (const ServerRow &r : newest)
      QVERIFY2(ids.contains(r.messageId), qPrintable(QStringLiteral("%1: %2 (UID %3) is on the server but not listed")
                                                         .arg(a->email, r.messageId)
                                                         .arg(r.uid)));
    for (const MsgPtr &m : rows) {
      QString id = m->mime->messageId();
      id = id.mid(1, id.size() - 2);
      QVERIFY2(byId.contains(id), qPrintable(a->email + ": listed but not among the server's newest: " + describe(m)));
      if (!flags) continue;
      const ServerRow &r = byId[id];
      QVERIFY2(m->mime->meta().uid == r.uid, qPrintable(describe(m) + " has UID " + QString::number(r.uid)));
      QVERIFY2(m->seen() == has(r.flags, "\\Seen") && m->flagged() == has(r.flags, "\\Flagged"),
               qPrintable(describe(m) + " but the server has " + r.flags.join(QLatin1Char(' '))));
    }
    QCOMPARE(rows.size(), newest.size());
  }

  void openAndPage(const MailView &v, int pages) {
    MailHub &hub = MailHub::instance();
    QCOMPARE(hubfake::finish(hubfake::start(hub.open(v))), QString());
    for (int i = 1; i < pages; ++i) QCOMPARE(hubfake::finish(hubfake::start(hub.loadMore())), QString());
  }

  void report(const QString &when) {
    QStringList parts;
    for (const auto &[name, n] : counts_) parts << QString::fromStdString(name) + QStringLiteral(": ") + QString::number(n);
    qInfo().noquote() << QStringLiteral("soak %1 at %2 s, RSS %3 MiB, heap %4 MiB; %5")
                             .arg(when)
                             .arg(elapsed() / 1000)
                             .arg(rssKiB() / 1024.0, 0, 'f', 1)
                             .arg(heapKiB() / 1024.0, 0, 'f', 1)
                             .arg(parts.join(QStringLiteral(", ")));
  }

 private Q_SLOTS:
  void initTestCase() {
    hubfake::resetMailState();
    hubfake::finishTimeoutMs = 120000;
    server_ = std::make_unique<DovecotServer>();
    QVERIFY(server_->start());
    sink_ = std::make_unique<SmtpSink>();
    QVERIFY(sink_->start());

    // Spread over months, so that the sort window and paging both matter; Dates never tie.
    const QDateTime first = QDateTime::currentDateTime().addSecs(-qint64(perAccount_) * 1500 - 3600);
    for (const QString &user : {DovecotServer::user(), DovecotServer::otherUser()}) {
      QList<SeedMessage> seed;
      const QString tag = user == DovecotServer::user() ? QStringLiteral("imap") : QStringLiteral("pop");
      for (int i = 0; i < perAccount_; ++i) {
        const QDateTime d = first.addSecs(qint64(i) * 1500 + (tag == QLatin1String("pop") ? 700 : 0));
        const QString id = QStringLiteral("%1-%2@soak.example").arg(tag).arg(i);
        dates_.insert(id, d);
        seed.append({message(user, id, QStringLiteral("Old %1").arg(i), d, i), d, i % 3 == 0, i % 17 == 0});
      }
      QVERIFY(server_->seed(QStringLiteral("INBOX"), seed, user));
    }
    // Dovecot reads 20,000 new files once, before the clock runs.
    for (const QString &user : {DovecotServer::user(), DovecotServer::otherUser()})
      QCOMPARE(serverRows(*server_, user, {"mailbox", "INBOX"}).size(), perAccount_);
  }

  void cleanupTestCase() {
    MailHub &hub = MailHub::instance();
    QVERIFY(MailHubTestAccess::settle(hub));
    Scheduler::resetForTesting();
    if (imapOther_) imapOther_->close();
    if (popOther_) popOther_->close();
    hubfake::resetMailState();
  }

  void soak() {
    imapProxy_ = std::make_unique<FaultProxy>(quint16(server_->imapsPort()));
    popProxy_ = std::make_unique<FaultProxy>(quint16(server_->pop3sPort()));
    smtpProxy_ = std::make_unique<FaultProxy>(quint16(sink_->smtpsPort()));
    for (FaultProxy *p : {imapProxy_.get(), popProxy_.get(), smtpProxy_.get()}) QVERIFY(p->listen());
    imapOther_ = std::make_unique<OtherClient>(*server_, DovecotServer::user());
    popOther_ = std::make_unique<OtherClient>(*server_, DovecotServer::otherUser());

    Settings::instance().update(SettingsUpdate{.lang = QStringLiteral("en"), .pollMinutes = 2});
    MailHub &hub = MailHub::instance();
    hub.setExtraCaCertificates(testsupport::caCertificates());
    hub.setClientFactory([](QString protocol, MailAccount a, platform::mail::ClientOptions o) {
      const ClientPtr c = MailHub::defaultClientFactory()(protocol, std::move(a), std::move(o));
      if (auto *imap = qobject_cast<ImapClient *>(c.get())) imap->setMinuteLength(kMinute);
      if (auto *pop = qobject_cast<Pop3Client *>(c.get())) pop->setWatchMinute(kMinute);
      return c;
    });
    imap_ = account(QStringLiteral("soak-imap"), DovecotServer::user(), QStringLiteral("imap"), imapProxy_->port());
    pop_ = account(QStringLiteral("soak-pop"), DovecotServer::otherUser(), QStringLiteral("pop"), popProxy_->port());

    Scheduler &sched = Scheduler::instance();
    sched.timing().tickPeriod = kTick;
    sched.timing().retryDelay = kTick;
    sched.timing().retryDelayMax = 4 * kTick;
    sched.start();

    clock_.start();
    openAndPage(MailView::allInboxes(), 1);
    QCOMPARE(notOnline({imap_, pop_}), QString());

    // ---- the day ----
    const qint64 end = qint64(seconds_) * 1000;
    qint64 nextUser = 0, nextMail = 0, nextOther = 0, nextSchedule = 2000, nextFault = 1500, nextReport = 60000;
    // Restarts at a third and two thirds of a short run, every ten minutes of a long one.
    QList<qint64> restarts;
    const qint64 every = std::min<qint64>(end / 3, 600000);
    for (qint64 t = every; t < end; t += every) restarts.append(t);
    Memory atMinute;
    while (elapsed() < end) {
      QTest::qWait(20);
      const qint64 now = elapsed();
      if (now >= nextUser) userActs(), nextUser = now + pick(100, 500);
      if (now >= nextMail) mailArrives(), nextMail = now + pick(300, 1500);
      if (now >= nextOther) otherClientActs(), nextOther = now + pick(300, 1200);
      if (now >= nextSchedule) schedule(), nextSchedule = now + pick(2000, 6000);
      if (now >= nextFault) fault(), nextFault = now + pick(1000, 4000);
      if (!restarts.isEmpty() && now >= restarts.first()) restarts.removeFirst(), restartServer();
      if (now >= nextReport) {
        if (!atMinute.rss) atMinute = Memory::now();
        report(QStringLiteral("running"));
        nextReport += 60000;
        // Only what is still running is kept.
        started_.removeIf([](const Started &s) { return s.outcome->done && s.outcome->failure.isEmpty(); });
      }
    }
    const Memory atEnd = Memory::now();
    if (!atMinute.rss) atMinute = atEnd;  // a run shorter than a minute
    report(QStringLiteral("done"));

    // ---- quiet: everything started ends, the queue empties ----
    calm();
    QVERIFY2(QTest::qWaitFor([&] { return running() == 0; }, 120000),
             qPrintable("operations still waiting: " + stillRunning()));
    QVERIFY(QTest::qWaitFor([&] { return !imapOther_->busy() && !popOther_->busy(); }, 60000));
    // None of them lets a failure through: the hub keeps failures in the account's state and text.
    for (const Started &s : std::as_const(started_))
      QVERIFY2(s.outcome->failure.isEmpty(),
               qPrintable(QStringLiteral("%1 (started at %2 s) failed: %3").arg(s.what).arg(s.at / 1000.0).arg(s.outcome->failure)));
    QVERIFY2(QTest::qWaitFor([&] { return hubfake::result(sched._read()).empty() && !sched.examining(); }, 60000),
             "scheduled messages are still queued");

    // The user's refresh brings every account back online, and lists both inboxes together.
    openAndPage(MailView::allInboxes(), 1);
    QVERIFY2(notOnline({imap_, pop_}).isEmpty(), qPrintable("not online after a refresh: " + notOnline({imap_, pop_})));
    compareInbox(imap_, DovecotServer::user(), 40, true);
    compareInbox(pop_, DovecotServer::otherUser(), 40, false);
    if (QTest::currentTestFailed()) return;

    // A last outage: every connection goes and the servers are unreachable for a moment. The
    // hub must notice, then come back by itself once they answer.
    imapProxy_->refuse();
    popProxy_->refuse();
    imapProxy_->cutAll();
    QVERIFY2(QTest::qWaitFor([&] { return offline({imap_, pop_}).size() == 2; }, 30000),
             qPrintable("the outage went unnoticed; offline: " + notOnline({imap_, pop_})));
    ++counts_["last outage"];
    calm();
    const bool back = QTest::qWaitFor([&] { return notOnline({imap_, pop_}).isEmpty(); }, 20000);
    QVERIFY2(back, qPrintable("not back online by itself within 20 s: " + notOnline({imap_, pop_})));

    // ---- the hub's own flag changes reach the server on a quiet network ----
    const MailView imapInbox{imap_->id, MailboxFlag::Inbox, std::nullopt};
    openAndPage(imapInbox, 1);
    QCOMPARE(notOnline({imap_}), QString());
    const QList<MsgPtr> rows = listedOf(imap_);
    QVERIFY(rows.size() >= 20);
    for (int i = 0; i < 4; ++i) {
      const MsgPtr m = rows[pick(0, int(rows.size()) - 1)];
      const QString failure = hubfake::finish(hubfake::start(
          i % 2 ? hub.markFlagged({m}, !m->flagged()) : hub.markSeen({m}, !m->seen())));
      QCOMPARE(failure, QString());
    }
    QCOMPARE(hubfake::finish(hubfake::start(hub.deleteMessages({rows[1], rows[7]}))), QString());
    compareInbox(imap_, DovecotServer::user(), int(rows.size()) - 2, true);
    if (QTest::currentTestFailed()) return;

    // ---- after a refresh, over the first pages of each inbox ----
    openAndPage(imapInbox, 3);
    compareInbox(imap_, DovecotServer::user(), 3 * 40, true);
    if (QTest::currentTestFailed()) return;
    openAndPage(MailView{pop_->id, MailboxFlag::Inbox, std::nullopt}, 2);
    QCOMPARE(notOnline({pop_}), QString());
    compareInbox(pop_, DovecotServer::otherUser(), 2 * 40, false);
    if (QTest::currentTestFailed()) return;

    // Every IMAP message lies in exactly one folder (new mail whose storing went unconfirmed in at
    // most one); a sent one is in Sent at most once.
    QHash<QString, QStringList> where;
    for (const ServerRow &r : serverRows(*server_, DovecotServer::user(), {"all"})) where[r.messageId] << r.mailbox;
    for (auto it = dates_.cbegin(); it != dates_.cend(); ++it) {
      if (!it.key().startsWith(QLatin1String("imap-")) && !it.key().startsWith(QLatin1String("new-imap-"))) continue;
      const qsizetype copies = where.value(it.key()).size();
      const bool unsure = stored_.contains(it.key()) && !*stored_.value(it.key());
      QVERIFY2(copies == 1 || (unsure && copies == 0),
               qPrintable(it.key() + " lies in: " + where.value(it.key()).join(QLatin1Char(','))));
    }
    for (const QString &id : std::as_const(scheduled_))
      QVERIFY2(where.value(id).size() <= 1, qPrintable(id + " lies in: " + where.value(id).join(QLatin1Char(','))));

    // Each scheduled message reached the SMTP server once.
    QHash<QString, int> sent;
    for (const SmtpSink::Received &r : sink_->received()) ++sent[MimeMessage::parse(r.raw)->messageId()];
    for (const QString &id : std::as_const(scheduled_))
      QVERIFY2(sent.value(QLatin1Char('<') + id + QLatin1Char('>')) == 1,
               qPrintable(QStringLiteral("%1 reached the SMTP server %2 times").arg(id).arg(sent.value('<' + id + '>'))));

    // Nothing left hidden, waiting or held.
    QVERIFY2(MailHubTestAccess::hidden(hub).isEmpty(),
             qPrintable("still hidden: " + QStringList(MailHubTestAccess::hidden(hub).values()).join(QLatin1Char(' '))));
    QVERIFY2(QTest::qWaitFor([&] { return MailHubTestAccess::idle(hub); }, 30000), "the hub is still busy");

    report(QStringLiteral("checked"));
    qInfo().noquote() << QStringLiteral("soak after the first minute: %1; at the end: %2")
                             .arg(atMinute.text(), atEnd.text());
    QVERIFY2(atEnd.heap - atMinute.heap < kFlat,
             qPrintable(QStringLiteral("the heap grew from %1 to %2").arg(atMinute.text(), atEnd.text())));
#if !defined(__SANITIZE_ADDRESS__)
    QVERIFY2(atEnd.rss - atMinute.rss < kFlat,
             qPrintable(QStringLiteral("RSS grew from %1 to %2").arg(atMinute.text(), atEnd.text())));
#endif
  }
};

QTEST_GUILESS_MAIN(TstSoak)
#include "tst_soak.moc"
