// Message actions: flags, moves and deletions per account and mailbox group, local hiding,
// emptying a folder, and picking a sender's mail.
#include <QDebug>
#include <algorithm>

#include "app/mail/mail_hub.h"
#include "app/settings.h"

namespace velun {

using platform::mail::MailError;
using platform::mail::MessageMeta;

namespace {

// g++ 12 cannot build QStringLiteral inside a coroutine body: texts used there come from here.
QString text(const char *utf8) { return QString::fromUtf8(utf8); }

QString groupKey(const MsgPtr &m) { return m->account->id + QLatin1Char('|') + (m->box ? m->box->path : QString()); }

QList<MailboxFlag> listingOrder() {
  return {MailboxFlag::Inbox, MailboxFlag::Drafts, MailboxFlag::Sent, MailboxFlag::Trash, MailboxFlag::Archive,
          MailboxFlag::Junk};
}

// The groups whose server operation ran to its end.
using Done = std::shared_ptr<QSet<QString>>;

QCoro::Task<void> trackedStep(MailHub::GroupOperation op, Done done, ClientPtr c, MailboxPtr box, QList<MsgPtr> g) {
  co_await op(c, box, g);
  done->insert(groupKey(g.first()));
}

// Built outside any coroutine: g++ 12 copies a coroutine's parameters wrongly into lambda captures.
MailHub::GroupOperation tracked(MailHub::GroupOperation op, Done done) {
  return [op, done](ClientPtr c, MailboxPtr box, QList<MsgPtr> g) { return trackedStep(op, done, c, box, g); };
}

QCoro::Task<void> flagStep(ClientPtr c, QList<MsgPtr> g, bool seenFlag, bool on) {
  const QList<MessageMeta> seq = MailHub::_seq(g);
  if (seenFlag)
    co_await c->markSeen(seq, on);
  else
    co_await c->markFlagged(seq, on);
}

MailHub::GroupOperation flagOp(bool seenFlag, bool on) {
  return [seenFlag, on](ClientPtr c, MailboxPtr, QList<MsgPtr> g) { return flagStep(c, g, seenFlag, on); };
}

void setFlag(const QList<MsgPtr> &list, const QString &flag, bool on) {
  for (const MsgPtr &m : list) {
    if (!m || !m->mime) continue;
    QStringList &flags = m->mime->meta().flags;
    if (on && !flags.contains(flag)) flags.append(flag);
    if (!on) flags.removeAll(flag);
  }
}

QCoro::Task<void> moveStep(QPointer<MailHub> hub, MailHub::TargetRule rule, Done done, ClientPtr c, MailboxPtr box,
                           QList<MsgPtr> g) {
  if (!hub) co_return;
  const AccountPtr account = g.first()->account;
  if (account->protocol != text("imap")) {
    // POP3 has no folders: taking messages out of the inbox deletes them (by UIDL).
    co_await c->deleteMessages(MailHub::_seq(g));
    done->insert(groupKey(g.first()));
    co_return;
  }
  const MailHub::MoveTarget target = co_await rule(c, account, box);
  if (!hub) co_return;
  if (!target.forGood && !target.box) throw MailError(MailError::Kind::Refused, text("target folder not found"));
  if (target.box && target.box->path == box->path) co_return;  // already there: they come back
  co_await c->select(box);
  if (!hub) co_return;
  // g++ 12 mishandles a conditional's temporaries inside a co_await expression.
  MailboxPtr to;
  if (!target.forGood) to = target.box;
  co_await hub->_imapOut(c, g, to);
  if (!hub) co_return;
  done->insert(groupKey(g.first()));
  hub->notify();
}

MailHub::GroupOperation moveOp(QPointer<MailHub> hub, MailHub::TargetRule rule, Done done) {
  return [hub, rule, done](ClientPtr c, MailboxPtr box, QList<MsgPtr> g) {
    return moveStep(hub, rule, done, c, box, g);
  };
}

// Target rules.
QCoro::Task<MailHub::MoveTarget> ensured(QPointer<MailHub> hub, ClientPtr c, AccountPtr a, MailboxFlag flag,
                                         QString name) {
  MailHub::MoveTarget t;
  if (!hub) co_return t;
  t.box = co_await hub->_ensure(c, a, flag, name);
  co_return t;
}

QCoro::Task<MailHub::MoveTarget> trashTarget(QPointer<MailHub> hub, ClientPtr c, AccountPtr a, MailboxPtr box,
                                             QString name) {
  if (box && box->flags.has(MailboxFlag::Trash)) co_return MailHub::MoveTarget{nullptr, true};
  MailHub::MoveTarget t = co_await ensured(hub, c, a, MailboxFlag::Trash, name);
  co_return t;
}

QCoro::Task<MailHub::MoveTarget> fixedTarget(MailboxPtr target) { co_return MailHub::MoveTarget{target, false}; }

QCoro::Task<MailHub::MoveTarget> inboxTarget(QPointer<MailHub> hub, AccountPtr a) {
  MailHub::MoveTarget t;
  if (hub) t.box = hub->special(a, MailboxFlag::Inbox);
  co_return t;
}

MailHub::TargetRule ensureRule(QPointer<MailHub> hub, MailboxFlag flag, QString name) {
  return [hub, flag, name](ClientPtr c, AccountPtr a, MailboxPtr) { return ensured(hub, c, a, flag, name); };
}

MailHub::TargetRule trashRule(QPointer<MailHub> hub, QString name) {
  return [hub, name](ClientPtr c, AccountPtr a, MailboxPtr box) { return trashTarget(hub, c, a, box, name); };
}

MailHub::TargetRule fixedRule(MailboxPtr target) {
  return [target](ClientPtr, AccountPtr, MailboxPtr) { return fixedTarget(target); };
}

MailHub::TargetRule inboxRule(QPointer<MailHub> hub) {
  return [hub](ClientPtr, AccountPtr a, MailboxPtr) { return inboxTarget(hub, a); };
}

QCoro::Task<void> stopWatchQuietly(ClientPtr client) {
  try {
    co_await client->stopWatch();
  } catch (...) {
  }
}

std::optional<QString> senderKey(const Msg &m) {
  const auto s = m.sender();
  if (!s) return std::nullopt;
  return s->address.toLower();
}

}  // namespace

// ---- helpers ----

QList<MessageMeta> MailHub::_seq(const QList<MsgPtr> &group) {
  QList<MessageMeta> out;
  for (const MsgPtr &m : group)
    if (m && m->mime) out.append(m->mime->meta());
  return out;
}

bool MailHub::_belongsToView(const Msg &m) const {
  if (!m.account || !m.box) return false;
  if (view_.account && *view_.account != m.account->id) return false;
  const MailboxPtr shown = boxFor(m.account, view_);
  if (!shown || shown->path != m.box->path) return false;
  return keptByFilters(m, view_);
}

// ---- local hiding ----

void MailHub::_removeLocal(const QList<MsgPtr> &list) {
  QSet<QString> keys;
  for (const MsgPtr &m : list)
    if (m) keys.insert(m->key());
  hidden_.unite(keys);
  QList<MsgPtr> kept;
  kept.reserve(msgs_.size());
  for (const MsgPtr &m : std::as_const(msgs_))
    if (!keys.contains(m->key())) kept.append(m);
  msgs_ = kept;
  notify();
}

void MailHub::hideLocal(const QList<MsgPtr> &list) { _removeLocal(list); }

void MailHub::restoreLocal(const QList<MsgPtr> &list) {
  for (const MsgPtr &m : list)
    if (m) hidden_.remove(m->key());
  QSet<QString> listed;
  for (const MsgPtr &m : std::as_const(msgs_)) listed.insert(m->key());
  QList<MsgPtr> next = msgs_;
  for (const MsgPtr &m : list) {
    if (!m) continue;
    const QString key = m->key();
    // An Undo after a view change must not put another folder's mail into this list.
    if (listed.contains(key) || !_belongsToView(*m)) continue;
    listed.insert(key);
    next.append(m);
  }
  std::stable_sort(next.begin(), next.end(), [](const MsgPtr &a, const MsgPtr &b) { return a->date() > b->date(); });
  msgs_ = next;
  notify();
}

// ---- flags ----

QCoro::Task<void> MailHub::markSeen(QList<MsgPtr> list, bool seen) {
  list = _refreshed(list);
  QPointer<MailHub> self(this);
  setFlag(list, text("\\Seen"), seen);
  notify();
  auto done = std::make_shared<QSet<QString>>();
  co_await _grouped(list, tracked(flagOp(true, seen), done));
  if (!self) co_return;
  for (const MsgPtr &m : std::as_const(list))
    if (m && m->account && !done->contains(groupKey(m))) {
      notify();  // the recorded failure shows now
      break;
    }
}

QCoro::Task<void> MailHub::markFlagged(QList<MsgPtr> list, bool flagged) {
  list = _refreshed(list);
  QPointer<MailHub> self(this);
  setFlag(list, text("\\Flagged"), flagged);
  notify();
  auto done = std::make_shared<QSet<QString>>();
  co_await _grouped(list, tracked(flagOp(false, flagged), done));
  if (!self) co_return;
  for (const MsgPtr &m : std::as_const(list))
    if (m && m->account && !done->contains(groupKey(m))) {
      notify();
      break;
    }
}

// ---- moves and deletions ----

QCoro::Task<void> MailHub::_moveOut(QList<MsgPtr> list, TargetRule rule) {
  list = _refreshed(list);
  QPointer<MailHub> self(this);
  QList<MsgPtr> valid;
  for (const MsgPtr &m : std::as_const(list))
    if (m && m->account && m->mime) valid.append(m);
  if (valid.isEmpty()) co_return;
  _removeLocal(valid);
  auto done = std::make_shared<QSet<QString>>();
  co_await _grouped(valid, moveOp(self, rule, done));
  if (!self) co_return;
  QList<MsgPtr> back;
  for (const MsgPtr &m : std::as_const(valid)) {
    hidden_.remove(m->key());
    if (!done->contains(groupKey(m))) back.append(m);
  }
  // A group that failed, could not run or had nothing to do: its messages come back.
  if (!back.isEmpty()) restoreLocal(back);
}

QCoro::Task<void> MailHub::_imapOut(ClientPtr client, QList<MsgPtr> group, MailboxPtr target) {
  QPointer<MailHub> self(this);
  QList<quint32> uids;
  for (const MsgPtr &m : std::as_const(group)) {
    if (!m->mime || !m->mime->meta().uid) throw MailError(MailError::Kind::Protocol, text("message without UID"));
    uids.append(*m->mime->meta().uid);
  }
  co_await stopWatchQuietly(client);
  std::exception_ptr failure;
  try {
    if (target)
      co_await client->moveMessages(uids, target);
    else
      co_await client->deleteMessages(_seq(group));
  } catch (...) {
    failure = std::current_exception();
  }
  // The watch follows what it followed before; the chain selects that mailbox again.
  if (self) client->startWatch(Settings::instance().pollMinutes());
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<MailboxPtr> MailHub::_ensure(ClientPtr client, AccountPtr account, MailboxFlag flag, QString name) {
  QPointer<MailHub> self(this);
  if (const MailboxPtr existing = special(account, flag)) co_return existing;
  const MailboxPtr created = co_await client->createMailbox(name);
  QList<MailboxPtr> list = co_await client->listMailboxes(listingOrder());
  if (!self) co_return MailboxPtr();
  _tagByName(list);
  boxes_.insert(account->id, list);
  if (created) {
    for (const MailboxPtr &m : std::as_const(list))
      if (m->encodedPath == created->encodedPath) co_return m;
  }
  co_return special(account, flag);  // none: the caller fails the group
}

QCoro::Task<void> MailHub::deleteMessages(QList<MsgPtr> list) {
  co_await _moveOut(list, trashRule(this, velun::tr(text("Corbeille"), text("Trash"))));
}

QCoro::Task<void> MailHub::archive(QList<MsgPtr> list) {
  co_await _moveOut(list, ensureRule(this, MailboxFlag::Archive, text("Archives")));
}

QCoro::Task<void> MailHub::junk(QList<MsgPtr> list) {
  co_await _moveOut(list, ensureRule(this, MailboxFlag::Junk, text("Spam")));
}

QCoro::Task<void> MailHub::notJunk(QList<MsgPtr> list) {
  // POP3 mail already lies in the only folder, the inbox: taking it "out" would delete it.
  QList<MsgPtr> moving;
  for (const MsgPtr &m : std::as_const(list))
    if (m && m->account && m->account->protocol == text("imap")) moving.append(m);
  if (moving.isEmpty()) co_return;
  co_await _moveOut(moving, inboxRule(this));
}

QCoro::Task<void> MailHub::moveTo(QList<MsgPtr> list, MailboxPtr target) {
  if (!target) co_return;
  // Moving a message to the folder it lies in does nothing (on POP3 it would delete it).
  QList<MsgPtr> moving;
  for (const MsgPtr &m : std::as_const(list))
    if (m && m->box && m->box->path != target->path) moving.append(m);
  if (moving.isEmpty()) co_return;
  co_await _moveOut(moving, fixedRule(target));
}

// ---- emptying a folder ----

QCoro::Task<void> MailHub::emptyFolder(AccountPtr account, MailboxFlag flag) {
  if (!account) co_return;
  QPointer<MailHub> self(this);
  const QString id = account->id;
  const ClientPtr client = clients_.value(id);
  const MailboxPtr box = special(account, flag);
  if (!client || !box) co_return;
  {
    ChainTurn turn = co_await _chainTurn(id);
    co_await client->select(box);
    co_await client->deleteAll();
  }
  if (!self) co_return;
  const MailboxPtr shown = boxFor(account, view_);
  if (!shown || shown->path != box->path) co_return;
  QList<MsgPtr> kept;
  for (const MsgPtr &m : std::as_const(msgs_))
    if (!m->account || m->account->id != id) kept.append(m);
  msgs_ = kept;
  notify();
}

// ---- a sender's mail ----

QList<MsgPtr> MailHub::fromSameSender(const MsgPtr &m) const {
  QList<MsgPtr> out;
  if (!m) return out;
  const std::optional<QString> s = senderKey(*m);
  for (const MsgPtr &x : msgs_)
    if (senderKey(*x) == s) out.append(x);
  return out;
}

}  // namespace velun
