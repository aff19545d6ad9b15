#pragma once
// What hub tests read or set beyond the screens' accessors: the hub's record of an account, the
// hidden set, a view shown without its refresh, and the hub's own steps run one at a time.
#include <QSet>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>
#include <QTest>
#include <functional>
#include <memory>

#include "app/mail/mail_hub.h"

namespace velun {

class MailHubTestAccess {
 public:
  static ClientPtr client(const MailHub &hub, const QString &id) {
    const MailHub::AccountRecord *r = hub.record(id);
    return r ? r->client : nullptr;
  }
  static qsizetype clientCount(const MailHub &hub) {
    qsizetype n = 0;
    for (const MailHub::AccountRecord &r : hub.accounts_)
      if (r.client) ++n;
    return n;
  }
  // The account loses its main connection as if it had never connected (the client stays open).
  static void forgetClient(MailHub &hub, const QString &id) {
    if (const auto it = hub.accounts_.find(id); it != hub.accounts_.end()) it->client = nullptr;
  }
  // Whether the hub keeps anything about the account.
  static bool hasRecord(const MailHub &hub, const QString &id) { return hub.record(id) != nullptr; }

  static QSet<QString> &hidden(MailHub &hub) { return hub.hidden_; }
  static QStringList &blocked(MailHub &hub) { return hub.blocked_; }
  // Shows v with an empty list, without reading its cache or refreshing it.
  static void showEmpty(MailHub &hub, const MailView &v) {
    hub.view_ = v;
    hub.msgs_ = {};
  }

  // 0 and false when the account has no paging for the view.
  static int page(const MailHub &hub, const QString &id) {
    const MailHub::AccountRecord *r = hub.record(id);
    return r ? r->page : 0;
  }
  static bool more(const MailHub &hub, const QString &id) {
    const MailHub::AccountRecord *r = hub.record(id);
    return r && r->more;
  }
  static QList<quint32> sortedUids(const MailHub &hub, const QString &id) {
    const MailHub::AccountRecord *r = hub.record(id);
    return r && r->sortedUids ? *r->sortedUids : QList<quint32>();
  }
  static bool sortedFull(const MailHub &hub, const QString &id) {
    const MailHub::AccountRecord *r = hub.record(id);
    return r && r->sortedFull;
  }
  static MailboxPtr watchedBox(const MailHub &hub, const QString &id) {
    const MailHub::AccountRecord *r = hub.record(id);
    return r ? r->watched : nullptr;
  }

  // No turn is held or awaited on any account's chain, and no connect, preview connect,
  // reselection or refresh is running.
  static bool idle(const MailHub &hub) {
    for (const auto &chain : hub.chains_)
      if (chain.second->busy()) return false;
    return hub.connecting_.isEmpty() && hub.previewFlights_.isEmpty() && hub.reselecting_.isEmpty() &&
           !hub.loading();
  }
  // Lets the hub's work run out, disconnects every account it knows and waits until no step
  // holds a connection any more: a test that ends, or drops the hub, leaves nothing suspended.
  static bool settle(MailHub &hub, int timeoutMs = 30000) {
    if (!QTest::qWaitFor([&hub] { return idle(hub); }, timeoutMs)) return false;
    QList<std::weak_ptr<platform::mail::MailClient>> held;
    QStringList ids;
    for (auto it = hub.accounts_.cbegin(); it != hub.accounts_.cend(); ++it) {
      ids.append(it.key());
      if (it->client) held.append(it->client);
      if (it->previewClient) held.append(it->previewClient);
    }
    for (const QString &id : std::as_const(ids)) {
      auto account = std::make_shared<Account>();
      account->id = id;
      QCoro::waitFor(hub.disconnect(account));
    }
    return QTest::qWaitFor(
        [&] {
          for (const auto &w : std::as_const(held))
            if (!w.expired()) return false;
          return idle(hub);
        },
        timeoutMs);
  }

  static qsizetype previewClientCount(const MailHub &hub) {
    qsizetype n = 0;
    for (const MailHub::AccountRecord &r : hub.accounts_)
      if (r.previewClient) ++n;
    return n;
  }
  static bool previewConnecting(const MailHub &hub) { return !hub.previewFlights_.isEmpty(); }

  // The hub's own steps.
  static QString cacheFile(const MailHub &hub, const MailView &v) { return hub.cacheFile(v); }
  static QString blockedFile(const MailHub &hub) { return hub.blockedFile(); }
  static QByteArray encodeCache(MailHub &hub, const QList<MsgPtr> &list) { return hub.encodeCache(list); }
  static QList<MsgPtr> decodeCache(const MailHub &hub, const QByteArray &bytes) { return hub.decodeCache(bytes); }
  static QCoro::Task<void> saveCache(MailHub &hub, MailView v, QList<MsgPtr> list) {
    return hub.saveCache(std::move(v), std::move(list));
  }
  static QCoro::Task<QList<MsgPtr>> loadCache(MailHub &hub, MailView v) { return hub.loadCache(std::move(v)); }
  static QCoro::Task<void> fillPreviews(MailHub &hub, QList<MsgPtr> list) { return hub.fillPreviews(std::move(list)); }
  static QCoro::Task<ClientPtr> previewClient(MailHub &hub, AccountPtr a) { return hub.previewClient(std::move(a)); }
  static void dropPreviewClient(MailHub &hub, const QString &id) { hub.dropPreviewClient(id); }
  static void junkBlockedFound(MailHub &hub, QList<MsgPtr> found) { hub.junkBlockedFound(std::move(found)); }
  static QCoro::Task<void> grouped(MailHub &hub, QList<MsgPtr> messages, MailHub::GroupOperation op) {
    return hub.grouped(std::move(messages), std::move(op));
  }
  // What the hub does when the machine's network comes back.
  static void networkBack(MailHub &hub) { hub.networkBack(); }
  // Runs op on the account's chain.
  static QCoro::Task<void> locked(MailHub &hub, QString id, std::function<QCoro::Task<void>()> op) {
    return lockedStep(&hub, std::move(id), std::move(op));
  }

 private:
  static QCoro::Task<void> lockedStep(MailHub *hub, QString id, std::function<QCoro::Task<void>()> op) {
    const TurnQueue::Turn turn = co_await hub->chainTurn(id);
    co_await op();
  }
};

}  // namespace velun
