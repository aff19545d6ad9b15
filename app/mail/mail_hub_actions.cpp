// Message actions: flags, moves and deletions per account and mailbox group, local hiding,
// emptying a folder, and picking a sender's mail.
#include <QDebug>
#include <algorithm>

#include "app/mail/mail_hub.h"
#include "app/settings.h"
#include "platform/mail/net/text.h"

namespace velun {

using platform::mail::MailError;
using platform::mail::MessageMeta;

namespace {

using platform::mail::text;

// Joins the account id and mailbox path with '|', the same key grouped() builds for each group, so
// a message can be matched against the done set. For example, account "a1" in "INBOX" gives
// "a1|INBOX", and a message without a box gives "a1|".
QString groupKey(const MsgPtr &m) { return m->account->id + QLatin1Char('|') + (m->box ? m->box->path : QString()); }

// Special-use flags handed to listMailboxes when the folder list is fetched again after a folder
// is made.
QList<MailboxFlag> listingOrder() {
  return {MailboxFlag::Inbox, MailboxFlag::Drafts, MailboxFlag::Sent, MailboxFlag::Trash, MailboxFlag::Archive,
          MailboxFlag::Junk};
}

using Done = std::shared_ptr<QSet<QString>>;

// Null messages and messages without a MIME part are skipped, so the result can be shorter than
// the group.
QList<MessageMeta> metasOf(const QList<MsgPtr> &group) {
  QList<MessageMeta> out;
  for (const MsgPtr &m : group)
    if (m && m->mime) out.append(m->mime->meta());
  return out;
}

// An already finished task, returned when the hub is gone, so the group does nothing and is never
// marked done.
QCoro::Task<void> nothing() { co_return; }

// The group's key reaches done only when op returns normally. If op throws, the insert is skipped
// and the exception goes on to groupStep. g must not be empty, which holds for the groups
// grouped() builds.
QCoro::Task<void> trackedStep(MailHub::GroupOperation op, Done done, ClientPtr c, MailboxPtr box, QList<MsgPtr> g) {
  co_await op(c, box, g);
  done->insert(groupKey(g.first()));
}

// Built outside any coroutine: g++ 12 copies a coroutine's parameters wrongly into lambda captures.
MailHub::GroupOperation tracked(MailHub::GroupOperation op, Done done) {
  // Every group's wrapper shares the same done set, so the caller sees every group that succeeded
  // once all have ended.
  return [op, done](ClientPtr c, MailboxPtr box, QList<MsgPtr> g) { return trackedStep(op, done, c, box, g); };
}

// The one flag is sent as a one-element list for every message of the group, with on passed
// through unchanged.
QCoro::Task<void> flagStep(ClientPtr c, QList<MsgPtr> g, QString flag, bool on) {
  QStringList flags;
  flags.append(flag);
  co_await c->storeFlags(metasOf(g), flags, on);
}

MailHub::GroupOperation flagOp(QString flag, bool on) {
  // The mailbox argument is ignored: groupStep has already selected the group's box before calling
  // the operation.
  return [flag, on](ClientPtr c, MailboxPtr, QList<MsgPtr> g) { return flagStep(c, g, flag, on); };
}

// Returns false for a null message or one without a MIME part.
bool hasFlag(const MsgPtr &m, const QString &flag) { return m && m->mime && m->mime->meta().flags.contains(flag); }

void setFlag(const QList<MsgPtr> &list, const QString &flag, bool on) {
  for (const MsgPtr &m : list) {
    if (!m || !m->mime) continue;
    // Edits the message's own flag list through a reference, so the row shows the change at once.
    // Adding never duplicates a flag, and removing drops every copy.
    QStringList &flags = m->mime->meta().flags;
    if (on && !flags.contains(flag)) flags.append(flag);
    if (!on) flags.removeAll(flag);
  }
}

// forGood is false, so moveStep moves the group to target instead of deleting it.
QCoro::Task<MailHub::MoveTarget> fixedTarget(MailboxPtr target) { co_return MailHub::MoveTarget{target, false}; }

MailHub::TargetRule fixedRule(MailboxPtr target) {
  // Client, account and source box are ignored: every group gets the same target.
  return [target](ClientPtr, AccountPtr, MailboxPtr) { return fixedTarget(target); };
}

// The operation goes on without a stopped watch: the client ends its idle for every command.
QCoro::Task<void> stopWatchQuietly(ClientPtr client) {
  // Any failure is only logged and swallowed.
  try {
    co_await client->stopWatch();
  } catch (...) {
    qDebug().noquote() << text("VELUN MAIL veille : ") + failureText(std::current_exception());
  }
}

// The address is lower-cased so that case differences still match. A message without a sender
// gives nullopt.
std::optional<QString> senderKey(const Msg &m) {
  const auto s = m.sender();
  if (!s) return std::nullopt;
  return s->address.toLower();
}

}  // namespace

// ---- helpers ----

bool MailHub::belongsToView(const Msg &m) const {
  // A message belongs to the view only if its account matches a view limited to one account, its
  // box path equals the box the view shows for that account, and the view's filters keep it.
  if (!m.account || !m.box) return false;
  if (view_.account && *view_.account != m.account->id) return false;
  const MailboxPtr shown = boxFor(m.account, view_);
  if (!shown || shown->path != m.box->path) return false;
  return keptByFilters(m, view_);
}

// ---- move steps and their targets ----

QCoro::Task<void> MailHub::moveStep(TargetRule rule, Done done, ClientPtr c, MailboxPtr box, QList<MsgPtr> g) {
  // Returns without marking done when the hub is destroyed between awaits, so moveOut (if alive)
  // would bring those messages back.
  QPointer<MailHub> self(this);
  const AccountPtr account = g.first()->account;
  // Any non-"imap" account takes this branch, whatever the target rule would have said.
  if (account->protocol != text("imap")) {
    // POP3 has no folders: taking messages out of the inbox deletes them (by UIDL).
    co_await c->deleteMessages(metasOf(g));
    done->insert(groupKey(g.first()));
    co_return;
  }
  // The rule may talk to the server itself, for example to create and relist a folder in
  // ensureFolder.
  const MoveTarget target = co_await rule(c, account, box);
  if (!self) co_return;
  // A rule that found no folder (the hub was gone, or no special folder exists) fails the whole
  // group through groupStep, which sets the account error.
  if (!target.forGood && !target.box) throw MailError(MailError::Kind::Refused, text("target folder not found"));
  if (target.box && target.box->path == box->path) co_return;  // already there: they come back
  // The source box is selected again before its UIDs are used. selectOn also keeps the inbox's
  // UIDNEXT in step and may announce mail that was missed meanwhile.
  co_await selectOn(account, c, box);
  if (!self) co_return;
  // g++ 12 mishandles a conditional's temporaries inside a co_await expression.
  MailboxPtr to;
  // A null target tells imapOut to delete. For example, trashRule inside Trash gives {nullptr,
  // true}, so `to` stays null.
  if (!target.forGood) to = target.box;
  co_await imapOut(c, g, to);
  if (!self) co_return;
  // Marked done only after the server command succeeded, so moveOut keeps these rows hidden.
  done->insert(groupKey(g.first()));
  notify();
}

MailHub::GroupOperation MailHub::moveOp(TargetRule rule, Done done) {
  QPointer<MailHub> self(this);
  // The hub is held weakly, so a destroyed hub makes each group a no-op instead of a call on a
  // dead object.
  return [self, rule, done](ClientPtr c, MailboxPtr box, QList<MsgPtr> g) {
    return self ? self->moveStep(rule, done, c, box, g) : nothing();
  };
}

namespace {

// Default target, returned when the hub is gone before the rule could run.
QCoro::Task<MailHub::MoveTarget> nowhere() { co_return MailHub::MoveTarget{}; }

// No box and forGood set, so moveStep deletes the messages instead of moving them.
QCoro::Task<MailHub::MoveTarget> alreadyInTrash() { co_return MailHub::MoveTarget{nullptr, true}; }

}  // namespace

QCoro::Task<MailHub::MoveTarget> MailHub::ensuredTarget(ClientPtr c, AccountPtr a, MailboxFlag flag, QString name) {
  MoveTarget t;
  // The box may come back null when no folder could be found or made, and moveStep then refuses
  // the group.
  t.box = co_await ensureFolder(c, a, flag, name);
  co_return t;
}

MailHub::TargetRule MailHub::ensureRule(MailboxFlag flag, QString name) {
  QPointer<MailHub> self(this);
  return [self, flag, name](ClientPtr c, AccountPtr a, MailboxPtr) {
    return self ? self->ensuredTarget(c, a, flag, name) : nowhere();
  };
}

// Inside Trash a deletion is for good; elsewhere it moves to Trash, made when missing.
MailHub::TargetRule MailHub::trashRule(QString name) {
  QPointer<MailHub> self(this);
  return [self, name](ClientPtr c, AccountPtr a, MailboxPtr box) {
    // box is the source mailbox as selected by groupStep.
    if (box && box->flags.has(MailboxFlag::Trash)) return alreadyInTrash();
    return self ? self->ensuredTarget(c, a, MailboxFlag::Trash, name) : nowhere();
  };
}

MailHub::TargetRule MailHub::inboxRule() {
  QPointer<MailHub> self(this);
  return [self](ClientPtr, AccountPtr a, MailboxPtr) {
    // The inbox is found by flag, or else by the name INBOX or as the first folder. It is null if
    // the hub is gone, and moveStep then refuses.
    return fixedTarget(self ? self->special(a, MailboxFlag::Inbox) : nullptr);
  };
}

// ---- local hiding ----

void MailHub::removeLocal(const QList<MsgPtr> &list) {
  // The keys join hidden_, so keptByFilters and decodeCache also skip these messages until they
  // are unhidden. The list is rebuilt without them, and an empty input still notifies.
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

// Hiding is removal by key. The keys stay in hidden_ until restoreLocal or moveOut takes them out.
void MailHub::hideLocal(const QList<MsgPtr> &list) { removeLocal(list); }

void MailHub::restoreLocal(const QList<MsgPtr> &list) {
  for (const MsgPtr &m : list)
    if (m) hidden_.remove(m->key());
  QSet<QString> listed;
  for (const MsgPtr &m : std::as_const(msgs_)) listed.insert(m->key());
  // Messages already listed, or given twice in list, are added only once through the listed set.
  QList<MsgPtr> next = msgs_;
  for (const MsgPtr &m : list) {
    if (!m) continue;
    const QString key = m->key();
    // An Undo after a view change must not put another folder's mail into this list.
    if (listed.contains(key) || !belongsToView(*m)) continue;
    listed.insert(key);
    next.append(m);
  }
  // Newest first. stable_sort keeps rows with equal dates in their previous order, so restored
  // rows with the same date as listed ones come after them.
  std::stable_sort(next.begin(), next.end(), [](const MsgPtr &a, const MsgPtr &b) { return a->date() > b->date(); });
  msgs_ = next;
  notify();
}

// ---- flags ----

QCoro::Task<void> MailHub::markSeen(QList<MsgPtr> list, bool seen) { co_await markFlag(list, text("\\Seen"), seen); }

QCoro::Task<void> MailHub::markFlagged(QList<MsgPtr> list, bool flagged) {
  co_await markFlag(list, text("\\Flagged"), flagged);
}

// flagChanges_ counts overlapping changes per message and flag. onServer keeps the server state
// from before the first one, for example: on then off quickly gives pending 2 and onServer false.
// The first succeeds (onServer true, pending 1); the second fails (pending 0), so the row goes
// back to on.
QCoro::Task<void> MailHub::markFlag(QList<MsgPtr> list, QString flag, bool on) {
  list = refreshed(list);
  QPointer<MailHub> self(this);
  // POP3 cannot store flags: there they stay local, as the server will never hold them.
  QList<MsgPtr> remote;
  for (const MsgPtr &m : std::as_const(list))
    if (m && m->mime && m->account && m->account->protocol == text("imap")) remote.append(m);
  for (const MsgPtr &m : std::as_const(remote)) {
    FlagChange &c = flagChanges_[m->key() + QLatin1Char('|') + flag];
    if (c.pending++ == 0) c.onServer = hasFlag(m, flag);
  }
  // The change is shown for every message, including POP3 ones, which are never rolled back
  // because they are not in remote.
  setFlag(list, flag, on);
  notify();
  auto done = std::make_shared<QSet<QString>>();
  co_await grouped(remote, tracked(flagOp(flag, on), done));
  if (!self) co_return;
  // Once the last change of a message's flag has ended, the row shows what the server holds:
  // a change that did not get there is undone.
  bool undone = false;
  for (const MsgPtr &m : std::as_const(remote)) {
    const auto it = flagChanges_.find(m->key() + QLatin1Char('|') + flag);
    if (it == flagChanges_.end()) continue;
    // Success is known per group only: the message's whole account-and-box group must have been
    // stored.
    if (done->contains(groupKey(m))) it->onServer = on;
    if (--it->pending > 0) continue;
    const bool onServer = it->onServer;
    flagChanges_.erase(it);
    // The row already matches what the server holds, so there is nothing to undo.
    if (hasFlag(m, flag) == onServer) continue;
    setFlag({m}, flag, onServer);
    undone = true;
  }
  if (undone) notify();
}

QCoro::Task<void> MailHub::markAnswered(MsgPtr m) {
  // Nothing is sent unless the message has an account, MIME part and box, and the account already
  // has a client. This method never connects.
  if (!m || !m->account || !m->mime || !m->box) co_return;
  const ClientPtr client = clientOf(m->account);
  if (!client || !m->uidsHoldIn(nullptr)) co_return;
  try {
    // The account's chain turn keeps this store from interleaving with other commands on the same
    // connection, until the try block ends.
    const TurnQueue::Turn turn = co_await chainTurn(m->account->id);
    const MailboxPtr box = co_await client->select(m->box);
    // The UIDs are checked again against the mailbox as the select reports it, falling back to the
    // stored box. They are skipped if the mailbox no longer matches.
    if (!m->uidsHoldIn(box ? box : m->box)) co_return;
    QStringList flags;
    flags.append(text("\\Answered"));
    const QList<MessageMeta> metas = metasOf(QList<MsgPtr>{m});
    co_await client->storeFlags(metas, flags, true);
  } catch (...) {
    // Failures are only logged: the answer itself has already been sent.
    qDebug().noquote() << text("VELUN MAIL réponse : ") + failureText(std::current_exception());
  }
}

// ---- moves and deletions ----

QCoro::Task<void> MailHub::moveOut(QList<MsgPtr> list, TargetRule rule) {
  list = refreshed(list);
  QPointer<MailHub> self(this);
  QList<MsgPtr> valid;
  for (const MsgPtr &m : std::as_const(list))
    if (m && m->account && m->mime) valid.append(m);
  if (valid.isEmpty()) co_return;
  // The rows vanish before any server work, so the list reacts at once.
  removeLocal(valid);
  auto done = std::make_shared<QSet<QString>>();
  co_await grouped(valid, moveOp(rule, done));
  if (!self) co_return;
  QList<MsgPtr> back;
  for (const MsgPtr &m : std::as_const(valid)) {
    // Every key leaves hidden_ whatever the outcome. Moved rows stay off the list because they
    // were removed from msgs_.
    hidden_.remove(m->key());
    // For example, moving from two folders where only "a1|INBOX" succeeded brings back just the
    // rows of the other folder.
    if (!done->contains(groupKey(m))) back.append(m);
  }
  // A group that failed, could not run or had nothing to do: its messages come back.
  if (!back.isEmpty()) restoreLocal(back);
}

QCoro::Task<void> MailHub::imapOut(ClientPtr client, QList<MsgPtr> group, MailboxPtr target) {
  QPointer<MailHub> self(this);
  QList<quint32> uids;
  for (const MsgPtr &m : std::as_const(group)) {
    // A missing UID fails the group before the watch is touched.
    if (!m->mime || !m->mime->meta().uid) throw MailError(MailError::Kind::Protocol, text("message without UID"));
    uids.append(*m->mime->meta().uid);
  }
  // The watch is stopped before the command and restarted below even on failure, so a failed move
  // never leaves the account unwatched.
  co_await stopWatchQuietly(client);
  std::exception_ptr failure;
  try {
    if (target)
      co_await client->moveMessages(uids, target);
    else
      co_await client->deleteMessages(metasOf(group));
  } catch (...) {
    failure = std::current_exception();
  }
  // The watch follows what it followed before; the chain selects that mailbox again.
  if (self) client->startWatch(Settings::instance().pollMinutes());
  // The command's failure still reaches groupStep after the watch has restarted.
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<MailboxPtr> MailHub::ensureFolder(ClientPtr client, AccountPtr account, MailboxFlag flag, QString name) {
  QPointer<MailHub> self(this);
  // An existing special folder is used without any server call.
  if (const MailboxPtr existing = special(account, flag)) co_return existing;
  const MailboxPtr created = co_await client->createMailbox(name);
  // The folder list is fetched again so the new folder gets its flags, by server flags or by
  // tagByName.
  QList<MailboxPtr> list = co_await client->listMailboxes(listingOrder());
  if (!self) co_return MailboxPtr();
  tagByName(list);
  // Stored on the account so later special() lookups find the new folder. If the account was
  // disconnected meanwhile, nothing is stored.
  if (const auto it = accounts_.find(account->id); it != accounts_.end()) it->boxes = list;
  if (created) {
    // The created folder is matched by encoded path in the fresh list, so the returned pointer is
    // the one kept on the account.
    for (const MailboxPtr &m : std::as_const(list))
      if (m->encodedPath == created->encodedPath) co_return m;
  }
  co_return special(account, flag);  // none: the caller fails the group
}

QCoro::Task<void> MailHub::deleteMessages(QList<MsgPtr> list) {
  // The name is used only when no Trash folder exists and one must be made.
  co_await moveOut(list, trashRule(velun::tr(text("Corbeille"), text("Trash"))));
}

QCoro::Task<void> MailHub::archive(QList<MsgPtr> list) {
  co_await moveOut(list, ensureRule(MailboxFlag::Archive, text("Archives")));
}

QCoro::Task<void> MailHub::junk(QList<MsgPtr> list) {
  co_await moveOut(list, ensureRule(MailboxFlag::Junk, text("Spam")));
}

QCoro::Task<void> MailHub::notJunk(QList<MsgPtr> list) {
  // POP3 mail already lies in the only folder, the inbox: taking it "out" would delete it.
  QList<MsgPtr> moving;
  for (const MsgPtr &m : std::as_const(list))
    if (m && m->account && m->account->protocol == text("imap")) moving.append(m);
  if (moving.isEmpty()) co_return;
  co_await moveOut(moving, inboxRule());
}

QCoro::Task<void> MailHub::moveTo(QList<MsgPtr> list, MailboxPtr target) {
  if (!target) co_return;
  // Moving a message to the folder it lies in does nothing (on POP3 it would delete it).
  QList<MsgPtr> moving;
  for (const MsgPtr &m : std::as_const(list))
    if (m && m->box && m->box->path != target->path) moving.append(m);
  if (moving.isEmpty()) co_return;
  co_await moveOut(moving, fixedRule(target));
}

// ---- emptying a folder ----

QCoro::Task<void> MailHub::emptyFolder(AccountPtr account, MailboxFlag flag) {
  // No account, no client or no such special folder means nothing is done, silently.
  if (!account) co_return;
  QPointer<MailHub> self(this);
  const QString id = account->id;
  ClientPtr client = clientOf(account);
  const MailboxPtr box = special(account, flag);
  if (!client || !box) co_return;
  if (!client->isConnected()) {
    // The connection was lost: connect again, or say why not.
    client = co_await connect(account);
    if (!self) co_return;
    const AccountRecord *r = record(id);
    // The account's own error text is used when there is one.
    if (!client) throw MailError(MailError::Kind::Socket, r ? r->error : text("disconnected meanwhile"));
  }
  {
    // The turn is held only for the select and deleteAll. It is released at the block's end,
    // before the list is touched.
    const TurnQueue::Turn turn = co_await chainTurn(id);
    co_await selectOn(account, client, box);
    co_await client->deleteAll();
  }
  if (!self) co_return;
  const MailboxPtr shown = boxFor(account, view_);
  // The list is changed only when the current view shows the emptied box for this account. Its
  // rows of this account are then exactly that box's mail, so all of them go.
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
  // Only the current list is searched. Messages without a sender match each other, since nullopt
  // equals nullopt.
  for (const MsgPtr &x : msgs_)
    if (senderKey(*x) == s) out.append(x);
  return out;
}

}  // namespace velun
