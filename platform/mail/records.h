#pragma once
// Records that cross the mail component's boundary: accounts, servers, mailboxes, addresses,
// and the envelope-level view of a message that IMAP FETCH, a full MIME parse and a cache
// entry all produce.
#include <QByteArray>
#include <QChar>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace platform::mail {

// How a connection is secured.
enum class SocketType {
  Plain,            // never upgraded
  PlainUpgradable,  // plain, may be upgraded when the server offers it (discovered servers only)
  StartTls,         // plain, then STARTTLS/STLS; fails closed when the upgrade is not possible
  Tls,              // TLS from the start
};

enum class ServerType { Imap, Pop3, Smtp };

struct MailAddress {
  QString name;     // display name, empty when none
  QString address;  // addr-spec
  bool operator==(const MailAddress &) const = default;
};

struct MailServer {
  ServerType type = ServerType::Imap;
  QString host;
  quint16 port = 0;
  SocketType socket = SocketType::Tls;
};

// What a client needs to know of an account. The password lives here only in memory.
struct MailAccount {
  QString name;        // the account's title
  QString email;
  QString userName;    // the person's display name
  QString login;       // one plain user-name/password authentication for both servers
  QString password;
  MailServer incoming;
  MailServer outgoing;
  QString clientDomain;
  QChar separator = QLatin1Char('/');
};

struct ClientOptions {
  QString idName = QStringLiteral("VELUN MAIL");
  QString idVersion = QStringLiteral("1.0");
  bool sendId = true;               // IMAP ID after login, when the server offers it
  qint64 downloadLimit = 81920;     // whole-if-small fetches take messages below this many bytes
  std::chrono::milliseconds connectTimeout{25000};
  std::chrono::milliseconds writeTimeout{10000};      // inactivity while writing
  std::chrono::milliseconds responseTimeout{60000};   // inactivity while waiting for an answer
  qint64 minimumRate = 1024;  // bytes per second that literal and message data must keep
  QList<QSslCertificate> extraCaCertificates;         // tests bring their own CA here
};

// Mailbox attributes (RFC 3501 LIST, RFC 6154 special-use, RFC 5258 extended).
enum class MailboxFlag : std::uint32_t {
  Marked = 1u << 0, UnMarked = 1u << 1, HasChildren = 1u << 2, HasNoChildren = 1u << 3,
  NoSelect = 1u << 4, Select = 1u << 5, NoInferior = 1u << 6, Subscribed = 1u << 7,
  Remote = 1u << 8, NonExistent = 1u << 9, All = 1u << 10, Inbox = 1u << 11, Sent = 1u << 12,
  Drafts = 1u << 13, Junk = 1u << 14, Trash = 1u << 15, Archive = 1u << 16, Flagged = 1u << 17,
  Virtual = 1u << 18,
};

class MailboxFlags {
 public:
  MailboxFlags() = default;
  bool has(MailboxFlag f) const { return bits_ & std::uint32_t(f); }
  void add(MailboxFlag f) { bits_ |= std::uint32_t(f); }
  void remove(MailboxFlag f) { bits_ &= ~std::uint32_t(f); }
  bool operator==(const MailboxFlags &) const = default;
  std::uint32_t bits() const { return bits_; }

 private:
  std::uint32_t bits_ = 0;
};

// One mailbox as the server lists it. Shared: the client's list and the hub's folder list hold the
// same objects, so a flag added by one side is seen by the other.
struct MailboxRecord {
  QByteArray encodedName;  // last path component as sent (modified UTF-7)
  QByteArray encodedPath;  // whole path as sent (modified UTF-7)
  QString path;            // decoded path
  QString name;            // decoded last component
  QChar separator = QLatin1Char('/');
  MailboxFlags flags;
  int messageCount = 0;    // EXISTS at the last SELECT
  quint32 uidValidity = 0; // 0: unknown
  quint32 uidNext = 0;
};
using MailboxPtr = std::shared_ptr<MailboxRecord>;

// IMAP ENVELOPE (RFC 3501 7.4.2), decoded.
struct Envelope {
  std::optional<QDateTime> date;
  QString subject;  // RFC 2047 decoded
  QList<MailAddress> from, sender, replyTo, to, cc, bcc;
  QString inReplyTo;
  QString messageId;
};

// One node of an IMAP BODYSTRUCTURE (RFC 3501 7.4.2), extension data included.
struct BodyPart {
  QString type;     // lower case: "text", "multipart", ...
  QString subtype;  // lower case
  QList<QPair<QString, QString>> params;  // names lower case, values decoded (RFC 2231/2047)
  QString id;           // Content-ID as sent
  QString description;
  QString encoding;     // lower case transfer encoding
  qint64 size = 0;      // octets of the encoded body
  int lines = 0;
  QString disposition;  // lower case: "attachment", "inline", "" when none
  QList<QPair<QString, QString>> dispositionParams;  // names lower case, values decoded
  QString fetchId;      // IMAP section number: "1", "1.2"; "" for the top of a multipart message
  QList<BodyPart> children;
};

// Envelope-level facts of a listed message.
struct MessageMeta {
  int sequence = 0;               // message sequence number
  std::optional<quint32> uid;
  QStringList flags;              // system flags canonicalised ("\Seen"), keywords as sent
  std::optional<qint64> size;     // RFC822.SIZE
  QDateTime internalDate;
};

}  // namespace platform::mail
