#pragma once
// The app's own SMTP client (RFC 5321 with STARTTLS, RFC 3207, and AUTH, RFC 4954): one complete
// dialogue on a new connection per operation, no pipelining, nothing shared between senders.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>
#include <memory>
#include <stdexcept>

#include "app/mail/account.h"
#include "platform/mail/records.h"

namespace platform::mail {
class MailConnection;
}

namespace velun {

// A step the server refused. Its text form is exactly `message`: the verb, " : ", the code, a
// space and the reply's text (or, for the greeting, the code, a space and the text).
class SmtpError : public std::runtime_error {
 public:
  explicit SmtpError(const QString &message);
  QString message;
};

// One server reply: the code of its last line (0 when not a number), the lines' texts joined
// with single spaces (control characters made spaces), and the raw lines.
struct SmtpReply {
  int code = 0;
  QString text;
  QStringList lines;
};

// Gathers the lines of one reply, as they come.
class SmtpReplyParser {
 public:
  // Takes one line (without its line end). True when the reply is complete with this line.
  // Blank lines are skipped and never end a reply.
  bool add(const QString &line);
  SmtpReply reply() const;

 private:
  QStringList lines_;
};

// Made for one operation and dropped afterwards. It must outlive a running send or test: hold
// it in the awaiting coroutine's frame or by shared ownership. From `options` it takes the
// time-outs (connectTimeout bounds the whole log-in; responseTimeout each reply line, counted
// from asking; writeTimeout silence while writing) and the CAs trusted besides the system's.
class SmtpSender {
 public:
  SmtpSender(ServerSettings server, QString user, QString password, QString heloDomain,
             platform::mail::ClientOptions options = {});
  ~SmtpSender();
  SmtpSender(const SmtpSender &) = delete;
  SmtpSender &operator=(const SmtpSender &) = delete;

  ServerSettings server;
  QString user;
  QString password;
  QString heloDomain;
  platform::mail::ClientOptions options;
  // The current connection, plain or TLS, and its reader of lines (at CR LF, LF or CR); none
  // before connecting and after closing.
  std::unique_ptr<platform::mail::MailConnection> socket;

  // Submits one message (Bcc already removed). Completes when the server accepted it; throws
  // SmtpError for a refused step, platform::mail::MailError for time-outs, connection and TLS
  // failures. The connection is closed before it completes or throws. Arguments that would
  // change the command lines (CR, LF, NUL; "<" or ">" in an address) are refused with
  // SmtpError before anything is sent. Domains go out in ASCII (punycode); a local part beyond
  // ASCII goes with SMTPUTF8, and is refused after EHLO, naming it, when the server lacks that.
  QCoro::Task<void> send(QString message, QString from, QStringList recipients);
  // Connects, greets, EHLO, STARTTLS when asked, authenticates, closes.
  QCoro::Task<void> test();

  // The steps, in the order a dialogue runs them.
  QCoro::Task<void> _open();
  QCoro::Task<SmtpReply> _read();
  QCoro::Task<SmtpReply> _cmd(QString line, QList<int> accepted);
  QCoro::Task<SmtpReply> _cmd(QString line);  // accepting 250
  QCoro::Task<QStringList> _hello();
  QCoro::Task<void> _login();
  QCoro::Task<void> _close();

  // The DATA payload: every line end (CR LF, LF, CR) as CR LF, lines starting with "." get one
  // more, a CR LF after a last line without one, and the closing "." line.
  static QByteArray encodeData(const QString &message);
  // The authentication mechanism for the capability lines of the last EHLO: "PLAIN" or "LOGIN".
  static QString authMechanism(const QStringList &capabilities);

 private:
  QCoro::Task<void> writeAll(QByteArray bytes);
  void checkArguments(const QString &from, const QStringList &recipients) const;
  QString verbOf(const QString &line) const;
  QString domainForEhlo() const;

  bool inAuth_ = false;
  QStringList capabilities_;  // of the last EHLO
};

}  // namespace velun
