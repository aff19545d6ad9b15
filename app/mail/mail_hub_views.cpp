// Views: open, refresh, paging with the server's sort or the component's pages.
#include <QDebug>
#include <QLocale>
#include <algorithm>
#include <vector>

#include "app/mail/mail_hub.h"
#include "app/settings.h"
#include "platform/mail/net/text.h"

namespace velun {

namespace {

using platform::mail::text;
void debugLine(const QString &line) { qDebug().noquote() << line; }

// The sort is stable, so messages with equal dates keep the order in which the accounts delivered
// them.
void sortNewestFirst(QList<MsgPtr> &list) {
  std::stable_sort(list.begin(), list.end(), [](const MsgPtr &a, const MsgPtr &b) { return a->date() > b->date(); });
}

// Whether two rows of one key show one message: a cached row has no UIDVALIDITY to compare.
bool sameMessage(const Msg &older, const Msg &fresh) {
  // For example, a cached row and a fresh row with the same key, subject and date count as one
  // message, whatever the fresh row's UIDVALIDITY.
  if (older.cached) return older.subject() == fresh.subject() && older.date() == fresh.date();
  return older.uidValidity == fresh.uidValidity;
}

// The operation goes on without a stopped watch: the client ends its idle for every command.
QCoro::Task<void> stopWatchQuietly(ClientPtr client) {
  try {
    co_await client->stopWatch();
  } catch (...) {
    debugLine(text("VELUN MAIL veille : ") + failureText(std::current_exception()));
  }
}

}  // namespace

// Paging goes on while any one account of the view still has pages; it is false when there are no
// accounts.
bool MailHub::hasMore() const {
  for (const AccountRecord &r : accounts_)
    if (r.more) return true;
  return false;
}

// A cached row is swapped for the live row of the same key, but only when sameMessage agrees; live
// rows, null pointers and rows with no match come back unchanged.
MsgPtr MailHub::refreshed(const MsgPtr &m) const {
  if (!m || !m->cached) return m;
  const QString key = m->key();
  for (const MsgPtr &x : msgs_)
    if (!x->cached && x->key() == key && sameMessage(*m, *x)) return x;
  return m;
}

QList<MsgPtr> MailHub::refreshed(const QList<MsgPtr> &list) const {
  QList<MsgPtr> out;
  out.reserve(list.size());
  for (const MsgPtr &m : list) out.append(refreshed(m));
  return out;
}

// ---- open ----

QCoro::Task<void> MailHub::open(MailView v) {
  QPointer<MailHub> self(this);
  // The view and the paging state are reset before the first await, so a refresh of the previous
  // view sees `view_` changed and leaves this one alone.
  view_ = v;
  msgs_ = {};
  for (AccountRecord &r : accounts_) {
    r.page = 0;
    r.more = false;
  }
  QList<MsgPtr> cached = co_await loadCache(v);
  if (!self) co_return;
  // The cache is shown only if the view is still `v` and nothing has filled `msgs_` during the
  // cache load, so it never overwrites fresher rows.
  if (view_ == v && !cached.isEmpty() && msgs_.isEmpty()) {
    msgs_ = cached;
    notify();
  }
  co_await refresh();
}

// ---- refresh ----

QCoro::Task<void> MailHub::refreshAccount(AccountPtr account, MailView v, std::shared_ptr<QList<MsgPtr>> out,
                                          std::shared_ptr<int> loaded) {
  QPointer<MailHub> self(this);
  const ClientPtr client = co_await connect(account);
  if (!self || !client) co_return;
  // An account with no mailbox for this view returns without counting as loaded.
  const MailboxPtr box = boxFor(account, v);
  if (!box) co_return;
  const QString id = account->id;
  try {
    // `turn` lives until the end of the try block, so it covers both the select and the page
    // fetch.
    const TurnQueue::Turn turn = co_await chainTurn(id);
    if (!self) co_return;
    const MailboxPtr selected = co_await selectOn(account, client, box);
    if (!self) co_return;
    if (const auto it = accounts_.find(id); it != accounts_.end()) {
      it->page = 1;
      // For example, 120 messages with a page size of 50 leave more to load after page 1.
      it->more = selected->messageCount > timing_.pageSize;
    }
    QList<MimeMessagePtr> fetched;
    if (selected->messageCount > 0) fetched = co_await fetchPage(account, client, selected, 1);
    if (!self) co_return;
    for (const MimeMessagePtr &m : std::as_const(fetched)) out->append(std::make_shared<Msg>(account, selected, m));
    // An account that loaded even an empty mailbox counts here; refresh uses the count to tell a
    // total failure apart from an empty result.
    ++*loaded;
    accountWorked(id);
  } catch (...) {
    const QString failure = failureText(std::current_exception());
    // The error is recorded only while the hub exists, but the line is logged either way.
    if (self) self->setError(id, failure);
    debugLine(text("VELUN MAIL chargement ") + account->email + text(" : ") + failure);
  }
}

QCoro::Task<void> MailHub::refresh() {
  QPointer<MailHub> self(this);
  // The view is captured so that a later open() can be detected after the awaits.
  const MailView v = view_;
  loading_ = true;
  notify();

  auto collected = std::make_shared<QList<MsgPtr>>();
  auto loaded = std::make_shared<int>(0);
  std::vector<QCoro::Task<void>> steps;
  // All account tasks are created before any is awaited, so the accounts are loaded side by side
  // and all rows go into the shared `collected` list.
  for (const AccountPtr &a : viewAccounts(v)) steps.push_back(refreshAccount(a, v, collected, loaded));
  for (QCoro::Task<void> &t : steps) co_await t;
  if (!self) co_return;

  if (!(view_ == v)) co_return;  // the newer view's refresh ends `loading`
  // When no account loaded and rows (such as cached ones) are already shown, they are kept rather
  // than replaced by an empty list.
  if (*loaded == 0 && !msgs_.isEmpty()) {
    loading_ = false;
    notify();
    co_return;
  }

  QList<MsgPtr> list;
  QList<MsgPtr> blockedFound;
  for (const MsgPtr &m : std::as_const(*collected)) {
    if (hidden_.contains(m->key())) continue;
    if (m->mime && m->mime->meta().flags.contains(text("\\Deleted"))) continue;
    // Only Inbox rows are checked against the block list; blocked ones go to junkBlockedFound and
    // are left out of the list.
    if (m->box && m->box->flags.has(MailboxFlag::Inbox) && isBlocked(*m)) {
      blockedFound.append(m);
      continue;
    }
    list.append(m);
  }
  if (!blockedFound.isEmpty()) junkBlockedFound(blockedFound);
  // The starred view without a mailbox path gathers rows from every account and keeps those
  // flagged on the message or in a Flagged mailbox.
  if (v.flag == MailboxFlag::Flagged && !v.path) {
    QList<MsgPtr> flagged;
    for (const MsgPtr &m : std::as_const(list))
      if (m->flagged() || (m->box && m->box->flags.has(MailboxFlag::Flagged))) flagged.append(m);
    list = flagged;
  }
  sortNewestFirst(list);

  // Previews and attachments already fetched carry over to the new rows, so fillPreviews finds
  // them filled.
  QHash<QString, MsgPtr> previous;
  for (const MsgPtr &m : std::as_const(msgs_))
    if (m->previewText && !m->previewText->isEmpty()) previous.insert(m->key(), m);
  for (const MsgPtr &m : std::as_const(list)) {
    // The UID may now name another message: a preview is kept only from the same message.
    if (const MsgPtr p = previous.value(m->key()); p && sameMessage(*p, *m)) {
      m->previewText = p->previewText;
      m->attachments = p->attachments;
    }
  }

  msgs_ = list;
  loading_ = false;
  notify();
  startCacheWrite(v, list);
  fillPreviews(list);  // runs on its own
}

// ---- load more ----

QCoro::Task<void> MailHub::loadMore() {
  // A second call while any load runs returns at once, so two loads never page the same account
  // together.
  if (loading_ || !hasMore()) co_return;
  QPointer<MailHub> self(this);
  loading_ = true;
  notify();
  const MailView v = view_;
  QList<MsgPtr> collected;
  for (const AccountPtr &account : viewAccounts(v)) {
    if (!self) co_return;
    const QString id = account->id;
    const AccountRecord *r = record(id);
    // Paging reuses the client left by refresh; an account without a client or with no more pages
    // is skipped.
    if (!r || !r->more || !r->client) continue;
    const ClientPtr client = r->client;
    const MailboxPtr box = boxFor(account, v);
    if (!box) continue;
    // For example, page 3 with 160 messages and a page size of 50: 150 < 160, so more stays true.
    const int page = std::max(r->page, 1) + 1;
    try {
      const TurnQueue::Turn turn = co_await chainTurn(id);
      if (!self) co_return;
      const MailboxPtr selected = co_await selectOn(account, client, box);
      if (!self) co_return;
      if (const auto it = accounts_.find(id); it != accounts_.end()) {
        it->page = page;
        it->more = qint64(page) * timing_.pageSize < selected->messageCount;
      }
      const QList<MimeMessagePtr> fetched = co_await fetchPage(account, client, selected, page);
      if (!self) co_return;
      for (const MimeMessagePtr &m : fetched) collected.append(std::make_shared<Msg>(account, selected, m));
      accountWorked(id);
    } catch (...) {
      // A failed page stops paging for that account only; no error is recorded for it.
      if (self)
        if (const auto it = self->accounts_.find(id); it != self->accounts_.end()) it->more = false;
    }
  }
  if (!self) co_return;
  if (!(view_ == v)) co_return;

  QSet<QString> listed;
  for (const MsgPtr &m : std::as_const(msgs_)) listed.insert(m->key());
  QList<MsgPtr> next = msgs_;
  QList<MsgPtr> added;
  for (const MsgPtr &m : std::as_const(collected)) {
    const QString key = m->key();
    // Later pages keep the view's filters, whoever asked for them: the starred view stays starred.
    if (listed.contains(key) || !keptByFilters(*m, v)) continue;
    listed.insert(key);
    next.append(m);
    added.append(m);
  }
  sortNewestFirst(next);
  msgs_ = next;
  loading_ = false;
  notify();
  fillPreviews(added);  // runs on its own
}

// ---- one page ----


QCoro::Task<QList<MimeMessagePtr>> MailHub::fetchPage(AccountPtr account, ClientPtr client, MailboxPtr box, int page) {
  QPointer<MailHub> self(this);
  const QString id = account->id;
  const int size = timing_.pageSize;
  // Server-side sorting needs IMAP with SORT; otherwise the client's own pages are used, in the
  // server's order.
  const bool sorted = account->protocol == text("imap") && client->hasCapability(text("SORT"));
  if (!sorted) {
    QList<MimeMessagePtr> list = co_await client->fetchPage(page, size);
    co_return list;
  }

  const AccountRecord *r = record(id);
  if (!r) co_return QList<MimeMessagePtr>();  // disconnected meanwhile
  // Page 1 always sorts again; a later page sorts when no list is held or when the held list is
  // only the date window.
  const bool mustSort = page == 1 || !r->sortedUids || (page > 1 && !r->sortedFull);
  if (mustSort) {
    // The watch is stopped before sorting and started again at 374, even after a failure, and only
    // then is the failure rethrown.
    co_await stopWatchQuietly(client);
    if (!self) co_return QList<MimeMessagePtr>();
    std::exception_ptr failure;
    try {
      QList<quint32> uids;
      bool full = false;
      if (page == 1) {
        // For example, with a page size of 50 and 30 messages in the window, a full sort runs
        // instead, and `full` marks the list as complete.
        const QDate since = timing_.now().addSecs(-timing_.sortWindowSeconds).date();
        uids = co_await client->sortByDateDescending(since);
        if (uids.size() < size) {
          uids = co_await client->sortByDateDescending(std::nullopt);
          full = true;
        }
      } else {
        uids = co_await client->sortByDateDescending(std::nullopt);
        full = true;
      }
      if (self) {
        if (const auto it = accounts_.find(id); it != accounts_.end()) {
          it->sortedUids = uids;
          it->sortedFull = full;
        }
        debugLine(text("VELUN MAIL tri ") + account->email + text(" ") + box->path + text(" : ") +
                  QString::number(uids.size()) + text(" / ") + QString::number(box->messageCount));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return QList<MimeMessagePtr>();
    startWatch(client);
    if (failure) std::rethrow_exception(failure);
  }

  const auto it = accounts_.find(id);
  if (it == accounts_.end()) co_return QList<MimeMessagePtr>();
  const QList<quint32> list = it->sortedUids.value_or(QList<quint32>());
  // For example, page 2 with a page size of 50 over 120 sorted UIDs takes indexes 50 to 99; page 3
  // takes 100 to 119.
  const qsizetype start = qsizetype(page - 1) * size;
  const qsizetype end = std::min<qsizetype>(qsizetype(page) * size, list.size());
  // A window of exactly one page is kept as the sorted list; the next page then sorts all
  // messages, so older mail stays reachable whenever the mailbox holds more.
  const bool windowFull = !it->sortedFull && list.size() == size && box->messageCount > size;
  it->more = end < list.size() || windowFull;
  // A page past the end of the sorted list returns empty without stopping the watch.
  if (start >= end) co_return QList<MimeMessagePtr>();

  co_await stopWatchQuietly(client);
  if (!self) co_return QList<MimeMessagePtr>();
  QList<MimeMessagePtr> fetched;
  std::exception_ptr failure;
  try {
    fetched = co_await client->fetchByUids(list.mid(start, end - start));
    if (self && !fetched.isEmpty()) {
      const MimeMessagePtr &first = fetched.first();
      const auto date = first->date();
      // The logged range is the first and last UID of the whole sorted list, not of this page.
      debugLine(text("VELUN MAIL page ") + QString::number(page) + text(" : UID ") + QString::number(list.first()) +
                QChar(0x2026) + QString::number(list.last()) + text(", 1er ") +
                (first->meta().uid ? QString::number(*first->meta().uid) : text("null")) + text(" ") +
                (date ? date->toString(Qt::ISODateWithMs) : text("null")));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return QList<MimeMessagePtr>();
  startWatch(client);
  if (failure) std::rethrow_exception(failure);
  co_return fetched;
}

}  // namespace velun
