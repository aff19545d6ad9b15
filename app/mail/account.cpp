/*
 * Reads and writes mail accounts as JSON and keeps one process-wide list of them.
 * Account::fromJson and ServerSettings::fromJson read each key through the helpers below: a
 * missing or null key keeps the struct's default, and a wrong type or an out-of-range number
 * throws AccountFormatError. toJson writes every key back so that a saved account reads back the
 * same. AccountStore::load fills the list and records what must not be overwritten, and write
 * honours that record. save, add and remove notify before they write, and pictures are checked by
 * decoding them off the event loop before they are copied into the avatars folder.
 */
#include "app/mail/account.h"

#include <QBuffer>
#include <QDateTime>
#include <QFileInfo>
#include <QImageReader>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <limits>

#include "app/mail/secret.h"
#include "app/settings.h"
#include "platform/os/files.h"

namespace velun {

namespace {

using Json = nlohmann::ordered_json;
using platform::mail::SocketType;

// Every reading error ends here and names the key, so load can catch AccountFormatError for each
// element and stop at the first bad one.
[[noreturn]] void bad(const char *key) { throw AccountFormatError(std::string("unreadable account value: ") + key); }

// Missing or null: nullptr; present with another type than `want`: error.
const Json *field(const Json &j, const char *key) {
  auto it = j.find(key);
  // A key holding JSON null counts as missing, so the null avatar that toJson writes reads back as
  // no avatar, and a null string keeps the default.
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

QString stringOr(const Json &j, const char *key, const QString &fallback) {
  const Json *v = field(j, key);
  if (!v) return fallback;
  if (!v->is_string()) bad(key);
  return QString::fromStdString(v->get<std::string>());
}

bool boolOr(const Json &j, const char *key, bool fallback) {
  const Json *v = field(j, key);
  if (!v) return fallback;
  if (!v->is_boolean()) bad(key);
  return v->get<bool>();
}

// An integer within [lo, hi]; a real number, a string or an integer out of range is unreadable.
qint64 integerOr(const Json &j, const char *key, qint64 fallback, qint64 lo, qint64 hi) {
  const Json *v = field(j, key);
  if (!v) return fallback;
  // The parser gives non-negative integers the unsigned type, so these are checked against hi
  // only, and negative ones reach the signed branch below. A real number such as 993.0 passes
  // neither test and is refused.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > std::uint64_t(hi)) bad(key);
    return qint64(u);
  }
  if (!v->is_number_integer()) bad(key);
  const auto i = v->get<std::int64_t>();
  if (i < lo || i > hi) bad(key);
  return i;
}

std::string utf8(const QString &s) { return s.toStdString(); }

// Created on the first instance() call and never parented; only resetForTesting deletes it, which
// is why the coroutines below check a QPointer again after each wait.
AccountStore *g_store = nullptr;

}  // namespace

// ---- ServerSettings ----

ServerSettings ServerSettings::fromJson(const Json &j) {
  if (!j.is_object()) throw AccountFormatError("a server is not an object");
  ServerSettings s;
  s.host = stringOr(j, "host", s.host);
  // Any int is accepted here; a port outside 0..65535, a negative one included, is kept as written
  // and becomes 0 only in toMailAccount.
  s.port = int(integerOr(j, "port", s.port, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  s.security = stringOr(j, "security", s.security);
  return s;
}

Json ServerSettings::toJson() const {
  Json j = Json::object();
  j["host"] = utf8(host);
  j["port"] = port;
  j["security"] = utf8(security);
  return j;
}

// Plain, and any value not named in the switch, falls out of it to "none".
QString ServerSettings::securityOf(SocketType type) {
  switch (type) {
    case SocketType::Tls:
      return QStringLiteral("ssl");
    case SocketType::StartTls:
    case SocketType::PlainUpgradable:
      return QStringLiteral("starttls");
    case SocketType::Plain:
      break;
  }
  return QStringLiteral("none");
}

SocketType ServerSettings::socketTypeOf(const QString &security) {
  if (security == QLatin1String("ssl")) return SocketType::Tls;
  if (security == QLatin1String("starttls")) return SocketType::StartTls;
  return SocketType::Plain;
}

// ---- Account ----

Account Account::fromJson(const Json &j) {
  if (!j.is_object()) throw AccountFormatError("an account is not an object");
  Account a;
  const Json *id = field(j, "id");
  // Unlike the other keys, the id has no default: an element without a string id is unreadable.
  if (!id || !id->is_string()) bad("id");
  a.id = QString::fromStdString(id->get<std::string>());
  a.email = stringOr(j, "email", a.email);
  a.name = stringOr(j, "name", a.name);
  a.label = stringOr(j, "label", a.label);
  a.protocol = stringOr(j, "protocol", a.protocol);
  const Json *in = field(j, "incoming");
  if (!in || !in->is_object()) bad("incoming");
  a.incoming = ServerSettings::fromJson(*in);
  const Json *out = field(j, "outgoing");
  if (!out || !out->is_object()) bad("outgoing");
  a.outgoing = ServerSettings::fromJson(*out);
  a.login = stringOr(j, "login", a.login);
  a.secret = stringOr(j, "secret", a.secret);
  // ARGB as an unsigned 32-bit value; a signed 32-bit form of it is read too.
  a.color = quint32(integerOr(j, "color", a.color, std::numeric_limits<qint32>::min(),
                              std::numeric_limits<quint32>::max()));
  // The avatar stays unset when the key is missing or null, and only a string replaces it.
  if (const Json *v = field(j, "avatar")) {
    if (!v->is_string()) bad("avatar");
    a.avatar = QString::fromStdString(v->get<std::string>());
  }
  a.signature = stringOr(j, "signature", a.signature);
  a.signatureDelta = stringOr(j, "signatureDelta", a.signatureDelta);
  a.signatureHtml = boolOr(j, "signatureHtml", a.signatureHtml);
  a.signatureOnReply = boolOr(j, "signatureOnReply", a.signatureOnReply);
  return a;
}

Json Account::toJson() const {
  Json j = Json::object();
  j["id"] = utf8(id);
  j["email"] = utf8(email);
  j["name"] = utf8(name);
  j["label"] = utf8(label);
  j["protocol"] = utf8(protocol);
  j["incoming"] = incoming.toJson();
  j["outgoing"] = outgoing.toJson();
  j["login"] = utf8(login);
  j["secret"] = utf8(secret);
  // Written as unsigned, so 0xFF00B8E6 is stored as 4278237414 and read back through integerOr's
  // unsigned branch; a file holding the signed form -16729882 reads back to the same quint32.
  j["color"] = std::uint64_t(color);
  j["avatar"] = avatar ? Json(utf8(*avatar)) : Json(nullptr);
  j["signature"] = utf8(signature);
  j["signatureDelta"] = utf8(signatureDelta);
  j["signatureHtml"] = signatureHtml;
  j["signatureOnReply"] = signatureOnReply;
  return j;
}

QString Account::title() const { return label.isEmpty() ? email : label; }

QString Account::password() const { return unprotectSecret(secret); }

platform::mail::MailAddress Account::address() const { return {name, email}; }

QColor Account::colorValue() const { return QColor::fromRgba(color); }

QString initialsOf(const QString &text) {
  static const QRegularExpression separators(QStringLiteral("[\\s@._-]+"),
                                             QRegularExpression::UseUnicodePropertiesOption);
  const QStringList pieces = text.split(separators, Qt::SkipEmptyParts);
  // The first code point, so a letter outside the BMP is not cut in half.
  auto first = [](const QString &piece) {
    return piece.left(piece.size() >= 2 && piece[0].isHighSurrogate() && piece[1].isLowSurrogate() ? 2 : 1);
  };
  // For "jane.doe" the pieces are jane and doe, giving "JD"; a text made only of separators, such
  // as "@.", yields no piece and so "?".
  if (pieces.isEmpty()) return QStringLiteral("?");
  QString initials = first(pieces[0]);
  if (pieces.size() > 1) initials += first(pieces[1]);
  return initials.toUpper();
}

QString Account::initials() const { return initialsOf(name.isEmpty() ? email : name); }

// Both parts are base 36 with lower-case digits, so every id matches the [0-9a-z]+ that
// importAvatar demands. The random part is one to four digits, since 0x100000 is below 36^4, and
// there is no separator between the two parts.
QString Account::newId() {
  return QString::number(QDateTime::currentMSecsSinceEpoch(), 36) +
         QString::number(QRandomGenerator::global()->bounded(0x100000), 36);
}

platform::mail::MailAccount Account::toMailAccount() const {
  using platform::mail::ServerType;
  // A port out of range, a negative one included, becomes 0 instead of wrapping into a quint16.
  auto port = [](int p) { return p >= 0 && p <= 65535 ? quint16(p) : quint16(0); };
  platform::mail::MailAccount m;
  m.name = title();
  m.email = email;
  m.userName = name;
  m.login = login;
  m.password = password();
  m.incoming = {protocol == QLatin1String("pop") ? ServerType::Pop3 : ServerType::Imap, incoming.host,
                port(incoming.port), ServerSettings::socketTypeOf(incoming.security)};
  m.outgoing = {ServerType::Smtp, outgoing.host, port(outgoing.port), ServerSettings::socketTypeOf(outgoing.security)};
  // The domain is the text after the last '@', trimmed; with no '@', or only blanks after it,
  // kFallbackClientDomain is used.
  const qsizetype at = email.lastIndexOf(QLatin1Char('@'));
  m.clientDomain = at >= 0 ? email.mid(at + 1).trimmed() : QString();
  if (m.clientDomain.isEmpty()) m.clientDomain = QString::fromLatin1(kFallbackClientDomain);
  m.separator = QLatin1Char('/');
  return m;
}

// ---- AccountStore ----

AccountStore &AccountStore::instance() {
  if (!g_store) g_store = new AccountStore();
  return *g_store;
}

void AccountStore::resetForTesting() {
  delete g_store;
  g_store = nullptr;
}

// Empty when there is no data folder; load then returns at once and write reports false.
QString AccountStore::file() const {
  const QString dir = dataDir();
  return dir.isEmpty() ? QString() : dir + QStringLiteral("/accounts.json");
}

QString AccountStore::avatarsDir() const {
  const QString dir = dataDir();
  return dir.isEmpty() ? QString() : dir + QStringLiteral("/avatars");
}

AccountPtr AccountStore::byId(const QString &id) const {
  for (const auto &a : accounts_)
    if (a->id == id) return a;
  return nullptr;
}

QCoro::Task<void> AccountStore::load() {
  // The store may be deleted while the read is pending, so self is checked before any member is
  // touched.
  QPointer<AccountStore> self(this);
  const QString path = file();
  if (path.isEmpty()) co_return;
  const std::optional<QByteArray> bytes = co_await platform::os::readFileWhole(path);
  if (!self) co_return;
  if (!bytes) {
    // There but unreadable (a pipe, too large, no permission): it may hold accounts, so it is
    // never replaced.
    if (QFileInfo::exists(path)) unreadableFile_ = true;
    co_return;
  }
  // Whatever is not read whole is kept aside before the next write replaces it.
  const bool blank = bytes->trimmed().isEmpty();
  Json doc;
  try {
    doc = Json::parse(bytes->cbegin(), bytes->cend());
  } catch (const std::exception &) {
    // An empty or whitespace-only file fails to parse but holds nothing worth a backup, so the
    // next write simply replaces it.
    if (!blank) keepAside_ = *bytes;
    co_return;
  }
  if (!doc.is_array()) {
    keepAside_ = *bytes;
    co_return;
  }
  // The list is cleared only once the file has parsed as an array; on every earlier return it
  // keeps what it already held.
  accounts_.clear();
  for (const Json &element : doc) {
    try {
      accounts_.append(std::make_shared<Account>(Account::fromJson(element)));
    } catch (const AccountFormatError &) {
      keepAside_ = *bytes;
      // The elements read before this one stay in the list, and the whole file is kept aside so
      // the entries after the bad one survive in the backup.
      break;
    }
  }
  // Merely encoded passwords are protected, and written back that way, once the key can be had:
  // the start-up does not wait for the keyring.
  for (const auto &a : accounts_) {
    if (a->secret.startsWith(QLatin1String("b64:"))) {
      // Started and not awaited, so load returns before the keyring answers. The break starts it
      // at most once, and the task itself goes over every account.
      [[maybe_unused]] QCoro::Task<void> migrating = protectLegacySecrets();
      break;
    }
  }
}

QCoro::Task<void> AccountStore::protectLegacySecrets() {
  QPointer<AccountStore> self(this);
  co_await prepareProtection();
  if (!self) co_return;
  bool migrated = false;
  for (const auto &a : accounts_) {
    // Only what is still the encoded form: a password changed meanwhile stays as it is.
    if (const auto protectedForm = reprotectLegacySecret(a->secret)) {
      a->secret = *protectedForm;
      migrated = true;
    }
  }
  // Written only when at least one secret changed, and without the changed signal.
  if (migrated) co_await write();
}

QCoro::Task<bool> AccountStore::write() {
  QPointer<AccountStore> self(this);
  const QString path = file();
  // A file that exists but could not be read is never overwritten. Nothing here clears the flag,
  // so every write fails for as long as this store lives.
  if (path.isEmpty() || unreadableFile_) co_return false;
  Json list = Json::array();
  for (const auto &a : accounts_) list.push_back(a->toJson());
  // dump replaces invalid UTF-8 in a string instead of throwing, and -1 writes the list on one
  // line.
  const QByteArray data = QByteArray::fromStdString(list.dump(-1, ' ', false, Json::error_handler_t::replace));
  bool ok = false;
  if (keepAside_) {
    // Taken out before the wait, so a write issued meanwhile does not back up the same bytes a
    // second time.
    const QByteArray aside = std::move(*keepAside_);
    keepAside_.reset();
    ok = co_await platform::os::writeFileWhole(path, data, path + QStringLiteral(".bak"), aside);
    // Nothing was replaced: try again with the next write.
    if (!ok && self && !self->keepAside_) self->keepAside_ = aside;
  } else {
    ok = co_await platform::os::writeFileWhole(path, data);
  }
  co_return ok;
}

QCoro::Task<bool> AccountStore::save() {
  // Listeners hear of the change before the write ends, whether or not it succeeds; notifyRestored
  // lets them recover after a failure.
  Q_EMIT changed();
  const bool ok = co_await write();
  if (!ok) qWarning("VELUN MAIL: accounts.json could not be written");
  co_return ok;
}

QCoro::Task<bool> AccountStore::add(AccountPtr account) {
  // A null pointer adds nothing, yet the list is still saved and the listeners are notified.
  if (account) accounts_.append(account);
  co_return co_await save();
}

QCoro::Task<bool> AccountStore::remove(AccountPtr account) {
  accounts_.removeOne(account);
  co_return co_await save();
}

QString avatarExtension(const QString &pickedName) {
  static const QRegularExpression allowed(QStringLiteral("^[a-z0-9]{1,8}$"));
  // suffix takes what follows the last dot: "Me.PNG" gives "png" and "a.tar.gz" gives "gz", while
  // a name with no dot, or a suffix such as "jpeg~", falls back to "jpg".
  const QString ext = QFileInfo(pickedName).suffix().toLower();
  return allowed.match(ext).hasMatch() ? ext : QStringLiteral("jpg");
}

bool decodesAsPicture(const QByteArray &bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return false;
  QImageReader reader(&buffer);
  // QImageReader picks the format from the content, not the name, and only a full decode counts.
  return !reader.read().isNull();
}

QCoro::Task<QString> AccountStore::importAvatar(AccountPtr account, QString pickedName, QByteArray bytes) {
  // Matches the ids that newId makes; any other id could put separators or dots into the file
  // name.
  static const QRegularExpression safeId(QStringLiteral("^[0-9a-z]+$"));
  // The id names a file: one that could leave the folder is refused.
  if (!account || !safeId.match(account->id).hasMatch())
    throw std::runtime_error("the account id cannot name a picture file");
  const QString dir = avatarsDir();
  if (dir.isEmpty()) throw std::runtime_error("no data folder");
  // The folder is drawn in every pane and handed to the phone: only a picture goes there.
  QFuture<bool> decoding = QtConcurrent::run(decodesAsPicture, bytes);
  const bool picture = co_await decoding;
  if (!picture) throw std::runtime_error("the file is not a picture");
  // The time stamp gives each import its own file, so a new picture never overwrites the one an
  // account still points to.
  const QString path = dir + QLatin1Char('/') + account->id + QLatin1Char('-') +
                       QString::number(QDateTime::currentMSecsSinceEpoch()) + QLatin1Char('.') +
                       avatarExtension(pickedName);
  // Written with no size limit; nothing here removes an earlier picture.
  const bool ok = co_await platform::os::writeFileWhole(path, bytes, platform::os::kNoSizeLimit);
  if (!ok) throw std::runtime_error("the picture cannot be written");
  co_return path;
}

}  // namespace velun
