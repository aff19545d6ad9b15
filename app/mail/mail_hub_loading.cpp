// Loading a whole message or one part for the reader, and the server search. All of it runs on
// the account's chain, so nothing here changes the selected mailbox under another operation.
#include <QDebug>
#include <algorithm>
#include <vector>

#include "app/mail/mail_hub.h"
#include "platform/mail/net/text.h"

namespace velun {

using platform::mail::FetchedPart;
using platform::mail::MailError;
using platform::mail::MimePart;

namespace {

constexpr int kSearchPage = 60;

using platform::mail::text;

// A MIME parameter, quoted, or RFC 2231 encoded when it is not plain printable ASCII.
QByteArray parameter(const QString &name, const QString &value) {
  bool plain = true;
  for (QChar c : value)
    if (c.unicode() < 0x20 || c.unicode() > 0x7e || c == QLatin1Char('"') || c == QLatin1Char('\\')) plain = false;
  const QByteArray n = name.toLatin1();
  if (plain) return "; " + n + "=\"" + value.toLatin1() + '"';
  return "; " + n + "*=utf-8''" + value.toUtf8().toPercentEncoding();
}

bool token(const QString &s) {
  if (s.isEmpty()) return false;
  for (QChar c : s)
    if (!(c.isLetterOrNumber() || QStringLiteral("!#$&-^_.+").contains(c)) || c.unicode() > 0x7e) return false;
  return true;
}

// The header block of a part as its body structure describes it (for a server that sent no
// ".MIME" section).
QByteArray headerFromStructure(const platform::mail::BodyPart &node) {
  QByteArray h;
  const QString type = token(node.type) ? node.type : text("application");
  const QString subtype = token(node.subtype) ? node.subtype : text("octet-stream");
  h += "Content-Type: " + type.toLatin1() + '/' + subtype.toLatin1();
  for (const auto &[name, value] : node.params)
    if (token(name)) h += parameter(name, value);
  h += "\r\n";
  if (token(node.encoding)) h += "Content-Transfer-Encoding: " + node.encoding.toLatin1() + "\r\n";
  if (token(node.disposition)) {
    h += "Content-Disposition: " + node.disposition.toLatin1();
    for (const auto &[name, value] : node.dispositionParams)
      if (token(name)) h += parameter(name, value);
    h += "\r\n";
  }
  if (!node.id.isEmpty() && !node.id.contains(QLatin1Char('\r')) && !node.id.contains(QLatin1Char('\n')))
    h += "Content-ID: " + node.id.toUtf8() + "\r\n";
  return h + "\r\n";
}

void sortNewestFirst(QList<MsgPtr> &list) {
  std::stable_sort(list.begin(), list.end(), [](const MsgPtr &a, const MsgPtr &b) { return a->date() > b->date(); });
}

}  // namespace

QCoro::Task<MsgPtr> MailHub::loadFull(MsgPtr m) {
  m = refreshed(m);  // a cached row's refreshed twin is the one loaded, and given back
  if (!m || m->full || !m->account || !m->box || !m->mime) co_return m;
  QPointer<MailHub> self(this);
  const QString id = m->account->id;
  const ClientPtr client = clientOf(m->account);
  if (!client || !m->uidsHoldIn(nullptr)) co_return m;  // a cached row waits for the refresh
  try {
    const TurnQueue::Turn turn = co_await chainTurn(id);
    const MailboxPtr selected = co_await selectOn(m->account, client, m->box);
    if (!m->uidsHoldIn(selected))
      throw MailError(MailError::Kind::Refused, text("UIDVALIDITY changed since the listing"));
    const MimeMessagePtr whole = co_await client->fetchWhole(m->mime->meta());
    // No message back (expunged meanwhile): the Msg stays as it was.
    if (!whole) throw MailError(MailError::Kind::Refused, text("message not found"));
    m->mime = whole;
    m->full = true;
  } catch (...) {
    qDebug().noquote() << text("VELUN MAIL lecture : ") + failureText(std::current_exception());
  }
  co_return m;
}

QCoro::Task<std::optional<MimePart>> MailHub::loadPart(MsgPtr m, QString fetchId) {
  m = refreshed(m);
  if (!m || !m->account || !m->box || !m->mime) co_return std::nullopt;
  const QString id = m->account->id;
  const ClientPtr client = clientOf(m->account);
  if (!client) co_return std::nullopt;
  if (m->account->protocol != text("imap"))
    throw MailError(MailError::Kind::Unsupported, text("POP does not support fetching message parts."));
  if (!m->uidsHoldIn(nullptr)) co_return std::nullopt;  // a cached row waits for the refresh
  TurnQueue::Turn turn = co_await chainTurn(id);
  const MailboxPtr selected = co_await selectOn(m->account, client, m->box);
  if (!m->uidsHoldIn(selected)) co_return std::nullopt;
  const FetchedPart part = co_await client->fetchPart(m->mime->meta(), fetchId);
  turn.release();
  QByteArray header = part.header;
  if (header.trimmed().isEmpty()) {
    std::optional<MimePart> known;
    try {
      known = m->mime->partByFetchId(fetchId);
    } catch (...) {
      known.reset();
    }
    header = known ? headerFromStructure(known->structure()) : QByteArray("\r\n");
  }
  co_return MimePart::fromSectionBytes(header, part.body, fetchId);
}

QCoro::Task<void> MailHub::searchAccount(AccountPtr account, MailView v, QString needle,
                                         std::shared_ptr<QList<MsgPtr>> out) {
  if (!account) co_return;
  QPointer<MailHub> self(this);
  const ClientPtr client = clientOf(account);
  const MailboxPtr box = boxFor(account, v);
  if (!client || !box) co_return;
  if (account->protocol != text("imap")) co_return;  // POP3 cannot search
  try {
    const TurnQueue::Turn turn = co_await chainTurn(account->id);
    if (!self) co_return;
    const MailboxPtr where = co_await selectOn(account, client, box);
    const QList<MimeMessagePtr> found = co_await client->search(needle, kSearchPage);
    for (const MimeMessagePtr &f : found)
      if (f) out->append(std::make_shared<Msg>(account, where, f));
  } catch (...) {
    qDebug().noquote() << text("VELUN MAIL recherche : ") + failureText(std::current_exception());
  }
}

QCoro::Task<QList<MsgPtr>> MailHub::search(QString needle) {
  QPointer<MailHub> self(this);
  const MailView v = view_;
  auto out = std::make_shared<QList<MsgPtr>>();
  std::vector<QCoro::Task<void>> running;
  for (const AccountPtr &a : viewAccounts(v)) running.push_back(searchAccount(a, v, needle, out));
  for (QCoro::Task<void> &t : running) co_await t;
  QList<MsgPtr> list = *out;
  sortNewestFirst(list);
  co_return list;
}

}  // namespace velun
