// The list cache: the first listed messages of a view, so that it shows at once next time.
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app/mail/mail_hub.h"
#include "app/settings.h"
#include "platform/mail/imap/imap_mailbox.h"
#include "platform/mail/net/text.h"
#include "platform/os/files.h"

namespace velun {

using nlohmann::ordered_json;
using platform::mail::MailAddress;
using platform::mail::MessageMeta;

namespace {

using platform::mail::text;
// Short helpers for the compact cache keys.
std::string str(const QString &s) { return s.toStdString(); }
// nlohmann throws a type_error for a non-string, so callers check the type first.
QString qstr(const ordered_json &j) { return QString::fromStdString(j.get<std::string>()); }

// Local time without zone, milliseconds always.
QString cacheDate(const QDateTime &d) { return d.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")); }

// Every decoding error becomes std::runtime_error, which loadCache catches and turns into an empty
// list.
[[noreturn]] void bad(const std::string &what) { throw std::runtime_error(what); }

const ordered_json &field(const ordered_json &o, const char *key) {
  const auto it = o.find(key);
  // A missing key fails the whole file, not just the entry.
  if (it == o.end()) bad(std::string("missing key ") + key);
  return *it;
}

QString needString(const ordered_json &o, const char *key) {
  const ordered_json &v = field(o, key);
  if (!v.is_string()) bad(std::string("key ") + key + " is not a string");
  return qstr(v);
}

std::optional<QString> stringOrNull(const ordered_json &o, const char *key) {
  const ordered_json &v = field(o, key);
  // JSON null means absent, while a missing key is still an error.
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) bad(std::string("key ") + key + " is not a string");
  return qstr(v);
}

std::optional<qint64> integerOrNull(const ordered_json &o, const char *key, qint64 min, qint64 max) {
  const ordered_json &v = field(o, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_number_integer()) bad(std::string("key ") + key + " is not an integer");
  qint64 n = 0;
  // Unsigned values are checked against max before conversion, so a value such as 2^63 for "u"
  // fails as out of range instead of wrapping to a negative number.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > std::uint64_t(max)) bad(std::string("key ") + key + " is out of range");
    n = qint64(u);
  } else {
    n = v.get<std::int64_t>();
  }
  if (n < min || n > max) bad(std::string("key ") + key + " is out of range");
  return n;
}

QStringList stringArray(const ordered_json &o, const char *key) {
  const ordered_json &v = field(o, key);
  if (!v.is_array()) bad(std::string("key ") + key + " is not an array");
  QStringList out;
  for (const ordered_json &e : v) {
    if (!e.is_string()) bad(std::string("key ") + key + " holds a non-string");
    out.append(qstr(e));
  }
  return out;
}

}  // namespace

QString MailHub::cacheFile(const MailView &v) const {
  // Base64url without padding keeps the name free of '/' and '+'. For example, a 200-byte key
  // gives 267 characters, plus 11 for prefix and suffix is 278, so that key is hashed instead.
  const QByteArray key = v.cacheKey().toUtf8();
  QString name = text("liste_") +
                 QString::fromLatin1(key.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) +
                 text(".json");
  // A deep folder path would give a name longer than file systems allow: hash those keys only.
  if (name.toUtf8().size() > 255)
    name = text("liste_sha256_") +
           QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex()) + text(".json");
  return dataDir() + text("/cache/") + name;
}

QByteArray MailHub::encodeCache(const QList<MsgPtr> &list) {
  ordered_json array = ordered_json::array();
  // Only the first cacheEntries rows of the list are written.
  const qsizetype n = std::min<qsizetype>(list.size(), timing_.cacheEntries);
  for (qsizetype i = 0; i < n; ++i) {
    const MsgPtr &m = list.at(i);
    const MessageMeta meta = m->mime ? m->mime->meta() : MessageMeta{};
    ordered_json o;
    o["a"] = str(m->account ? m->account->id : QString());
    o["bp"] = m->box ? m->box->encodedPath.toStdString() : std::string();
    o["bn"] = m->box ? m->box->encodedName.toStdString() : std::string();
    // The separator is stored as a one-character string. decodeCache falls back to '/' when it is
    // empty.
    o["bs"] = str(m->box ? QString(m->box->separator) : QString());
    ordered_json bf = ordered_json::array();
    if (m->box)
      for (MailboxFlag f : allMailboxFlags())
        if (m->box->flags.has(f)) bf.push_back(str(mailboxFlagName(f)));
    o["bf"] = bf;
    // Absent UID, sequence 0, absent size and a missing sender are written as JSON null.
    o["u"] = meta.uid ? ordered_json(std::uint64_t(*meta.uid)) : ordered_json(nullptr);
    o["q"] = meta.sequence > 0 ? ordered_json(std::int64_t(meta.sequence)) : ordered_json(nullptr);
    ordered_json f = ordered_json::array();
    for (const QString &flag : meta.flags) f.push_back(str(flag));
    o["f"] = f;
    o["z"] = meta.size ? ordered_json(std::int64_t(*meta.size)) : ordered_json(nullptr);
    const auto sender = m->sender();
    o["fn"] = sender ? ordered_json(str(sender->name)) : ordered_json(nullptr);
    o["fe"] = sender ? ordered_json(str(sender->address)) : ordered_json(nullptr);
    o["s"] = str(m->subject());
    o["d"] = str(cacheDate(m->date()));
    // Only whether a list-unsubscribe header exists is kept, not its value.
    o["ls"] = bool(m->mime && m->mime->header("list-unsubscribe"));
    o["at"] = m->hasAttachments();
    // The preview is cut to cachePreviewLength UTF-16 units to keep the file small.
    o["p"] = str(cutUtf16(m->preview(), timing_.cachePreviewLength));
    array.push_back(std::move(o));
  }
  // The replace handler swaps invalid UTF-8 for a replacement character instead of throwing during
  // the dump.
  const std::string out = array.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  return QByteArray(out.data(), qsizetype(out.size()));
}

QList<MsgPtr> MailHub::decodeCache(const QByteArray &bytes) const {
  // A parse error throws from nlohmann and is caught by loadCache like any other failure.
  const ordered_json doc = ordered_json::parse(bytes.constBegin(), bytes.constEnd());
  if (!doc.is_array()) bad("the top level is not an array");
  QList<MsgPtr> out;
  for (const ordered_json &o : doc) {
    if (!o.is_object()) bad("an entry is not an object");
    const QString accountId = needString(o, "a");
    const QByteArray bp = needString(o, "bp").toUtf8();
    // The ranges ensure the casts below fit: a UID fits quint32, and a sequence number fits int.
    const auto uid = integerOrNull(o, "u", 1, 0xFFFFFFFFLL);
    const auto seq = integerOrNull(o, "q", 1, 0x7FFFFFFFLL);
    const QStringList flags = stringArray(o, "f");
    const auto size = integerOrNull(o, "z", 0, std::numeric_limits<qint64>::max());
    const auto fn = stringOrNull(o, "fn");
    const auto fe = stringOrNull(o, "fe");
    const QString subject = needString(o, "s");
    const QString d = needString(o, "d");
    const ordered_json &ls = field(o, "ls");
    if (!ls.is_boolean()) bad("key ls is not a bool");
    const ordered_json &at = field(o, "at");
    if (!at.is_null() && !at.is_boolean()) bad("key at is not a bool");
    const auto preview = stringOrNull(o, "p");
    // Same format as cacheDate writes. Without a zone, the time is read as local time.
    const QDateTime date = QDateTime::fromString(d, Qt::ISODateWithMs);
    if (!date.isValid()) bad("the date cannot be read");

    const AccountPtr account = AccountStore::instance().byId(accountId);
    // Entries of accounts that no longer exist are dropped quietly, after their fields have still
    // been checked.
    if (!account) continue;
    MailboxPtr box;
    // The account's current folder with the same encoded path is reused, so the row shares the
    // live mailbox object.
    for (const MailboxPtr &b : folders(accountId))
      if (b->encodedPath == bp) box = b;
    // When no current folder matches, the mailbox is rebuilt from the stored name, separator and
    // flags, reading those keys only here.
    if (!box) {
      const QString bn = needString(o, "bn");
      const QString bs = needString(o, "bs");
      box = platform::mail::makeMailbox(bn.toUtf8(), bp, bs.isEmpty() ? QLatin1Char('/') : bs.at(0), {});
      for (const QString &name : stringArray(o, "bf"))
        if (const auto flag = mailboxFlagFromName(name)) box->flags.add(*flag);
    }

    MessageMeta meta;
    meta.uid = uid ? std::optional<quint32>(quint32(*uid)) : std::nullopt;
    meta.sequence = seq ? int(*seq) : 0;
    meta.flags = flags;
    meta.size = size;
    std::optional<MailAddress> from;
    if (fe) from = MailAddress{fn.value_or(QString()), *fe};
    const MimeMessagePtr mime = platform::mail::MimeMessage::fromFields(
        meta, from, subject, date, ls.get<bool>() ? text("<cache>") : QString());
    auto msg = std::make_shared<Msg>(account, box, mime);
    // Marks the row as coming from the cache with no known UIDVALIDITY. groupStep checks
    // uidsHoldIn before acting on any row.
    msg->uidValidity = 0;
    msg->cached = true;
    // A null "at" leaves the message's own attachment value.
    if (!at.is_null()) msg->attachments = at.get<bool>();
    msg->previewText = preview;
    // Rows hidden by a move still running are not brought back by a cache load.
    if (hidden_.contains(msg->key())) continue;
    out.append(msg);
  }
  return out;
}

QCoro::Task<void> MailHub::saveCache(MailView v, QList<MsgPtr> list) {
  QString failure;
  // Both a write that reports failure and a throwing encode are only logged, so the caller is
  // never interrupted.
  try {
    const QString file = cacheFile(v);
    const QByteArray bytes = encodeCache(list);
    const bool ok = co_await platform::os::writeFileWhole(file, bytes);
    if (!ok) failure = text("cannot write ") + QFileInfo(file).fileName();
  } catch (const std::exception &e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!failure.isEmpty()) qDebug().noquote() << text("VELUN MAIL cache : ") + failure;
}

QCoro::Task<QList<MsgPtr>> MailHub::loadCache(MailView v) {
  QPointer<MailHub> self(this);
  const QString file = cacheFile(v);
  // A missing file is the normal first run: an empty list, with nothing logged.
  if (!QFileInfo::exists(file)) co_return QList<MsgPtr>();
  QString failure;
  QList<MsgPtr> out;
  const std::optional<QByteArray> bytes = co_await platform::os::readFileWhole(file);
  // If the hub was destroyed while reading, decodeCache must not run, since it uses the hub's
  // folders and hidden set.
  if (!self) co_return QList<MsgPtr>();
  if (!bytes) {
    failure = text("cannot read ") + QFileInfo(file).fileName();
  } else {
    try {
      out = decodeCache(*bytes);
    } catch (const std::exception &e) {
      failure = QString::fromUtf8(e.what());
      out.clear();
    }
  }
  if (!failure.isEmpty()) {
    qDebug().noquote() << text("VELUN MAIL cache illisible : ") + failure;
    // Any read or decode failure throws away every entry, so a partly valid file never shows half
    // a list.
    co_return QList<MsgPtr>();
  }
  co_return out;
}

// Detached: the write never fails, and nothing of the hub is used once the bytes are made.
void MailHub::startCacheWrite(MailView v, QList<MsgPtr> list) { saveCache(std::move(v), std::move(list)); }

}  // namespace velun
