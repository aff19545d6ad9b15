// The preview pass: fills the listed IMAP messages over a second connection per account.
#include <QDebug>

#include "app/mail/mail_hub.h"
#include "platform/mail/net/signal_wait.h"
#include "platform/mail/net/text.h"

namespace velun {

namespace {

constexpr int kChunk = 10;
constexpr qint64 kPreviewLimit = 61440;  // messages strictly smaller are fetched whole

using platform::mail::text;

QCoro::Task<void> closePreview(ClientPtr client) {
  if (!client) co_return;
  co_await client->disconnectFromServer();  // never throws
}

// Whether a readable text comes out of a fetched message (the same order the preview reads).
bool decodesText(const MimeMessagePtr &m) {
  try {
    if (m->textPlain()) return true;
    if (m->bodyAsPlain()) return true;
    if (m->textHtml()) return true;
    if (m->bodyAsHtml()) return true;
  } catch (...) {
    // A message whose text cannot be decoded has none: it is not counted as loaded.
  }
  return false;
}

// Puts what one chunk brought into the listed messages.
void applyChunk(const QList<MsgPtr> &chunk, const QList<MimeMessagePtr> &fetched) {
  for (const MimeMessagePtr &f : fetched) {
    if (!f || !f->meta().uid) continue;
    MsgPtr listed;
    for (const MsgPtr &m : chunk)
      if (m->mime && m->mime->meta().uid == f->meta().uid) listed = m;
    if (!listed || listed->full) continue;  // loaded by the reader meanwhile
    listed->previewText.reset();
    if (!f->hasBody()) {
      // Too large to fetch: the listed record stays, with its body structure and so its
      // attachment mark; the preview becomes empty.
      continue;
    }
    f->meta().flags = listed->mime->meta().flags;  // local flag changes win
    listed->mime = f;
    listed->attachments.reset();
    listed->full = decodesText(f);
  }
}

}  // namespace

void MailHub::dropPreviewClient(const QString &accountId) {
  if (const std::shared_ptr<ConnectFlight> running = previewFlights_.take(accountId)) running->dropped = true;
  const auto it = accounts_.find(accountId);
  if (it == accounts_.end()) return;
  if (const ClientPtr c = std::exchange(it->previewClient, nullptr)) closePreview(c);
}

QCoro::Task<ClientPtr> MailHub::previewClient(AccountPtr account) {
  if (!account) co_return ClientPtr();
  QPointer<MailHub> self(this);
  const QString id = account->id;
  if (const AccountRecord *r = record(id); r && r->previewClient && r->previewClient->isConnected())
    co_return r->previewClient;
  // One preview connection per account: a later caller waits for the one being made.
  if (std::shared_ptr<ConnectFlight> running = previewFlights_.value(id)) {
    if (!running->done) co_await platform::mail::signalWait(running.get(), &ConnectFlight::finished);
    co_return running->result;
  }
  auto flight = std::make_shared<ConnectFlight>();
  previewFlights_.insert(id, flight);

  ClientPtr client;
  try {
    platform::mail::ClientOptions options;
    options.sendId = false;
    options.downloadLimit = kPreviewLimit;
    options.connectTimeout = timing_.connectTimeout;
    options.writeTimeout = timing_.writeTimeout;
    client = makeClient(*account, options);
    co_await client->connectToServer();
  } catch (...) {
    if (client) closePreview(client);
    client = nullptr;
  }
  if (!self) {
    if (client) closePreview(client);
    co_return ClientPtr();
  }
  const auto it = accounts_.find(id);
  if (client && (flight->dropped || it == accounts_.end())) {
    // The account was disconnected while this connection was made.
    closePreview(client);
    client = nullptr;
  }
  if (client) {
    if (it->previewClient && it->previewClient != client) closePreview(it->previewClient);
    it->previewClient = client;
  }
  flight->result = client;
  flight->done = true;
  if (previewFlights_.value(id) == flight) previewFlights_.remove(id);
  Q_EMIT flight->finished();
  co_return client;
}

QCoro::Task<void> MailHub::fillPreviews(QList<MsgPtr> list) {
  QPointer<MailHub> self(this);
  const int generation = ++previewGeneration_;
  const MailView own = view_;

  QStringList order;
  QHash<QString, QList<MsgPtr>> groups;
  for (const MsgPtr &m : std::as_const(list)) {
    if (!m || m->full || !m->account || !m->box || !m->mime) continue;
    if (m->account->protocol != text("imap") || !m->mime->meta().uid) continue;
    const QString g = m->account->id + QLatin1Char('|') + m->box->path;
    if (!groups.contains(g)) order.append(g);
    groups[g].append(m);
  }

  for (const QString &g : std::as_const(order)) {
    const QList<MsgPtr> group = groups.value(g);
    const MsgPtr first = group.first();
    ClientPtr client;
    try {
      client = co_await previewClient(first->account);
    } catch (...) {
      client = nullptr;
    }
    if (!self) co_return;
    if (previewGeneration_ != generation) co_return;
    if (!client) continue;
    try {
      co_await client->select(first->box);
      if (!self) co_return;
      for (qsizetype at = 0; at < group.size(); at += kChunk) {
        if (previewGeneration_ != generation) co_return;  // a newer pass took over
        const QList<MsgPtr> chunk = group.mid(at, kChunk);
        QList<quint32> uids;
        for (const MsgPtr &m : chunk) uids.append(*m->mime->meta().uid);
        const QList<MimeMessagePtr> fetched = co_await client->fetchWholeIfSmall(uids);
        if (!self) co_return;
        applyChunk(chunk, fetched);
        notify();
      }
    } catch (...) {
      // The rest of this mailbox stays as listed.
      if (!self) co_return;
      // A connection that broke while in use says so in the account's state, as the main one does.
      const AccountRecord *r = record(first->account->id);
      if (r && r->previewClient == client && !client->isConnected())
        otherConnectionLost(first->account->id, failureText(std::current_exception()));
    }
  }
  if (!self || previewGeneration_ != generation) co_return;
  // Only the pass's own view gets its list written: after a view change `msgs` is another list.
  if (view_ == own) startCacheWrite(view_, msgs_);
}

}  // namespace velun
