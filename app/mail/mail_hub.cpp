// The hub's state and shared types: Msg, MailView, AccountState, the short failure texts.
#include "app/mail/mail_hub.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimeZone>
#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "app/mail/smtp.h"
#include "app/settings.h"
#include "platform/mail/mime/mime_part.h"
#include "platform/mail/mail_error.h"

namespace velun {

using platform::mail::MailAddress;
using platform::mail::MailError;

namespace {
MailHub *g_hub = nullptr;
}  // namespace

// ---- AccountState, MailView, flag names ----

QString accountStateText(AccountState state) {
  switch (state) {
    case AccountState::offline: return QStringLiteral("AccountState.offline");
    case AccountState::connecting: return QStringLiteral("AccountState.connecting");
    case AccountState::online: return QStringLiteral("AccountState.online");
    case AccountState::error: return QStringLiteral("AccountState.error");
  }
  return {};
}

namespace {
struct FlagName {
  MailboxFlag flag;
  const char *name;
};
constexpr FlagName kFlagNames[] = {
    {MailboxFlag::Marked, "marked"},         {MailboxFlag::UnMarked, "unMarked"},
    {MailboxFlag::HasChildren, "hasChildren"}, {MailboxFlag::HasNoChildren, "hasNoChildren"},
    {MailboxFlag::NoSelect, "noSelect"},     {MailboxFlag::Select, "select"},
    {MailboxFlag::NoInferior, "noInferior"}, {MailboxFlag::Subscribed, "subscribed"},
    {MailboxFlag::Remote, "remote"},         {MailboxFlag::NonExistent, "nonExistent"},
    {MailboxFlag::All, "all"},               {MailboxFlag::Inbox, "inbox"},
    {MailboxFlag::Sent, "sent"},             {MailboxFlag::Drafts, "drafts"},
    {MailboxFlag::Junk, "junk"},             {MailboxFlag::Trash, "trash"},
    {MailboxFlag::Archive, "archive"},       {MailboxFlag::Flagged, "flagged"},
    {MailboxFlag::Virtual, "virtual"},
};
}  // namespace

QString mailboxFlagName(MailboxFlag flag) {
  for (const FlagName &f : kFlagNames)
    if (f.flag == flag) return QString::fromLatin1(f.name);
  return {};
}

std::optional<MailboxFlag> mailboxFlagFromName(const QString &name) {
  for (const FlagName &f : kFlagNames)
    if (name == QLatin1String(f.name)) return f.flag;
  return std::nullopt;
}

const QList<MailboxFlag> &allMailboxFlags() {
  static const QList<MailboxFlag> all = [] {
    QList<MailboxFlag> l;
    for (const FlagName &f : kFlagNames) l.append(f.flag);
    return l;
  }();
  return all;
}

QString MailView::cacheKey() const {
  return (account ? *account : QStringLiteral("all")) + QLatin1Char('_') +
         (flag ? mailboxFlagName(*flag) : QStringLiteral("-")) + QLatin1Char('_') + path.value_or(QString());
}

// ---- text helpers ----

QString cutUtf16(const QString &text, qsizetype units) {
  if (text.size() <= units) return text;
  qsizetype n = units;
  if (n > 0 && text.at(n - 1).isHighSurrogate()) --n;
  return text.left(n);
}

QString fixMojibake(const QString &text) {
  bool suspicious = false;
  for (qsizetype i = 0; i + 1 < text.size(); ++i) {
    const char16_t c = text.at(i).unicode(), d = text.at(i + 1).unicode();
    if (c >= 0xC2 && c <= 0xF4 && d >= 0x80 && d <= 0xBF) {
      suspicious = true;
      break;
    }
  }
  if (!suspicious) return text;
  for (QChar c : text)
    if (c.unicode() > 0xFF) return text;
  const QByteArray bytes = text.toLatin1();
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString decoded = utf8.decode(bytes);
  if (utf8.hasError()) return text;
  return decoded;
}

QString humanError(const QString &failure) {
  const QString low = failure.toLower();
  auto any = [&low](std::initializer_list<const char *> words) {
    for (const char *w : words)
      if (low.contains(QLatin1String(w))) return true;
    return false;
  };
  // Before the login row: a refusal to log in over plain text names AUTH but is no wrong password.
  if (any({"starttls command first", "encryption required", "privacyrequired", "plaintext authentication disallowed",
           "encrypted connection"}))
    return tr(QStringLiteral("le serveur exige une connexion chiffrée."),
              QStringLiteral("the server requires an encrypted connection."));
  // An account set up with the other protocol's port.
  if (any({"speaks pop3, not imap"}))
    return tr(QStringLiteral("ce port est celui de POP3, pas d'IMAP."), QStringLiteral("this port speaks POP3, not IMAP."));
  if (any({"speaks imap, not pop3"}))
    return tr(QStringLiteral("ce port est celui d'IMAP, pas de POP3."), QStringLiteral("this port speaks IMAP, not POP3."));
  if (any({"auth", "login", "credentials", "password"}))
    return tr(QStringLiteral("identifiant ou mot de passe refusé."), QStringLiteral("login or password rejected."));
  if (any({"timeout", "timed out"}))
    return tr(QStringLiteral("le serveur ne répond pas."), QStringLiteral("the server does not respond."));
  if (any({"host", "socket", "lookup"}))
    return tr(QStringLiteral("serveur introuvable ou injoignable."), QStringLiteral("server not found or unreachable."));
  if (any({"certificate", "handshake"}))
    return tr(QStringLiteral("connexion sécurisée impossible (certificat)."),
              QStringLiteral("secure connection failed (certificate)."));
  if (failure.size() <= 160) return failure;
  return cutUtf16(failure, 160) + QChar(0x2026);
}

QString failureText(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const MailError &e) {
    return e.text();
  } catch (const SmtpError &e) {
    return e.message;
  } catch (const std::exception &e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown failure");
  }
  return {};
}

QString humanError(std::exception_ptr failure) { return humanError(failureText(failure)); }

// ---- Msg ----

Msg::Msg(AccountPtr a, MailboxPtr b, MimeMessagePtr m)
    : account(std::move(a)), box(std::move(b)), mime(std::move(m)), uidValidity(box ? box->uidValidity : 0) {}

bool Msg::uidsHoldIn(const MailboxPtr &selected) const {
  // POP3 rows are addressed by UIDL, which the server does not give to another message.
  if (!account || account->protocol != QLatin1String("imap")) return true;
  if (cached) return false;
  return !selected || !uidValidity || !selected->uidValidity || uidValidity == selected->uidValidity;
}

QString Msg::key() const {
  QString id;
  if (mime && mime->meta().uid) id = QString::number(*mime->meta().uid);
  else if (mime && mime->meta().sequence > 0) id = QString::number(mime->meta().sequence);
  else id = QStringLiteral("null");
  return (account ? account->id : QString()) + QLatin1Char('|') + (box ? box->path : QString()) +
         QLatin1Char('|') + id;
}

QString Msg::subject() const {
  if (!mime) return {};
  return fixMojibake(mime->subject().value_or(QString())).trimmed();
}

std::optional<MailAddress> Msg::sender() const {
  if (!mime) return std::nullopt;
  const QList<MailAddress> from = mime->from();
  if (from.isEmpty()) return std::nullopt;
  return from.first();
}

QString Msg::senderName() const {
  const auto s = sender();
  if (!s) return QStringLiteral("?");
  const QString name = fixMojibake(s->name).trimmed();
  return name.isEmpty() ? s->address : name;
}

QDateTime Msg::date() const {
  if (mime) {
    const auto d = mime->date();
    if (d && d->isValid()) return *d;
  }
  return QDateTime::fromSecsSinceEpoch(0, Qt::UTC).toLocalTime();
}

// The component canonicalises system flags while parsing, so exact comparison is right here.
bool Msg::flagged() const { return mime && mime->meta().flags.contains(QStringLiteral("\\Flagged")); }
bool Msg::seen() const { return mime && mime->meta().flags.contains(QStringLiteral("\\Seen")); }

bool Msg::hasAttachments() const {
  if (attachments) return *attachments;
  if (!mime) return false;
  try {
    return mime->hasAttachments();
  } catch (...) {
    return false;
  }
}

bool Msg::isService() const {
  if (mime && mime->header("list-unsubscribe")) return true;
  static const QRegularExpression service(
      QStringLiteral("(no-?reply|notification|newsletter|info@|news@|mailer|bounce|support@|hello@|team@)"));
  const auto s = sender();
  const QString address = s ? s->address.toLower() : QString();
  return service.match(address).hasMatch();
}

namespace {

// Removes every style, script and head element as the lazy pattern
// "<(style|script|head)[^>]*>[\s\S]*?</\1>" (case-insensitive) would, in linear time: once an
// element has no closing tag after some point, no later opening tag of it can match either.
QString removeBlocks(const QString &html) {
  static const QLatin1String names[] = {QLatin1String("style"), QLatin1String("script"), QLatin1String("head")};
  bool exhausted[3] = {false, false, false};
  QString out;
  out.reserve(html.size());
  qsizetype pos = 0, copied = 0, gt = -1;
  while (true) {
    if (exhausted[0] && exhausted[1] && exhausted[2]) break;
    const qsizetype lt = html.indexOf(QLatin1Char('<'), pos);
    if (lt < 0) break;
    int which = -1;
    for (int n = 0; n < 3 && which < 0; ++n)
      if (QStringView(html).mid(lt + 1).startsWith(names[n], Qt::CaseInsensitive)) which = n;
    if (which < 0 || exhausted[which]) {
      pos = lt + 1;
      continue;
    }
    const qsizetype from = lt + 1 + names[which].size();
    if (gt < from) gt = html.indexOf(QLatin1Char('>'), from);
    if (gt < 0) break;  // no opening tag can end any more
    const QString closer = QLatin1String("</") + names[which] + QLatin1Char('>');
    const qsizetype end = html.indexOf(closer, gt + 1, Qt::CaseInsensitive);
    if (end < 0) {
      exhausted[which] = true;
      pos = lt + 1;
      continue;
    }
    out += QStringView(html).mid(copied, lt - copied);
    out += QLatin1Char(' ');
    pos = copied = end + closer.size();
  }
  out += QStringView(html).mid(copied);
  return out;
}

// Tab to carriage return and space, as bits of one word; then Qt's table beyond ASCII.
bool isSpace(char16_t u) {
  constexpr quint64 kAsciiSpaces = 0x100003e00ULL;
  if (u < 0x80) return (u < 64) & ((kAsciiSpaces >> (u & 63)) & 1);
  return QChar::isSpace(u);
}

bool isBlank(QStringView text) { return std::all_of(text.utf16(), text.utf16() + text.size(), isSpace); }

// Every "<[^>]+>" replaced by a space, left to right, as the pattern would in one pass (decoded
// text holds no unpaired surrogate, the one thing the pattern reads differently).
QString replaceTags(const QString &html) {
  qsizetype lt = html.indexOf(QLatin1Char('<'));
  if (lt < 0) return html;
  QString out;
  out.reserve(html.size());
  qsizetype copied = 0;
  while (lt >= 0) {
    const qsizetype gt = html.indexOf(QLatin1Char('>'), lt + 1);
    if (gt < 0) break;  // no tag can end any more
    if (gt == lt + 1) {  // "<>" holds no character between
      lt = html.indexOf(QLatin1Char('<'), gt);
      continue;
    }
    out += QStringView(html).mid(copied, lt - copied);
    out += QLatin1Char(' ');
    copied = gt + 1;
    lt = html.indexOf(QLatin1Char('<'), copied);
  }
  out += QStringView(html).mid(copied);
  return out;
}

QString htmlToText(QString html, qsizetype limit) {
  // Hostile HTML can be huge: bound the input before any pattern runs over it.
  if (html.size() > limit) html = cutUtf16(html, limit);
  static const QRegularExpression entities(QStringLiteral("&#?\\w+;"));
  html = removeBlocks(html);
  html = replaceTags(html);
  if (!html.contains(QLatin1Char('&'))) return html;
  html.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
  html.replace(QStringLiteral("&#160;"), QStringLiteral(" "));
  html.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
  html.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
  html.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
  html.remove(entities);
  return html;
}

#if defined(__SSE2__)
// The 8 units at p, two bits each: ordinary units (neither a space nor one whose test needs
// Qt's table; below U+1680 only TAB to CR, the space, U+0085 and U+00A0 are spaces), and
// U+0020.
struct Block {
  unsigned ordinary, blank;
};
Block classify(const char16_t *p) {
  typedef unsigned short Units __attribute__((vector_size(16)));
  Units v;
  std::memcpy(&v, p, sizeof v);
  const auto ordinary = ((v - 0x21) < (0x1680 - 0x21)) & (v != 0x85) & (v != 0xa0);
  return {unsigned(_mm_movemask_epi8(reinterpret_cast<__m128i>(ordinary))),
          unsigned(_mm_movemask_epi8(reinterpret_cast<__m128i>(v == 0x20)))};
}
#endif

// QString::simplified in one pass. Blocks of 8 units that fold to themselves (ordinary units
// and single spaces after a kept unit) are copied whole, else their ordinary start; the rest
// goes unit by unit with no branch on the text: a space is written and kept only where a gap
// ends.
QString simplifiedText(const QString &text) {
  const qsizetype size = text.size();
  QString out(size, Qt::Uninitialized);
  char16_t *to = reinterpret_cast<char16_t *>(out.data());
  const char16_t *from = QStringView(text).utf16();
  qsizetype i = 0, n = 0;
  bool gap = false;
  while (i < size) {
#if defined(__SSE2__)
    if (size - i >= 8) {
      // n <= i, and one less while a gap is open, so the units written stay inside `out`.
      const Block b = classify(from + i);
      const bool spaceFirstFolds = gap || n == 0;  // it would lengthen a gap or lead the text
      if ((b.ordinary | b.blank) == 0xffff && !(b.blank & (b.blank >> 2)) && !(spaceFirstFolds && (b.blank & 1))) {
        to[n] = u' ';
        n += gap;
        std::memcpy(to + n, from + i, 8 * sizeof(char16_t));
        gap = b.blank >> 15;  // a space last opens a gap: written, but kept only if text follows
        n += 8 - gap;
        i += 8;
        continue;
      }
      if (const int run = __builtin_ctz(~b.ordinary) / 2) {
        to[n] = u' ';
        n += gap;
        gap = false;
        std::memcpy(to + n, from + i, 8 * sizeof(char16_t));
        n += run;
        i += run;
      }
    }
#endif
    const char16_t u = from[i++];
    const bool space = isSpace(u);
    to[n] = u' ';
    n += gap && !space;
    to[n] = u;
    n += !space;
    gap = space && n > 0;
  }
  if (n == 0) return text.simplified();  // empty or blank: exactly what Qt gives
  out.truncate(n);
  return out;
}
}  // namespace

QString Msg::preview() {
  if (previewText) return *previewText;
  QString text;
  const qsizetype limit = MailHub::instance().timing().previewInputLimit;
  try {
    if (mime) {
      text = mime->textPlain().value_or(QString());
      if (text.size() > limit) text = cutUtf16(text, limit);
      if (isBlank(text)) text = htmlToText(mime->textHtml().value_or(QString()), limit);
    }
  } catch (...) {
    text.clear();
  }
  previewText = simplifiedText(text);
  return *previewText;
}

// ---- MailHub ----

MailHub::MailHub() : factory_(defaultClientFactory()) {}

MailHub::~MailHub() {
  for (const AccountRecord &r : std::as_const(accounts_)) {
    QObject::disconnect(r.newMail);
    QObject::disconnect(r.lost);
    QObject::disconnect(r.restored);
  }
}

MailHub &MailHub::instance() {
  if (!g_hub) g_hub = new MailHub();
  return *g_hub;
}

void MailHub::resetForTesting() {
  delete g_hub;
  g_hub = nullptr;
}

const MailHub::AccountRecord *MailHub::record(const QString &accountId) const {
  const auto it = accounts_.constFind(accountId);
  return it == accounts_.cend() ? nullptr : &*it;
}

AccountState MailHub::stateOf(const QString &accountId) const {
  const AccountRecord *r = record(accountId);
  return r ? r->state : AccountState::offline;
}

QString MailHub::errorOf(const QString &accountId) const {
  const AccountRecord *r = record(accountId);
  return r && !r->error.isEmpty() ? humanError(r->error) : QString();
}

QList<MailboxPtr> MailHub::folders(const QString &accountId) const {
  const AccountRecord *r = record(accountId);
  return r ? r->boxes : QList<MailboxPtr>();
}

// An account dropped meanwhile keeps no record, and so no text. The failure's own text is kept,
// so that the account's line follows a change of language.
void MailHub::setError(const QString &accountId, const QString &failure) {
  if (const auto it = accounts_.find(accountId); it != accounts_.end()) it->error = failure;
}

QList<AccountPtr> MailHub::viewAccounts(const MailView &v) const {
  QList<AccountPtr> out;
  for (const AccountPtr &a : AccountStore::instance().accounts())
    if (!v.account || a->id == *v.account) out.append(a);
  return out;
}

bool MailHub::isBlocked(const Msg &m) const {
  const auto s = m.sender();
  return s && blocked_.contains(s->address.toLower());
}

}  // namespace velun
