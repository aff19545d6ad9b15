/*
 * Implements the mail-client interface over POP3, with one MailConnection per session. Each
 * operation that talks to the server first takes a turn from turns_, so commands never interleave.
 * It then opens or reuses a session (connect, greeting, CAPA, optional STLS, login, STAT) and
 * lazily loads the LIST sizes and UIDL table, which are valid only for that session's message
 * numbers. Callers identify messages by a 32-bit key hashed from the UIDL, and numbersOf maps keys
 * back to numbers. Folder, flag, search and part operations throw Unsupported. A timer-driven
 * watch reopens the session each round and emits newMessage for UIDLs, or numbers, not seen
 * before.
 */
#include "platform/mail/pop3/pop3_client.h"

#include <QCryptographicHash>
#include <algorithm>
#include <utility>

#include "platform/mail/mime/mime_message.h"
#include "platform/mail/net/mail_connection.h"
#include "platform/mail/net/signal_wait.h"
#include "platform/mail/net/text.h"

namespace platform::mail {

namespace {

using namespace std::chrono_literals;

// Bounds on what the server may send. RFC 1939 keeps status lines to 512 octets.
constexpr qsizetype kMaxStatusLine = 8 * 1024;
// Bound for one line of multi-line data such as message text or a listing; the total is bounded
// separately by each caller's maxBytes.
constexpr qsizetype kMaxContentLine = 1024 * 1024;
constexpr qint64 kMaxCapa = 64 * 1024;
constexpr qint64 kMaxListing = 32 * 1024 * 1024;
constexpr qint64 kMaxHeaderBlock = 1024 * 1024;
constexpr qint64 kMaxUnsizedMessage = 64 * 1024 * 1024;
// Tokens longer than this are not put on the AUTH line but sent after the server's continuation
// (see login).
constexpr qsizetype kMaxInitialResponse = 255 - 12;  // RFC 2449: command lines up to 255 octets
constexpr std::chrono::milliseconds kQuitTimeout = 5s;
constexpr int kMaxServerText = 200;
constexpr int kMaxMessages = 1000000;  // per-message tables are sized by the server's count
constexpr int kMaxReportedPerRound = 100;  // a flood is listed by the next refresh, not fetched here

MailError unsupported(const char *what) { return MailError(MailError::Kind::Unsupported, text(what)); }
MailError protocolError(const char *what) { return MailError(MailError::Kind::Protocol, text(what)); }

// Texts for the operations POP3 lacks; each is thrown as Unsupported, except kGone, which
// fetchWhole throws as Refused.
const char *const kNoParts = "POP does not support fetching message parts.";
const char *const kNoFlags = "POP does not support storing flags.";
const char *const kNoSearch = "POP does not support searching.";
const char *const kNoSort = "POP does not support sorting.";
const char *const kNoFolders = "POP has no folders besides the inbox.";
const char *const kNoDeleteAll = "POP does not support deleting all messages.";
const char *const kNoExpunge = "POP has nothing to expunge: deletions are committed at QUIT.";
const char *const kNoAppend = "POP does not support storing messages.";
const char *const kNoUidl = "POP server offers no UIDL: messages cannot be deleted safely.";
const char *const kGone = "the message is no longer on the POP server";

// CR or LF would end the USER/PASS command line early, and NUL would split the SASL PLAIN token,
// so such credentials are rejected before anything is sent.
bool hasBadCredentialChar(const QString &s) {
  return s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('\n')) || s.contains(QChar(0));
}

// Strips one LF and then one CR, so CRLF and bare LF endings both go; a trailing CR without LF is
// removed as well.
QByteArray chopEol(QByteArray line) {
  if (line.endsWith('\n')) line.chop(1);
  if (line.endsWith('\r')) line.chop(1);
  return line;
}

// Accepts 1 to 70 printable ASCII characters without spaces; entries failing this stay empty in
// the table and so have no key.
bool validUidl(const QByteArray &u) {
  if (u.isEmpty() || u.size() > 70) return false;
  return std::all_of(u.begin(), u.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

// "n value" lines of LIST and UIDL.
std::optional<std::pair<int, QByteArray>> numberedLine(const QByteArray &line) {
  // simplified() collapses runs of whitespace, so "  3   120 " splits into "3" and "120"; any
  // fields after the second are ignored.
  const QList<QByteArray> parts = line.simplified().split(' ');
  if (parts.size() < 2) return std::nullopt;
  bool ok = false;
  const int n = parts[0].toInt(&ok);
  // Message numbers are 1-based: zero, negatives and non-numbers drop the line.
  if (!ok || n < 1) return std::nullopt;
  return std::make_pair(n, parts[1]);
}

// whole selects a full parse of RETR data; otherwise only the header block from TOP is parsed.
MimeMessagePtr parseOrEmpty(const QByteArray &raw, const MessageMeta &meta, bool whole) {
  try {
    return whole ? MimeMessage::parse(raw, meta) : MimeMessage::parseHeaders(raw, meta);
  } catch (const std::exception &) {
    // Nothing readable: keep the message listed, so that it can still be opened or deleted.
    return MimeMessage::fromFields(meta, std::nullopt, std::nullopt, std::nullopt);
  }
}

// The single mailbox POP3 offers: name and path are both INBOX, flagged as the inbox with no
// children.
MailboxPtr makeInbox() {
  auto m = std::make_shared<MailboxRecord>();
  m->encodedName = m->encodedPath = "INBOX";
  m->path = m->name = QStringLiteral("INBOX");
  m->flags.add(MailboxFlag::Inbox);
  m->flags.add(MailboxFlag::HasNoChildren);
  return m;
}

}  // namespace

Pop3Client::Pop3Client(MailAccount account, ClientOptions options, QObject *parent)
    : MailClient(std::move(account), std::move(options), parent) {}

Pop3Client::~Pop3Client() {
  if (conn_) conn_->abort();
}

// Takes the first four bytes of the UIDL's SHA-256 digest, big-endian: a digest beginning 00 00 01
// 2A gives 0x0000012A = 298. A result of 0 becomes 1, so the returned key is never 0.
quint32 Pop3Client::keyOfUidl(const QByteArray &uidl) {
  const QByteArray d = QCryptographicHash::hash(uidl, QCryptographicHash::Sha256);
  const quint32 k = (quint32(quint8(d[0])) << 24) | (quint32(quint8(d[1])) << 16) | (quint32(quint8(d[2])) << 8) |
                    quint32(quint8(d[3]));
  return k == 0 ? 1 : k;
}

// ---- wire ----

QString Pop3Client::cleanServerText(const QByteArray &text) const {
  // Control characters and DEL become spaces before masking, so a credential split by them is no
  // longer matched.
  QString t = QString::fromUtf8(text);
  for (QChar &c : t)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char(' ');
  // A server may echo what it was sent; credentials never reach an error text.
  if (!account_.password.isEmpty()) t.replace(account_.password, QStringLiteral("***"));
  // Only logins of three or more characters are masked, and case-insensitively.
  if (account_.login.size() >= 3) t.replace(account_.login, QStringLiteral("***"), Qt::CaseInsensitive);
  t = t.simplified();
  // Longer texts are cut to 200 characters plus an ellipsis.
  if (t.size() > kMaxServerText) t = t.left(kMaxServerText) + QChar(0x2026);
  return t;
}

void Pop3Client::broken(const char *text) {
  // The rest of the session cannot be trusted to line up with our commands.
  dropSession();
  throw protocolError(text);
}

// Always throws. For Auth failures the hub's keywords are ensured: "-ERR bad user" becomes "login
// refused: bad user", while "-ERR invalid password" is kept as it is because it already names the
// password.
void Pop3Client::refuse(const Status &s, MailError::Kind kind) const {
  QString t = cleanServerText(s.text);
  if (kind == MailError::Kind::Auth) {
    // The hub recognises a refused login by these words; keep the server's text behind ours.
    const QString lower = t.toLower();
    const bool named = lower.contains(QLatin1String("auth")) || lower.contains(QLatin1String("login")) ||
                       lower.contains(QLatin1String("credentials")) || lower.contains(QLatin1String("password"));
    if (!named) t = t.isEmpty() ? QStringLiteral("login refused") : QStringLiteral("login refused: ") + t;
  } else if (t.isEmpty()) {
    t = QStringLiteral("the POP server refused the command");
  }
  throw MailError(kind, t);
}

// Reads one status line: "+OK 3 200" gives ok with text "3 200", and a bare "-ERR" gives not ok
// with empty text. Any other line, "+OKAY" included, drops the session through broken() and
// throws.
QCoro::Task<Pop3Client::Status> Pop3Client::readStatus(bool greeting) {
  // A QPointer copy, so a connection deleted while this coroutine is suspended reads as null
  // instead of dangling.
  const QPointer<MailConnection> c = conn_;
  if (!c) throw MailError::connectionClosed();
  const QByteArray line = chopEol(co_await c->readLine(options_.responseTimeout, kMaxStatusLine));
  Status s;
  if (line.startsWith("+OK") && (line.size() == 3 || line[3] == ' ')) {
    s.ok = true;
    s.text = line.mid(4);
  } else if (line.startsWith("-ERR") && (line.size() == 4 || line[4] == ' ')) {
    s.text = line.mid(5);
  } else if (greeting && line.startsWith("* ")) {
    // The account names IMAP's port (or the protocol is wrong): say so, the user can mend it.
    broken("unexpected greeting: this port speaks IMAP, not POP3");
  } else {
    broken("unexpected answer from the POP server");
  }
  co_return s;
}

// Appends CR LF, writes the line and reads only the status line; a multi-line body that follows
// must be read by the caller.
QCoro::Task<Pop3Client::Status> Pop3Client::command(QByteArray line) {
  const QPointer<MailConnection> c = conn_;
  if (!c) throw MailError::connectionClosed();
  line += "\r\n";
  co_await c->write(std::move(line));
  Status s = co_await readStatus();
  co_return s;
}

// Reads lines until the lone-dot terminator, removing one stuffed dot, so "..foo" becomes ".foo".
// Each line keeps its own ending in the result.
QCoro::Task<QByteArray> Pop3Client::readMultiline(qint64 maxBytes) {
  const QPointer<MailConnection> c = conn_;
  if (!c) throw MailError::connectionClosed();
  const TransferScope transfer(c);  // message data keeps a minimum rate, line by line
  QByteArray out;
  for (;;) {
    QByteArray line = co_await c->readLine(options_.responseTimeout, kMaxContentLine);
    if (line == ".\r\n" || line == ".\n") break;
    if (line.startsWith('.')) line.remove(0, 1);  // dot-stuffing (RFC 1939 3)
    out += line;
    // Exceeding the bound drops the whole session, because the unread remainder would otherwise be
    // taken as the answer to the next command.
    if (out.size() > maxBytes) broken("answer from the POP server too large");
  }
  co_return out;
}

// Splits on LF and drops empty lines; used for CAPA, LIST and UIDL, whose entries are one per
// line.
QCoro::Task<QList<QByteArray>> Pop3Client::readMultilineLines(qint64 maxBytes) {
  const QByteArray all = co_await readMultiline(maxBytes);
  QList<QByteArray> lines;
  for (const QByteArray &l : all.split('\n')) {
    const QByteArray t = chopEol(l);
    if (!t.isEmpty()) lines.append(t);
  }
  co_return lines;
}

// ---- session ----

bool Pop3Client::sessionOpen() const { return conn_ && conn_->isOpen(); }

// Aborts the connection, deletes it later, and forgets every per-session table. Message numbers
// are valid only within one session, so sizes_ and uidls_ must be reloaded after any reconnect.
void Pop3Client::dropSession() {
  if (conn_) {
    conn_->abort();
    conn_->deleteLater();
  }
  conn_ = nullptr;
  count_ = 0;
  sizes_.reset();
  uidls_.reset();
  uidlRefused_ = false;
}

// Sends QUIT, waits up to five seconds for any answer and one second for the server to close, and
// ignores every failure on the way.
QCoro::Task<void> Pop3Client::endSession() {
  const QPointer<MailConnection> c = conn_;
  if (c && c->isOpen()) {
    try {
      co_await c->write(QByteArray("QUIT\r\n"));
      const QByteArray answer = co_await c->readLine(kQuitTimeout, kMaxStatusLine);
      Q_UNUSED(answer);
      if (c) co_await c->close(1s);
    } catch (const std::exception &) {
      // Leaving is best effort; nothing is pending in the session.
    }
  }
  // The session is dropped only if conn_ was not replaced by a newer one while this one was
  // quitting.
  if (conn_ == c) dropSession();
}

// When CAPA is refused, capaKnown_ stays false. Later checks for STLS, UIDL and TOP then try the
// command instead of assuming it is missing.
QCoro::Task<void> Pop3Client::readCapabilities() {
  capabilities_.clear();
  capaKnown_ = false;
  const Status s = co_await command(QByteArray("CAPA"));
  if (!s.ok) co_return;  // an RFC 1939-only server
  const QList<QByteArray> lines = co_await readMultilineLines(kMaxCapa);
  for (const QByteArray &l : lines) capabilities_.append(QString::fromLatin1(l).simplified().toUpper());
  capaKnown_ = true;
}

// Compares only the first word of each line, so "SASL PLAIN LOGIN" matches the name "sasl".
bool Pop3Client::hasCapability(const QString &name) const {
  const QString wanted = name.trimmed().toUpper();
  for (const QString &line : capabilities_)
    if (line.section(QLatin1Char(' '), 0, 0) == wanted) return true;
  return false;
}

QCoro::Task<void> Pop3Client::upgradeTls() {
  // Worded like IMAP's STARTTLS failures: a missing upgrade is no certificate problem.
  if (capaKnown_ && !hasCapability(text("STLS"))) throw unsupported("stls not offered");
  const Status s = co_await command(QByteArray("STLS"));
  if (!s.ok) throw protocolError("stls refused");
  const QPointer<MailConnection> c = conn_;
  if (!c) throw MailError::connectionClosed();
  // After the handshake the capabilities are read again, this time over the protected channel.
  co_await c->startTls(account_.incoming.host);
  co_await readCapabilities();
}

QCoro::Task<void> Pop3Client::login() {
  const QString user = account_.login;
  const QString pass = account_.password;
  if (hasBadCredentialChar(user) || hasBadCredentialChar(pass))
    throw MailError(MailError::Kind::Auth,
                    text("login refused: the user name or password holds a line break or NUL"));

  // PLAIN counts only when it is one of the space-separated words of the "SASL ..." capability
  // line.
  bool saslPlain = false;
  for (const QString &line : capabilities_)
    if (line.startsWith(QLatin1String("SASL ")) && line.split(QLatin1Char(' ')).contains(QLatin1String("PLAIN")))
      saslPlain = true;

  if (saslPlain) {
    // Builds NUL user NUL password, then base64: user "a" and password "b" give bytes 00 61 00 62,
    // encoded as "AGEAYg==".
    QByteArray token;
    token.append('\0');
    token += user.toUtf8();
    token.append('\0');
    token += pass.toUtf8();
    token = token.toBase64();
    Status s;
    // Tokens of up to 243 characters ride on the AUTH line. A longer one waits for a "+"
    // continuation and is sent as a line of its own, whose status is then read.
    if (token.size() <= kMaxInitialResponse) {
      s = co_await command(QByteArray("AUTH PLAIN ") + token);
    } else {
      const QPointer<MailConnection> c = conn_;
      if (!c) throw MailError::connectionClosed();
      co_await c->write(QByteArray("AUTH PLAIN\r\n"));
      const QByteArray challenge = chopEol(co_await c->readLine(options_.responseTimeout, kMaxStatusLine));
      if (challenge.startsWith("-ERR")) {
        s.text = challenge.mid(5);
        refuse(s, MailError::Kind::Auth);
      }
      // Only a continuation that starts with "+" but is not "+OK" lets the token be sent; any
      // other line drops the session.
      if (!challenge.startsWith("+") || challenge.startsWith("+OK")) broken("unexpected answer from the POP server");
      s = co_await command(token);
    }
    if (!s.ok) refuse(s, MailError::Kind::Auth);
    co_return;
  }

  // Without SASL PLAIN, logs in with USER and then PASS; a refusal of either is thrown as Auth.
  const Status u = co_await command(QByteArray("USER ") + user.toUtf8());
  if (!u.ok) refuse(u, MailError::Kind::Auth);
  const Status p = co_await command(QByteArray("PASS ") + pass.toUtf8());
  if (!p.ok) refuse(p, MailError::Kind::Auth);
}

// Always ends any current session first, so every call yields a fresh login and a new message
// count.
QCoro::Task<void> Pop3Client::openSession() {
  co_await endSession();
  auto *c = new MailConnection(options_, this);
  conn_ = c;
  // Connecting, securing and logging in, together, within the connect time-out: a server
  // that answers slowly enough to dodge every other bound still cannot hold the session.
  c->setPhaseDeadline(options_.connectTimeout);
  try {
    // A port of 0 means the protocol's default: 995 for TLS from the start, 110 otherwise.
    const quint16 port = account_.incoming.port
                             ? account_.incoming.port
                             : quint16(account_.incoming.socket == SocketType::Tls ? 995 : 110);
    co_await c->connectTo(account_.incoming.host, port, account_.incoming.socket);
    const Status greeting = co_await readStatus(true);
    if (!greeting.ok) refuse(greeting, MailError::Kind::Refused);
    co_await readCapabilities();
    const SocketType socket = account_.incoming.socket;
    // StartTls always upgrades and fails if STLS is not offered; PlainUpgradable upgrades only
    // when STLS is listed; Plain and Tls never upgrade here.
    const bool upgrade = socket == SocketType::StartTls ||
                         (socket == SocketType::PlainUpgradable && hasCapability(text("STLS")));
    if (upgrade) co_await upgradeTls();
    co_await login();
    co_await readCapabilities();  // some servers announce more once logged in
    // The phase deadline covers connect through login only; STAT and later commands are bounded by
    // their own time-outs.
    c->clearPhaseDeadline();
    const Status stat = co_await command(QByteArray("STAT"));
    if (!stat.ok) refuse(stat, MailError::Kind::Refused);
    // STAT's text "3 4500" gives a count of 3. A count that cannot be parsed, is negative, or
    // exceeds one million drops the session.
    const QList<QByteArray> parts = stat.text.simplified().split(' ');
    bool ok = false;
    const int count = parts.value(0).toInt(&ok);
    if (!ok || count < 0 || count > kMaxMessages) broken("unexpected answer from the POP server");
    count_ = count;
    if (inbox_) inbox_->messageCount = count_;
    connected_ = true;
    // connectionRestored is emitted only after an earlier connectionLost.
    if (std::exchange(lost_, false)) Q_EMIT connectionRestored();
  } catch (...) {
    dropSession();
    if (!watchStopping_) lostConnection();
    throw;
  }
}

// Emits connectionLost once per connected period; later calls do nothing until a session opens
// again.
void Pop3Client::lostConnection() {
  if (!connected_) return;
  connected_ = false;
  lost_ = true;
  Q_EMIT connectionLost();
}

QCoro::Task<void> Pop3Client::ensureSession() {
  if (!sessionOpen()) co_await openSession();
}

QCoro::Task<void> Pop3Client::loadSizes() {
  if (sizes_) co_return;
  const Status s = co_await command(QByteArray("LIST"));
  if (!s.ok) refuse(s, MailError::Kind::Refused);
  // Allows 64 bytes per message plus 64 KiB, at most 32 MiB: with 1000 messages, 64,000 + 65,536 =
  // 129,536 bytes.
  const qint64 cap = std::min<qint64>(kMaxListing, 64 * qint64(count_) + 64 * 1024);
  const QList<QByteArray> lines = co_await readMultilineLines(cap);
  // Entries the listing omits stay -1, which metaOf reads as size unknown.
  QList<qint64> sizes(count_, -1);
  for (const QByteArray &l : lines) {
    const auto entry = numberedLine(l);
    // Numbers above the STAT count are ignored, so the table stays exactly count_ long.
    if (!entry || entry->first > count_) continue;
    bool ok = false;
    const qint64 size = entry->second.toLongLong(&ok);
    if (ok && size >= 0) sizes[entry->first - 1] = size;
  }
  sizes_ = sizes;
}

// uidlRefused_ records a missing or refused UIDL for this session, so the command is not retried
// until dropSession clears it.
QCoro::Task<void> Pop3Client::loadUidls() {
  if (uidls_ || uidlRefused_) co_return;
  if (capaKnown_ && !hasCapability(text("UIDL"))) {
    uidlRefused_ = true;
    co_return;
  }
  const Status s = co_await command(QByteArray("UIDL"));
  if (!s.ok) {
    uidlRefused_ = true;
    co_return;
  }
  // The same cap as LIST, but with 96 bytes per message.
  const qint64 cap = std::min<qint64>(kMaxListing, 96 * qint64(count_) + 64 * 1024);
  const QList<QByteArray> lines = co_await readMultilineLines(cap);
  QList<QByteArray> uidls(count_);
  for (const QByteArray &l : lines) {
    const auto entry = numberedLine(l);
    if (!entry || entry->first > count_ || !validUidl(entry->second)) continue;
    uidls[entry->first - 1] = entry->second;
  }
  // A key shared by two messages (a repeated UIDL, or two digests alike) identifies neither.
  QHash<quint32, int> seen;
  QSet<int> ambiguous;
  // The first holder of a key and every later one are all cleared: if messages 2 and 5 share a
  // key, both entries become empty and neither can be fetched or deleted by key.
  for (int i = 0; i < uidls.size(); ++i) {
    if (uidls[i].isEmpty()) continue;
    const quint32 k = keyOfUidl(uidls[i]);
    const auto it = seen.constFind(k);
    if (it != seen.constEnd()) {
      ambiguous.insert(i);
      ambiguous.insert(*it);
    } else {
      seen.insert(k, i);
    }
  }
  for (const int i : ambiguous) uidls[i].clear();
  uidls_ = uidls;
}

// sequence is always set; uid only when the message has a UIDL that is unambiguous; size only when
// LIST gave one.
MessageMeta Pop3Client::metaOf(int number) const {
  MessageMeta m;
  m.sequence = number;
  if (uidls_ && number >= 1 && number <= uidls_->size() && !(*uidls_)[number - 1].isEmpty())
    m.uid = keyOfUidl((*uidls_)[number - 1]);
  if (sizes_ && number >= 1 && number <= sizes_->size() && (*sizes_)[number - 1] >= 0)
    m.size = (*sizes_)[number - 1];
  return m;
}

// Maps keys back to this session's numbers in the callers' order, dropping unknown keys and
// repeats; without a UIDL table the result is always empty.
QList<int> Pop3Client::numbersOf(const QList<quint32> &uids) const {
  QList<int> out;
  if (!uidls_) return out;
  QHash<quint32, int> byKey;
  for (int i = 0; i < uidls_->size(); ++i)
    if (!(*uidls_)[i].isEmpty()) byKey.insert(keyOfUidl((*uidls_)[i]), i + 1);
  for (const quint32 uid : uids) {
    const int n = byKey.value(uid, 0);
    if (n > 0 && !out.contains(n)) out.append(n);
  }
  return out;
}

// Uses RETR when forced, or when whole-if-small is asked and the listed size is known and within
// downloadLimit. Otherwise it uses TOP n 0 for headers only, or returns meta without content when
// TOP is not offered or refused.
QCoro::Task<MimeMessagePtr> Pop3Client::retrieve(int number, bool wholeIfSmall, bool forceWhole) {
  const MessageMeta meta = metaOf(number);
  const qint64 size = meta.size.value_or(-1);
  const bool whole = forceWhole || (wholeIfSmall && size >= 0 && size <= options_.downloadLimit);
  if (whole) {
    const Status s = co_await command(QByteArray("RETR ") + QByteArray::number(number));
    if (!s.ok) refuse(s, MailError::Kind::Refused);
    // The listed size is the message's; allow for line-end differences, never much more.
    const qint64 cap = size >= 0 ? 2 * size + 64 * 1024 : kMaxUnsizedMessage;
    const QByteArray raw = co_await readMultiline(cap);
    co_return parseOrEmpty(raw, meta, true);
  }
  if (capaKnown_ && !hasCapability(text("TOP")))
    co_return MimeMessage::fromFields(meta, std::nullopt, std::nullopt, std::nullopt);
  const Status s = co_await command(QByteArray("TOP ") + QByteArray::number(number) + " 0");
  if (!s.ok) co_return MimeMessage::fromFields(meta, std::nullopt, std::nullopt, std::nullopt);
  const QByteArray headers = co_await readMultiline(kMaxHeaderBlock);
  co_return parseOrEmpty(headers, meta, false);
}

// Retrieves one message after another; a failure on any of them throws and discards the ones
// already fetched.
QCoro::Task<QList<MimeMessagePtr>> Pop3Client::fetchNumbers(QList<int> numbers, bool wholeIfSmall) {
  QList<MimeMessagePtr> out;
  for (const int n : numbers) {
    MimeMessagePtr m = co_await retrieve(n, wholeIfSmall, false);
    out.append(std::move(m));
  }
  co_return out;
}

// Created on first use; mailboxes_ then holds this one mailbox.
MailboxPtr Pop3Client::inbox() {
  if (!inbox_) {
    inbox_ = makeInbox();
    inbox_->messageCount = count_;
    mailboxes_ = {inbox_};
  }
  return inbox_;
}

// ---- the interface ----

QCoro::Task<void> Pop3Client::connectToServer() {
  // The turn is held until this coroutine ends, covering the session, the UIDL load and the
  // baseline for the watch.
  const TurnQueue::Turn turn = co_await turns_.take();
  co_await openSession();
  co_await loadUidls();
  // What is there now is not new: the watch reports what arrives from here on.
  if (uidls_) {
    knownUidls_ = QSet<QByteArray>(uidls_->begin(), uidls_->end());
    // The empty entries of missing or ambiguous UIDLs are kept out of the baseline.
    knownUidls_->remove(QByteArray());
  }
  knownCount_ = count_;
  selected_ = inbox();  // a POP3 session always has the one maildrop open
}

// Stops the watch first, so that a running round gives back its turn, then takes a turn and sends
// QUIT.
QCoro::Task<void> Pop3Client::disconnectFromServer() {
  try {
    co_await stopWatch();
    const TurnQueue::Turn turn = co_await turns_.take();
    co_await endSession();
  } catch (const std::exception &) {
    // Leaving never fails: the session is dropped below whatever happened.
  }
  // Runs even when stopping the watch or quitting threw, so the client always ends up
  // disconnected.
  dropSession();
  connected_ = false;
}

bool Pop3Client::isConnected() const { return connected_; }

QCoro::Task<QList<MailboxPtr>> Pop3Client::listMailboxes(QList<MailboxFlag>) {
  co_return QList<MailboxPtr>{inbox()};
}

QCoro::Task<MailboxPtr> Pop3Client::createMailbox(QString) {
  throw unsupported(kNoFolders);
  co_return MailboxPtr{};
}

QCoro::Task<MailboxPtr> Pop3Client::select(MailboxPtr mailbox) {
  // Only the inbox can be selected; a null mailbox is taken as the inbox.
  if (mailbox && mailbox != inbox() && mailbox->path.compare(QLatin1String("INBOX"), Qt::CaseInsensitive) != 0)
    throw unsupported(kNoFolders);
  const TurnQueue::Turn turn = co_await turns_.take();
  co_await openSession();  // a POP3 session never sees mail that arrived after its login
  const MailboxPtr box = inbox();
  box->messageCount = count_;
  selected_ = box;
  co_return box;
}

MailboxPtr Pop3Client::selectedMailbox() const { return selected_; }

// Page 1 holds the highest numbers, in ascending order within the page. With 25 messages and a
// pageSize of 10, page 1 is 16 to 25, page 2 is 6 to 15, page 3 is 1 to 5, and page 4 is empty.
QCoro::Task<QList<MimeMessagePtr>> Pop3Client::fetchPage(int page, int pageSize) {
  const TurnQueue::Turn turn = co_await turns_.take();
  co_await ensureSession();
  QList<int> numbers;
  if (page >= 1 && pageSize >= 1) {
    const qint64 hi = qint64(count_) - qint64(pageSize) * (page - 1);
    const qint64 lo = std::max<qint64>(1, qint64(count_) - qint64(pageSize) * page + 1);
    for (qint64 n = lo; n <= hi; ++n) numbers.append(int(n));
  }
  if (numbers.isEmpty()) co_return QList<MimeMessagePtr>{};
  co_await loadSizes();
  co_await loadUidls();
  QList<MimeMessagePtr> out = co_await fetchNumbers(numbers, true);
  co_return out;
}

QCoro::Task<QList<MimeMessagePtr>> Pop3Client::fetchByUids(QList<quint32> uids) {
  QList<MimeMessagePtr> out = co_await fetchKeyed(std::move(uids), false);
  co_return out;
}

QCoro::Task<QList<MimeMessagePtr>> Pop3Client::fetchWholeIfSmall(QList<quint32> uids) {
  QList<MimeMessagePtr> out = co_await fetchKeyed(std::move(uids), true);
  co_return out;
}

QCoro::Task<QList<MimeMessagePtr>> Pop3Client::fetchKeyed(QList<quint32> uids, bool wholeIfSmall) {
  const TurnQueue::Turn turn = co_await turns_.take();
  co_await ensureSession();
  co_await loadSizes();
  co_await loadUidls();
  QList<MimeMessagePtr> out = co_await fetchNumbers(numbersOf(uids), wholeIfSmall);
  co_return out;
}

// Finds the number by key; a message without a key falls back to its sequence only when this
// session has no UIDL table. If no number is found, it throws Refused with kGone.
QCoro::Task<MimeMessagePtr> Pop3Client::fetchWhole(MessageMeta message) {
  const TurnQueue::Turn turn = co_await turns_.take();
  co_await ensureSession();
  co_await loadSizes();
  co_await loadUidls();
  int number = 0;
  if (message.uid) {
    const QList<int> found = numbersOf({*message.uid});
    if (!found.isEmpty()) number = found.first();
  } else if (!uidls_ && message.sequence >= 1 && message.sequence <= count_) {
    number = message.sequence;  // a server without UIDL: numbers are all there is
  }
  if (number < 1) throw MailError(MailError::Kind::Refused, QString::fromLatin1(kGone));
  MimeMessagePtr m = co_await retrieve(number, false, true);
  co_return m;
}

QCoro::Task<FetchedPart> Pop3Client::fetchPart(MessageMeta, QString) {
  throw unsupported(kNoParts);
  co_return FetchedPart{};
}

QCoro::Task<QList<quint32>> Pop3Client::sortByDateDescending(std::optional<QDate>) {
  throw unsupported(kNoSort);
  co_return QList<quint32>{};
}

QCoro::Task<QList<MimeMessagePtr>> Pop3Client::search(QString, int) {
  throw unsupported(kNoSearch);
  co_return QList<MimeMessagePtr>{};
}

QCoro::Task<void> Pop3Client::storeFlags(QList<MessageMeta>, QStringList, bool) {
  throw unsupported(kNoFlags);
  co_return;
}

QCoro::Task<void> Pop3Client::moveMessages(QList<quint32>, MailboxPtr) {
  throw unsupported(kNoFolders);
  co_return;
}

QCoro::Task<void> Pop3Client::copyMessages(QList<quint32>, MailboxPtr) {
  throw unsupported(kNoFolders);
  co_return;
}

QCoro::Task<void> Pop3Client::expunge(QList<quint32>) {
  throw unsupported(kNoExpunge);
  co_return;
}

QCoro::Task<void> Pop3Client::deleteAll() {
  throw unsupported(kNoDeleteAll);
  co_return;
}

QCoro::Task<void> Pop3Client::append(MailboxPtr, QByteArray, QStringList) {
  throw unsupported(kNoAppend);
  co_return;
}

// Every message must carry a key; one without a key fails the whole call before any turn is taken
// or any command sent.
QCoro::Task<void> Pop3Client::deleteMessages(QList<MessageMeta> messages) {
  if (messages.isEmpty()) co_return;
  QList<quint32> keys;
  for (const MessageMeta &m : messages) {
    if (!m.uid) throw unsupported(kNoUidl);
    keys.append(*m.uid);
  }
  const TurnQueue::Turn turn = co_await turns_.take();
  co_await ensureSession();
  co_await loadUidls();
  if (!uidls_) throw unsupported(kNoUidl);
  // Numbers of this session; messages another client already removed are skipped.
  QList<int> numbers = numbersOf(keys);
  // Marked in ascending number order; keys no longer present on the server simply yield no number.
  std::sort(numbers.begin(), numbers.end());
  if (numbers.isEmpty()) co_return;
  std::optional<Status> refused;
  for (const int n : numbers) {
    const Status s = co_await command(QByteArray("DELE ") + QByteArray::number(n));
    if (!s.ok) {
      refused = s;
      break;
    }
  }
  if (refused) {
    // All or nothing: take back the marks made so far.
    const Status reset = co_await command(QByteArray("RSET"));
    Q_UNUSED(reset);
    refuse(*refused, MailError::Kind::Refused);
  }
  // The server removes marked messages only when the session ends with QUIT.
  const Status quit = co_await command(QByteArray("QUIT"));
  const QPointer<MailConnection> c = conn_;
  if (c) co_await c->close(1s);
  // Dropped after QUIT because numbers shift once the deletions are committed; the next operation
  // reconnects.
  dropSession();
  if (!quit.ok) refuse(quit, MailError::Kind::Refused);
  // Adjusts the local count by the number marked, never below zero, instead of issuing a new STAT.
  if (inbox_) inbox_->messageCount = std::max(0, inbox_->messageCount - int(numbers.size()));
}

// ---- watch ----

void Pop3Client::startWatch(int minutes) {
  if (!watchTimer_) {
    watchTimer_ = new QTimer(this);
    connect(watchTimer_, &QTimer::timeout, this, &Pop3Client::onWatchTimer);
  }
  // The interval is minutes × watchMinute_, with at least one minute.
  watchTimer_->setInterval(std::max(1, minutes) * watchMinute_);
  watchTimer_->start();
}

bool Pop3Client::isWatching() const { return watchTimer_ && watchTimer_->isActive(); }

void Pop3Client::onWatchTimer() {
  // A tick that arrives while a round is still running is skipped, so rounds never overlap.
  if (watchRunning_) return;
  watchRunning_ = true;
  watchRound();  // catches its own failures
}

QCoro::Task<void> Pop3Client::stopWatch() {
  if (watchTimer_) watchTimer_->stop();
  // Loops until no round is running. It aborts the connection only while a round holds a session,
  // and sets watchStopping_ so that the resulting failure is not reported as a lost connection.
  while (watchRunning_) {
    if (watchInSession_ && conn_) {
      watchStopping_ = true;
      conn_->abort();  // end the round now rather than at its time-outs
    }
    // Waits without a time-out for watchTickDone, which every round emits at its end, whether it
    // succeeded or failed.
    const bool ended = co_await signalWait(this, &Pop3Client::watchTickDone);
    Q_UNUSED(ended);
  }
  watchStopping_ = false;
}

QCoro::Task<void> Pop3Client::watchRound() {
  try {
    const TurnQueue::Turn turn = co_await turns_.take();
    // Checked after the turn is taken, because the watch may have been stopped while this round
    // waited.
    if (isWatching()) {
      watchInSession_ = true;
      // Opens a new session each round, so STAT, LIST and UIDL describe the maildrop as it is now.
      co_await openSession();
      co_await loadSizes();
      co_await loadUidls();
      QList<int> fresh;
      if (uidls_) {
        QSet<QByteArray> now(uidls_->begin(), uidls_->end());
        now.remove(QByteArray());
        // With no baseline yet, the current UIDLs are only recorded and nothing is reported.
        if (knownUidls_)
          for (int i = 0; i < uidls_->size(); ++i)
            if (!(*uidls_)[i].isEmpty() && !knownUidls_->contains((*uidls_)[i])) fresh.append(i + 1);
        knownUidls_ = now;
      } else {
        // Without UIDL, only the numbers above the last count are new: with knownCount_ 3 and
        // count_ 5, messages 4 and 5.
        if (knownCount_ >= 0)
          for (int n = knownCount_ + 1; n <= count_; ++n) fresh.append(n);
        knownCount_ = count_;
      }
      // Keeps the last 100 numbers: out of 150 new messages, mid(50) keeps the 51st to the 150th.
      if (fresh.size() > kMaxReportedPerRound) fresh = fresh.mid(fresh.size() - kMaxReportedPerRound);
      for (const int n : fresh) {
        if (!isWatching()) break;
        MimeMessagePtr m = co_await retrieve(n, true, false);
        Q_EMIT newMessage(m);
      }
    }
  } catch (const std::exception &) {
    // A round that cannot reach the server ends the watch: the client reports itself
    // disconnected, and the next connect starts over.
    dropSession();
    // When stopWatch caused the failure, the timer is already stopped and no loss is reported.
    if (!watchStopping_) {
      if (watchTimer_) watchTimer_->stop();
      lostConnection();
    }
  }
  // Both flags are cleared before the signal, so stopWatch's loop sees the round as finished when
  // it wakes.
  watchInSession_ = false;
  watchRunning_ = false;
  Q_EMIT watchTickDone();
}

}  // namespace platform::mail
