/*
 * Serves MailClient calls from a FakeServer that is shared by every client made from it, so a test
 * sets mailboxes, messages, errors and capabilities there and reads back a log of requests.
 * Connect, select and flag stores wait on the server's gates until a test opens them, and the
 * server's error fields turn the matching calls into MailError throws. Messages go out through
 * toMime, whose sequence number is the message's one-based position in its mailbox list. Copy,
 * delete, expunge, append and search do nothing, while mailbox creation and whole-message and part
 * fetches always throw.
 */
#include "tests/unit/hub/fake_client.h"

#include <QCoro/QCoroSignal>
#include <algorithm>

#include "platform/mail/imap/imap_mailbox.h"
#include "platform/mail/imap/modified_utf7.h"

namespace hubtest {

namespace {
// Returns at once when the gate is open, else suspends until it opens; the shared_ptr keeps the
// gate alive while suspended.
QCoro::Task<void> pass(std::shared_ptr<Gate> gate) {
  if (!gate->isOpen) co_await qCoro(gate.get(), &Gate::opened);
}
QString s(const char *t) { return QString::fromUtf8(t); }
}  // namespace

// Appends n messages with uids 1 to n, each a day older than the next, so message n carries
// newest: n = 3 gives newest-2, newest-1, newest. Calling it again on a path appends duplicate
// uids.
void FakeServer::fill(const QString &path, int n, const QDateTime &newest) {
  QList<FakeMail> &list = mail[path];
  for (int i = 1; i <= n; ++i)
    list.append({quint32(i), newest.addDays(i - n), QStringLiteral("m%1").arg(i),
                 {QStringLiteral("Sender %1").arg(i), QStringLiteral("s%1@example.org").arg(i)}, {}});
}

FakeClient::FakeClient(std::shared_ptr<FakeServer> server, MailAccount account, ClientOptions options)
    : MailClient(std::move(account), std::move(options)), server_(std::move(server)) {
  ++server_->clientsMade;
}

// A zero uid leaves meta.uid unset and an empty address leaves the sender out; the size is always
// 1000.
MimeMessagePtr FakeClient::toMime(const FakeMail &m, int sequence) {
  MessageMeta meta;
  meta.sequence = sequence;
  if (m.uid) meta.uid = m.uid;
  meta.flags = m.flags;
  meta.size = 1000;
  meta.internalDate = m.date;
  std::optional<MailAddress> from;
  if (!m.from.address.isEmpty()) from = m.from;
  return MimeMessage::fromFields(meta, from, m.subject, m.date);
}

QCoro::Task<void> FakeClient::connectToServer() {
  // Logged before the gate, so a held connect already shows in the log; connected_ is set only
  // when no error is configured.
  server_->log << s("connect");
  co_await pass(server_->connectGate);
  if (!server_->connectError.isEmpty()) throw MailError(MailError::Kind::Auth, server_->connectError);
  connected_ = true;
}

QCoro::Task<void> FakeClient::disconnectFromServer() {
  connected_ = false;
  watching_ = false;
  co_return;
}

bool FakeClient::hasCapability(const QString &name) const {
  // SORT follows the server setting, MOVE and UIDPLUS are always reported and any other name is
  // not, all compared without case.
  if (name.compare(s("SORT"), Qt::CaseInsensitive) == 0) return server_->sort;
  return name.compare(s("MOVE"), Qt::CaseInsensitive) == 0 || name.compare(s("UIDPLUS"), Qt::CaseInsensitive) == 0;
}

QCoro::Task<QList<MailboxPtr>> FakeClient::listMailboxes(QList<MailboxFlag> order) {
  QList<MailboxPtr> list;
  for (const FakeBox &b : server_->boxes) {
    const QByteArray encoded = encodeModifiedUtf7(b.path);
    // The name is the part after the last '/' of the encoded path; with no '/' lastIndexOf gives
    // -1 and the whole path is kept.
    const QByteArray name = encoded.mid(encoded.lastIndexOf('/') + 1);
    MailboxPtr m = makeMailbox(name, encoded, QLatin1Char('/'), {});
    for (MailboxFlag f : b.flags) m->flags.add(f);
    m->messageCount = int(server_->mail.value(b.path).size());
    list.append(m);
  }
  mailboxes_ = orderMailboxes(list, order);
  co_return mailboxes_;
}

QCoro::Task<MailboxPtr> FakeClient::createMailbox(QString) {
  throw MailError(MailError::Kind::Unsupported, s("no create"));
  // The co_return makes this a coroutine, so the throw reaches the caller through the task when it
  // is awaited.
  co_return MailboxPtr();
}

QCoro::Task<MailboxPtr> FakeClient::select(MailboxPtr mailbox) {
  server_->log << s("select ") + mailbox->path;
  co_await pass(server_->selectGate);
  // A configured select error for the path wins over a closed connection, because it is checked
  // first.
  if (server_->selectError.contains(mailbox->path))
    throw MailError(MailError::Kind::Refused, server_->selectError.value(mailbox->path));
  if (!connected_) throw MailError::connectionClosed();
  mailbox->messageCount = int(server_->mail.value(mailbox->path).size());
  selected_ = mailbox;
  co_return mailbox;
}

QList<FakeMail> FakeClient::selectedMail() const {
  return selected_ ? server_->mail.value(selected_->path) : QList<FakeMail>();
}

QCoro::Task<QList<MimeMessagePtr>> FakeClient::fetchPage(int page, int pageSize) {
  server_->log << s("page ") + QString::number(page);
  if (!server_->fetchError.isEmpty()) throw MailError(MailError::Kind::Refused, server_->fetchError);
  const QList<FakeMail> all = selectedMail();
  const int count = int(all.size());
  // Page 1 holds the newest, highest sequences: with 25 messages and page size 10, page 1 covers
  // 16 to 25 and page 3 covers 1 to 5; a page past the end has hi below lo and comes back empty.
  const int hi = count - pageSize * (page - 1), lo = std::max(1, count - pageSize * page + 1);
  QList<MimeMessagePtr> out;
  for (int seq = lo; seq <= hi; ++seq) out.append(toMime(all.at(seq - 1), seq));
  co_return out;
}

QCoro::Task<QList<MimeMessagePtr>> FakeClient::fetchByUids(QList<quint32> uids) {
  server_->log << s("fetch ") + QString::number(uids.size());
  if (!server_->fetchError.isEmpty()) throw MailError(MailError::Kind::Refused, server_->fetchError);
  const QList<FakeMail> all = selectedMail();
  QList<MimeMessagePtr> out;
  // Results follow the order of uids; unknown uids are skipped.
  for (quint32 u : uids)
    for (int i = 0; i < all.size(); ++i)
      if (all.at(i).uid == u) out.append(toMime(all.at(i), i + 1));
  co_return out;
}

QCoro::Task<QList<MimeMessagePtr>> FakeClient::fetchWholeIfSmall(QList<quint32> uids) {
  QList<MimeMessagePtr> out = co_await fetchByUids(uids);
  co_return out;
}

QCoro::Task<MimeMessagePtr> FakeClient::fetchWhole(MessageMeta) {
  throw MailError(MailError::Kind::Unsupported, s("no whole"));
  co_return MimeMessagePtr();
}

QCoro::Task<FetchedPart> FakeClient::fetchPart(MessageMeta, QString) {
  throw MailError(MailError::Kind::Unsupported, s("no part"));
  co_return FetchedPart{};
}

QCoro::Task<QList<quint32>> FakeClient::sortByDateDescending(std::optional<QDate> since) {
  server_->log << (since ? s("sort since ") + since->toString(Qt::ISODate) : s("sort all"));
  QList<FakeMail> all = selectedMail();
  // stable_sort keeps equal dates in server order; since is inclusive and compares calendar dates
  // only.
  std::stable_sort(all.begin(), all.end(), [](const FakeMail &a, const FakeMail &b) { return a.date > b.date; });
  QList<quint32> out;
  for (const FakeMail &m : all)
    if (!since || m.date.date() >= *since) out.append(m.uid);
  co_return out;
}

QCoro::Task<QList<MimeMessagePtr>> FakeClient::search(QString, SearchKind, int) { co_return {}; }

QCoro::Task<void> FakeClient::storeFlags(QList<MessageMeta> messages, QStringList flags, bool add) {
  server_->log << s("store ") + flags.join(QLatin1Char(' ')) + (add ? s(" +") : s(" -")) + QString::number(messages.size());
  // Stores wait on the select gate and fail on fetchError, so one setting holds or fails selects,
  // fetches and stores alike.
  co_await pass(server_->selectGate);
  if (!server_->fetchError.isEmpty()) throw MailError(MailError::Kind::Refused, server_->fetchError);
}

QCoro::Task<void> FakeClient::moveMessages(QList<quint32> uids, MailboxPtr target) {
  server_->log << s("move ") + QString::number(uids.size()) + s(" to ") + target->path;
  co_return;
}
QCoro::Task<void> FakeClient::copyMessages(QList<quint32>, MailboxPtr) { co_return; }
QCoro::Task<void> FakeClient::deleteMessages(QList<MessageMeta>) { co_return; }
QCoro::Task<void> FakeClient::expunge(QList<quint32>) { co_return; }
QCoro::Task<void> FakeClient::deleteAll() { co_return; }
QCoro::Task<void> FakeClient::append(MailboxPtr, QByteArray, QStringList) { co_return; }

// watchStarts counts every start, so a test can tell how many times watching began.
void FakeClient::startWatch(int) {
  watching_ = true;
  ++server_->watchStarts;
  server_->log << s("watch");
}

QCoro::Task<void> FakeClient::stopWatch() {
  watching_ = false;
  server_->log << s("stop");
  co_return;
}

// Needs a selected mailbox; the emitted message's sequence is the new count, the position it was
// appended at.
void FakeClient::announce(const FakeMail &m) {
  server_->mail[selected_->path].append(m);
  Q_EMIT newMessage(toMime(m, int(server_->mail[selected_->path].size())));
}

}  // namespace hubtest
