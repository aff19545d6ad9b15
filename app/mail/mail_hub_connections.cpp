// Account connections, the per-account chain, grouped actions, new-mail events and the test.
#include <QDebug>
#include <vector>

#include "app/mail/mail_hub.h"
#include "app/mail/secret.h"
#include "app/mail/smtp.h"
#include "app/settings.h"
#include "platform/mail/imap/imap_client.h"
#include "platform/mail/net/signal_wait.h"
#include "platform/mail/net/text.h"
#include "platform/mail/pop3/pop3_client.h"

namespace velun {

using platform::mail::ClientOptions;
using platform::mail::MailAccount;
using platform::mail::MailClient;
using platform::mail::MailError;

namespace {

// QObjects owned through shared pointers are deleted from the event loop, never from inside
// one of their own signals.
ClientPtr shareClient(MailClient *c) {
  return ClientPtr(c, [](MailClient *p) { p->deleteLater(); });
}

using platform::mail::text;

void debugLine(const char *prefix, const QString &rest) { qDebug().noquote() << text(prefix) + rest; }

// Closes a client nobody keeps; holding it here keeps it alive until the close has ended.
// Failures are harmless: the client is dropped either way.
QCoro::Task<void> closeQuietly(ClientPtr client) {
  if (!client) co_return;
  try {
    co_await client->stopWatch();
  } catch (...) {
    debugLine("VELUN MAIL fermeture : ", failureText(std::current_exception()));
  }
  co_await client->disconnectFromServer();  // never throws
}

// The tagging table: the first mailbox named so gets the flag, unless one already has it.
struct TagRow {
  MailboxFlag flag;
  QStringList names;
};
const QList<TagRow> &tagRows() {
  static const QList<TagRow> rows = {
      {MailboxFlag::Trash,
       {QStringLiteral("trash"), QStringLiteral("corbeille"), QStringLiteral("deleted items"),
        QStringLiteral("deleted messages"), QStringLiteral("éléments supprimés"), QStringLiteral("bin")}},
      {MailboxFlag::Sent,
       {QStringLiteral("sent"), QStringLiteral("envoyés"), QStringLiteral("sent items"), QStringLiteral("sent messages"),
        QStringLiteral("éléments envoyés"), QStringLiteral("messages envoyés")}},
      {MailboxFlag::Drafts, {QStringLiteral("drafts"), QStringLiteral("brouillons"), QStringLiteral("draft")}},
      {MailboxFlag::Junk,
       {QStringLiteral("spam"), QStringLiteral("junk"), QStringLiteral("junk e-mail"),
        QStringLiteral("courrier indésirable"), QStringLiteral("indésirables")}},
      {MailboxFlag::Archive, {QStringLiteral("archives"), QStringLiteral("archive")}},
  };
  return rows;
}

QList<MailboxFlag> listingOrder() {
  return {MailboxFlag::Inbox, MailboxFlag::Drafts, MailboxFlag::Sent, MailboxFlag::Trash, MailboxFlag::Archive,
          MailboxFlag::Junk};
}

}  // namespace

// ---- clients ----

MailHub::ClientFactory MailHub::defaultClientFactory() {
  return [](QString protocol, MailAccount account, ClientOptions options) -> ClientPtr {
    if (protocol == QLatin1String("pop"))
      return shareClient(new platform::mail::Pop3Client(std::move(account), std::move(options)));
    return shareClient(new platform::mail::ImapClient(std::move(account), std::move(options)));
  };
}

ClientOptions MailHub::mainOptions() const {
  ClientOptions o;
  o.idName = QStringLiteral("VELUN MAIL");
  o.idVersion = QStringLiteral("1.0");
  o.sendId = true;
  o.downloadLimit = timing_.downloadLimit;
  o.writeTimeout = timing_.writeTimeout;
  o.connectTimeout = timing_.connectTimeout;
  return o;
}

ClientPtr MailHub::makeClient(const Account &account, ClientOptions options) const {
  requireSecret(account.secret);  // never a login with a password that could not be read
  options.extraCaCertificates += extraCa_;
  return factory_(account.protocol, account.toMailAccount(), std::move(options));
}

ClientPtr MailHub::clientOf(const AccountPtr &account) const {
  const AccountRecord *r = account ? record(account->id) : nullptr;
  return r ? r->client : nullptr;
}

// ---- the chain ----

QCoro::Task<TurnQueue::Turn> MailHub::chainTurn(const QString &accountId) {
  std::unique_ptr<TurnQueue> &chain = chains_[accountId];
  if (!chain) {
    chain = std::make_unique<TurnQueue>();
    QObject::connect(chain.get(), &TurnQueue::drained, this, [this, accountId] { chainRanDry(accountId); });
  }
  return chain->take();
}

void MailHub::subscribe(const AccountPtr &account, const ClientPtr &client) {
  AccountRecord &r = accounts_[account->id];
  QObject::disconnect(r.newMail);
  QObject::disconnect(r.lost);
  QObject::disconnect(r.restored);
  QPointer<MailHub> self(this);
  std::weak_ptr<MailClient> weak = client;
  r.newMail = QObject::connect(client.get(), &MailClient::newMessage, this,
                               [self, account, weak](platform::mail::MimeMessagePtr m) {
                                 const ClientPtr c = weak.lock();
                                 if (self && c) self->onNew(account, c, m);
                               });
  const QString id = account->id;
  r.lost = QObject::connect(client.get(), &MailClient::connectionLost, this, [self, id, weak] {
    const ClientPtr c = weak.lock();
    if (self && c) self->connectionLost(id, c);
  });
  // A POP3 poll that logs in again has reached the server: the account is back.
  r.restored = QObject::connect(client.get(), &MailClient::connectionRestored, this, [self, id, weak] {
    const ClientPtr c = weak.lock();
    const AccountRecord *now = self ? self->record(id) : nullptr;
    if (now && c && now->client == c) self->accountWorked(id);
  });
}

// The account's main connection has gone: the account is no longer online. The next
// operation connects again, since the client no longer reports itself connected, and so does
// the account by itself after a while.
void MailHub::connectionLost(const QString &accountId, const ClientPtr &client) {
  const auto it = accounts_.find(accountId);
  if (it == accounts_.end() || it->client != client || it->state != AccountState::online) return;
  it->state = AccountState::error;
  if (it->error.isEmpty()) it->error = platform::mail::MailError::connectionClosed().text();
  notify();
  scheduleRetry(accountId);
}

void MailHub::chainRanDry(const QString &accountId) {
  if (reselecting_.contains(accountId)) return;
  const AccountRecord *r = record(accountId);
  if (!r || !r->client || !r->watched || !r->client->isConnected()) return;
  const MailboxPtr selected = r->client->selectedMailbox();
  if (selected && selected->path == r->watched->path) return;
  reselectWatched(accountId);  // detached; catches its own failures
}

QCoro::Task<void> MailHub::reselectWatched(QString accountId) {
  QPointer<MailHub> self(this);
  // While this step runs and releases, no other one is started (a failing select would loop).
  reselecting_.insert(accountId);
  TurnQueue::Turn turn = co_await chainTurn(accountId);
  if (!self) co_return;
  const AccountRecord *r = record(accountId);
  const ClientPtr client = r ? r->client : nullptr;
  const MailboxPtr watched = r ? r->watched : nullptr;
  const AccountPtr account = AccountStore::instance().byId(accountId);
  const MailboxPtr selected = client ? client->selectedMailbox() : nullptr;
  if (account && client && watched && client->isConnected() && !(selected && selected->path == watched->path)) {
    try {
      co_await selectOn(account, client, watched);
    } catch (...) {
      debugLine("VELUN MAIL veille : ", failureText(std::current_exception()));
    }
  }
  turn.release();
  if (self) self->reselecting_.remove(accountId);
}

QCoro::Task<MailboxPtr> MailHub::selectOn(AccountPtr account, ClientPtr client, MailboxPtr box) {
  QPointer<MailHub> self(this);
  MailboxPtr selected = co_await client->select(box);
  if (!selected) selected = box;
  if (!self || account->protocol != text("imap") || !selected->flags.has(MailboxFlag::Inbox)) co_return selected;
  const auto it = accounts_.find(account->id);
  if (it == accounts_.end() || it->client != client || !selected->uidNext) co_return selected;
  const quint32 known = it->inboxUidNext;
  // A lower UIDNEXT belongs to a recreated inbox: it is only taken as the new starting point.
  it->inboxUidNext = selected->uidNext;
  if (known && selected->uidNext > known) co_await announceMissed(account, client, selected, known);
  co_return selected;
}

// Mail that reached the inbox while the connection had another mailbox selected: the watch of
// the inbox never saw it arrive. At most the newest page of it is announced.
QCoro::Task<void> MailHub::announceMissed(AccountPtr account, ClientPtr client, MailboxPtr inbox, quint32 from) {
  QPointer<MailHub> self(this);
  const quint32 next = inbox->uidNext;
  const quint32 first = std::max<quint64>(from, quint64(next) > quint64(timing_.pageSize) ? next - timing_.pageSize : 1);
  QList<quint32> uids;
  for (quint32 u = first; u < next; ++u) uids.append(u);
  QList<MimeMessagePtr> found;
  try {
    found = co_await client->fetchByUids(uids);
  } catch (...) {
    debugLine("VELUN MAIL veille : ", failureText(std::current_exception()));
  }
  if (!self) co_return;
  for (const MimeMessagePtr &m : std::as_const(found))
    if (m) onNew(account, client, m);
}

void MailHub::startWatch(const ClientPtr &client) {
  if (client) client->startWatch(Settings::instance().pollMinutes());
}

// ---- connect ----

QCoro::Task<ClientPtr> MailHub::connect(AccountPtr account) {
  if (!account) co_return ClientPtr();
  const QString id = account->id;
  if (const ClientPtr c = clientOf(account); c && c->isConnected()) co_return c;
  // One connect per account at a time: a later caller waits for the running one.
  if (std::shared_ptr<ConnectFlight> running = connecting_.value(id)) {
    if (!running->done) co_await platform::mail::signalWait(running.get(), &ConnectFlight::finished);
    co_return running->result;
  }
  auto flight = std::make_shared<ConnectFlight>();
  connecting_.insert(id, flight);
  ClientPtr result = co_await connectOnce(account, flight);
  co_return result;
}

QCoro::Task<ClientPtr> MailHub::connectOnce(AccountPtr account, std::shared_ptr<ConnectFlight> flight) {
  QPointer<MailHub> self(this);
  const QString id = account->id;
  bool wasInError = false;
  {
    AccountRecord &r = accounts_[id];
    wasInError = r.state == AccountState::error;
    r.state = AccountState::connecting;
    r.error.clear();
  }
  notify();

  ClientPtr client;
  std::exception_ptr failure;
  try {
    // The keyring may first ask the user to unlock it; the account waits, the window does not.
    co_await awaitSecret(account->secret);
    if (!self) co_return ClientPtr();
    client = makeClient(*account, mainOptions());
    co_await client->connectToServer();
    QList<MailboxPtr> list = co_await client->listMailboxes(listingOrder());
    if (!self) co_return ClientPtr();
    if (flight->dropped) throw MailError(MailError::Kind::Refused, text("disconnected meanwhile"));
    tagByName(list);
    AccountRecord &r = accounts_[id];
    if (r.client && r.client != client) closeQuietly(r.client);
    r.client = client;
    r.boxes = list;
    r.state = AccountState::online;
    r.inboxUidNext = 0;
    // The watch follows the inbox whatever folder is shown, so that new mail is announced.
    r.watched = special(account, MailboxFlag::Inbox);
    subscribe(account, client);
    startWatch(client);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return ClientPtr();
  if (failure) {
    if (client) closeQuietly(client);  // the new client is not kept
    client = nullptr;
    if (!flight->dropped) {
      AccountRecord &r = accounts_[id];
      r.state = AccountState::error;
      r.error = failureText(failure);
      scheduleRetry(id);
    }
  } else {
    accountWorked(id);
    // Back from an error with a new connection: the watch follows the inbox again.
    if (wasInError) chainRanDry(id);
  }
  notify();
  flight->result = client;
  flight->done = true;
  if (connecting_.value(id) == flight) connecting_.remove(id);
  Q_EMIT flight->finished();
  co_return client;
}

namespace {
QCoro::Task<void> connectIgnoring(QPointer<MailHub> hub, AccountPtr account) {
  if (!hub) co_return;
  try {
    co_await hub->connect(account);
  } catch (...) {
    // connect keeps its failure in the account's state and text; nothing is left to do here.
  }
}
}  // namespace

QCoro::Task<void> MailHub::connectAll() {
  std::vector<QCoro::Task<void>> running;
  for (const AccountPtr &a : AccountStore::instance().accounts()) running.push_back(connectIgnoring(this, a));
  for (QCoro::Task<void> &t : running) co_await t;
}

// ---- disconnect ----

QCoro::Task<void> MailHub::disconnect(AccountPtr account) {
  if (!account) co_return;
  QPointer<MailHub> self(this);
  const QString id = account->id;
  dropPreviewClient(id);
  if (const std::shared_ptr<ConnectFlight> running = connecting_.take(id)) running->dropped = true;
  const AccountRecord r = accounts_.take(id);
  QObject::disconnect(r.newMail);
  QObject::disconnect(r.lost);
  QObject::disconnect(r.restored);
  co_await closeQuietly(r.client);
  if (!self) co_return;
  QList<MsgPtr> kept;
  for (const MsgPtr &m : std::as_const(msgs_))
    if (!m->account || m->account->id != id) kept.append(m);
  msgs_ = kept;
  notify();
}

// ---- folders ----

void MailHub::tagByName(const QList<MailboxPtr> &list) {
  // Top-level folders are looked at first, so a deeper or shared "…/Sent" never wins over our
  // own "Sent"; the order of the list itself does not change.
  QList<MailboxPtr> candidates;
  for (const MailboxPtr &m : list)
    if (!m->path.contains(m->separator)) candidates.append(m);
  for (const MailboxPtr &m : list)
    if (m->path.contains(m->separator)) candidates.append(m);
  for (const TagRow &row : tagRows()) {
    bool present = false;
    for (const MailboxPtr &m : list)
      if (m->flags.has(row.flag)) present = true;
    if (present) continue;
    for (const MailboxPtr &m : candidates) {
      if (row.names.contains(m->name.toLower())) {
        m->flags.add(row.flag);
        break;
      }
    }
  }
}

MailboxPtr MailHub::boxFor(const AccountPtr &account, const MailView &v) const {
  if (!account) return nullptr;
  const QList<MailboxPtr> list = folders(account->id);
  if (list.isEmpty()) return nullptr;
  if (!v.path) {
    const MailboxFlag flag = v.flag.value_or(MailboxFlag::Inbox);
    for (const MailboxPtr &m : list)
      if (m->flags.has(flag)) return m;
    if (flag != MailboxFlag::Inbox && flag != MailboxFlag::Flagged) return nullptr;
    for (const MailboxPtr &m : list)
      if (m->name.toUpper() == QLatin1String("INBOX")) return m;
    return list.first();
  }
  for (const MailboxPtr &m : list)
    if (m->path == *v.path) return m;
  return nullptr;
}

MailboxPtr MailHub::special(const AccountPtr &account, MailboxFlag flag) const {
  if (!account) return nullptr;
  return boxFor(account, MailView{account->id, flag, std::nullopt});
}

// ---- grouped actions ----

QCoro::Task<bool> MailHub::groupStep(ClientPtr client, QList<MsgPtr> group, GroupOperation op) {
  QPointer<MailHub> self(this);
  const MsgPtr first = group.first();
  const QString id = first->account->id;
  // A row whose UID may name another message is never acted on: the group is left out and its
  // messages come back.
  for (const MsgPtr &m : group)
    if (!m->uidsHoldIn(nullptr)) {
      debugLine("VELUN MAIL action : ", text("row from the list cache, not refreshed yet"));
      co_return true;
    }
  try {
    const TurnQueue::Turn turn = co_await chainTurn(id);
    MailboxPtr box = co_await client->select(first->box);
    if (!box) box = first->box;
    for (const MsgPtr &m : group)
      if (!m->uidsHoldIn(box)) {
        debugLine("VELUN MAIL action : ", text("UIDVALIDITY changed since the listing"));
        co_return true;
      }
    co_await op(client, box, group);
  } catch (...) {
    const QString failure = failureText(std::current_exception());
    if (self) self->setError(id, failure);
    debugLine("VELUN MAIL action : ", failure);
    co_return false;
  }
  if (self) self->accountWorked(id);
  co_return true;
}

QCoro::Task<void> MailHub::accountGroups(AccountPtr account, QList<QList<MsgPtr>> groups, GroupOperation op) {
  QPointer<MailHub> self(this);
  const QString id = account->id;
  // An action is never dropped for want of a connection: it connects first, as every operation does.
  const ClientPtr client = co_await connect(account);
  if (!self) co_return;
  bool failed = !client;
  if (client) {
    std::vector<QCoro::Task<bool>> running;
    for (const QList<MsgPtr> &g : std::as_const(groups)) running.push_back(groupStep(client, g, op));
    for (QCoro::Task<bool> &t : running) {
      const bool ok = co_await t;
      if (!ok) failed = true;
    }
  }
  if (!self || !failed) co_return;
  // An account disconnected meanwhile has no text: the user asked for that.
  const QString why = errorOf(id);
  if (!why.isEmpty()) Q_EMIT actionFailed(id, why);
}

QCoro::Task<void> MailHub::grouped(QList<MsgPtr> messages, GroupOperation op) {
  QStringList accountOrder;
  QHash<QString, AccountPtr> accounts;
  QHash<QString, QStringList> groupOrder;  // per account
  QHash<QString, QList<MsgPtr>> groups;
  for (const MsgPtr &m : messages) {
    if (!m || !m->account) continue;
    const QString id = m->account->id;
    const QString g = id + QLatin1Char('|') + (m->box ? m->box->path : QString());
    if (!accounts.contains(id)) {
      accountOrder.append(id);
      accounts.insert(id, m->account);
    }
    if (!groups.contains(g)) groupOrder[id].append(g);
    groups[g].append(m);
  }
  std::vector<QCoro::Task<void>> running;
  for (const QString &id : std::as_const(accountOrder)) {
    QList<QList<MsgPtr>> own;
    for (const QString &g : groupOrder.value(id)) own.append(groups.value(g));
    running.push_back(accountGroups(accounts.value(id), own, op));
  }
  for (QCoro::Task<void> &t : running) co_await t;
}

// ---- new mail ----

bool MailHub::keptByFilters(const Msg &m, const MailView &v) const {
  if (hidden_.contains(m.key())) return false;
  if (m.mime && m.mime->meta().flags.contains(QStringLiteral("\\Deleted"))) return false;
  if (v.flag == MailboxFlag::Flagged && !v.path && !(m.flagged() || (m.box && m.box->flags.has(MailboxFlag::Flagged))))
    return false;
  return true;
}

void MailHub::onNew(AccountPtr account, ClientPtr client, MimeMessagePtr message) {
  if (!account || !client || !message) return;
  const MailboxPtr box = client->selectedMailbox();
  if (!box) return;
  auto msg = std::make_shared<Msg>(account, box, message);
  // Announced once: a later selection of the inbox does not take it for missed mail.
  if (const auto uid = message->meta().uid; uid && box->flags.has(MailboxFlag::Inbox))
    if (const auto it = accounts_.find(account->id); it != accounts_.end() && it->client == client)
      it->inboxUidNext = std::max(it->inboxUidNext, *uid + 1);
  const bool blockedInbox = box->flags.has(MailboxFlag::Inbox) && isBlocked(*msg);
  if (blockedInbox) {
    junkBlockedFound({msg});
    return;  // neither listed nor announced
  }
  const MailView v = view_;
  if (!v.account || *v.account == account->id) {
    const MailboxPtr shown = boxFor(account, v);
    if (shown && shown->path == box->path && keptByFilters(*msg, v)) {
      const QString key = msg->key();
      bool listed = false;
      for (const MsgPtr &m : std::as_const(msgs_))
        if (m->key() == key) listed = true;
      if (!listed) {
        QList<MsgPtr> next;
        next.reserve(msgs_.size() + 1);
        next.append(msg);
        next.append(msgs_);
        msgs_ = next;
        notify();
      }
    }
  }
  if (box->flags.has(MailboxFlag::Inbox) && !message->meta().flags.contains(QStringLiteral("\\Deleted")) &&
      !message->isSeen() && onNewMail_)
    onNewMail_(msg);
}

// ---- test ----

QCoro::Task<std::optional<QString>> MailHub::test(AccountPtr account) {
  if (!account) co_return std::nullopt;
  QPointer<MailHub> self(this);
  ClientOptions options;
  options.connectTimeout = timing_.connectTimeout;
  ClientPtr client;
  std::exception_ptr failure;
  try {
    co_await awaitSecret(account->secret);
    if (!self) co_return std::nullopt;
    // Connecting includes the login, so a wrong password fails here.
    client = makeClient(*account, options);
    co_await client->connectToServer();
  } catch (...) {
    failure = std::current_exception();
  }
  if (client) co_await client->disconnectFromServer();
  if (failure) co_return velun::tr(text("Réception"), text("Incoming")) + text(" : ") + humanError(failure);

  try {
    const std::unique_ptr<SmtpSender> sender = smtp(*account);
    co_await sender->test();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return velun::tr(text("Envoi"), text("Outgoing")) + text(" : ") + humanError(failure);
  co_return std::nullopt;
}

}  // namespace velun
