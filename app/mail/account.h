#pragma once
// The mail account as the app keeps it, its JSON form, and the store that owns the ordered
// list in "accounts.json" with the pictures in "avatars".
#include <QColor>
#include <QList>
#include <QObject>
#include <QString>
#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <stdexcept>

#include "platform/mail/records.h"

namespace velun {

// A JSON account object that cannot be read as one.
class AccountFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ServerSettings {
  QString host;
  int port = 993;
  QString security = QStringLiteral("ssl");  // "ssl", "starttls" or "none"

  // Missing or null keys take the defaults; a wrong type throws AccountFormatError.
  static ServerSettings fromJson(const nlohmann::ordered_json &j);
  nlohmann::ordered_json toJson() const;
  // Tls -> "ssl"; StartTls and PlainUpgradable -> "starttls"; anything else -> "none".
  static QString securityOf(platform::mail::SocketType type);
  // "ssl" -> Tls, "starttls" -> StartTls, anything else -> Plain.
  static platform::mail::SocketType socketTypeOf(const QString &security);

  bool operator==(const ServerSettings &) const = default;
};

class Account {
 public:
  QString id;
  QString email;
  QString name;
  QString label;
  QString protocol = QStringLiteral("imap");  // "imap" or "pop"
  ServerSettings incoming;
  ServerSettings outgoing;
  QString login;
  QString secret;                 // stored form of the password (see secret.h)
  quint32 color = 0xFF00B8E6u;    // ARGB
  std::optional<QString> avatar;  // full path of the picture
  QString signature;
  QString signatureDelta;         // the editor's document as JSON text
  bool signatureHtml = true;
  bool signatureOnReply = true;

  // Throws AccountFormatError for an object that is not an account (wrong types, no id,
  // incoming/outgoing not objects).
  static Account fromJson(const nlohmann::ordered_json &j);
  // All fifteen keys in order, avatar null when none.
  nlohmann::ordered_json toJson() const;

  QString title() const;     // label, else email
  QString password() const;  // the clear password, "" when the stored form cannot be read
  platform::mail::MailAddress address() const;
  QColor colorValue() const;
  QString initials() const;  // one or two upper-case letters, or "?"
  // Milliseconds since the epoch then a random number below 0x100000, both base 36.
  static QString newId();
  platform::mail::MailAccount toMailAccount() const;

  bool operator==(const Account &) const = default;
};

using AccountPtr = std::shared_ptr<Account>;

// Upper-case initials of a text: the first code point of its first piece and of its second,
// pieces being split at white space, "@", ".", "_" and "-"; "?" when there is no piece.
// Accounts and senders share them.
QString initialsOf(const QString &text);

// A TCP port a server can listen on.
inline constexpr bool isValidPort(qint64 port) { return port >= 1 && port <= 65535; }

// The fallback client domain for an address without a domain part.
inline constexpr const char *kFallbackClientDomain = "localhost";

class AccountStore : public QObject {
  Q_OBJECT

 public:
  static AccountStore &instance();
  // Test only: drops the instance and its accounts.
  static void resetForTesting();

  const QList<AccountPtr> &accounts() const { return accounts_; }

  // Reads "accounts.json"; never fails and never notifies. Stops at the first unreadable
  // element (the ones before it stay); the original file is then kept aside as
  // accounts.json.bak before the next write. Passwords still in the encoded "b64:" form are
  // protected and written back later, once the keyring gives the key (load does not wait for
  // it). A file that is there but cannot be read is never replaced.
  QCoro::Task<void> load();
  // Notifies at once, then writes the whole list. Writes never interleave; the last one issued
  // holds the latest list. False when the file could not be written: the list then lives only
  // in memory, and the file on disk is left as it was.
  QCoro::Task<bool> save();
  QCoro::Task<bool> add(AccountPtr account);
  // Appends without saving or notifying, for a caller that adds several and then saves once.
  void append(AccountPtr account) { accounts_.append(std::move(account)); }
  // Takes that very object out without saving or notifying: the undoing of append.
  void takeOut(const AccountPtr &account) { accounts_.removeOne(account); }
  // Removes that very object (nothing when absent) and saves anyway.
  QCoro::Task<bool> remove(AccountPtr account);
  AccountPtr byId(const QString &id) const;
  // After a save that failed and whose change the caller undid: tells the listeners that the
  // list is again what the file holds, without writing.
  void notifyRestored() { Q_EMIT changed(); }

  QString file() const;
  QString avatarsDir() const;
  // Copies a picked picture into "avatars" as <id>-<epoch ms>.<ext> and returns its path; does
  // not set `avatar` and does not save. Throws std::runtime_error for an id that is not
  // [0-9a-z]+, for bytes that do not decode as a picture, or when the file cannot be written.
  QCoro::Task<QString> importAvatar(AccountPtr account, QString pickedName, QByteArray bytes);

 Q_SIGNALS:
  void changed();

 private:
  AccountStore() = default;
  // Writes the list without notifying; true when the file was written.
  QCoro::Task<bool> write();
  // Protects the passwords still merely encoded ("b64:") and writes them back.
  QCoro::Task<void> protectLegacySecrets();

  QList<AccountPtr> accounts_;
  // The file as it was loaded, when it could not be read whole: kept aside before the first
  // rewrite so that the accounts after the bad entry are not lost.
  std::optional<QByteArray> keepAside_;
  bool unreadableFile_ = false;
};

// Whether the bytes decode as a picture in a format Qt reads. Decodes it whole: not on the event loop.
bool decodesAsPicture(const QByteArray &bytes);

// The extension importAvatar gives a picked file name: lower case [a-z0-9]{1,8}, else "jpg".
QString avatarExtension(const QString &pickedName);

}  // namespace velun
