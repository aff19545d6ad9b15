#pragma once
// The app's own SMTP client (RFC 5321 with STARTTLS, RFC 3207, and AUTH, RFC 4954): one complete
// dialogue on a new connection per operation, no pipelining, nothing shared between senders.
#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app/mail/account.h"

class QSslSocket;

namespace velun {

class SmtpSocketWake;

// A step the server refused. Its text form is exactly `message`: the verb, " : ", the code, a
// space and the reply's text (or, for the greeting, the code, a space and the text).
class SmtpError : public std::runtime_error {
 public:
  explicit SmtpError(const QString &message);
  QString message;
};

// Every time limit of the client, in one place; tests shorten them.
struct SmtpTimeouts {
  std::chrono::milliseconds connect{25000};  // TCP connect, and the TLS handshake
  std::chrono::milliseconds line{60000};     // each reply line, from asking for it
  std::chrono::milliseconds write{60000};    // without any progress while writing
  std::chrono::milliseconds close{5000};     // for the peer to close after QUIT, then abort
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

// Splits received bytes into lines at CR LF, LF or a lone CR. A partial line is bounded.
class SmtpLineSplitter {
 public:
  static constexpr qsizetype kMaxLine = 1 << 20;

  void feed(const QByteArray &bytes);
  qsizetype buffered() const { return pending_.size() - pos_; }
  // The next complete line without its line end, if any.
  std::optional<QByteArray> next();
  // The partial line grew past kMaxLine.
  bool overflow() const { return buffered() > kMaxLine; }

 private:
  QByteArray pending_;
  qsizetype pos_ = 0;
  bool skipLf_ = false;  // the last line ended with CR: a following LF belongs to it
};

// The `lines` reader: lines of one socket, decoded as UTF-8 (Latin-1 when that fails: reply
// text is informational and never fails a send).
class SmtpLineReader {
 public:
  explicit SmtpLineReader(QSslSocket *socket);
  ~SmtpLineReader();
  // The next line, within `timeout` of asking. Throws platform::mail::MailError: "timed out",
  // or "connexion fermée par le serveur" when the connection ends first.
  QCoro::Task<QString> readLine(std::chrono::milliseconds timeout);
  // Moves what the socket holds into the reader; true when any byte is waiting unread.
  bool hasUnread();

 private:
  QSslSocket *socket_;
  std::unique_ptr<SmtpSocketWake> wake_;
  SmtpLineSplitter splitter_;
};

// Made for one operation and dropped afterwards. It must outlive a running send or test: hold
// it in the awaiting coroutine's frame or by shared ownership.
class SmtpSender {
 public:
  SmtpSender(ServerSettings server, QString user, QString password, QString heloDomain);
  ~SmtpSender();
  SmtpSender(const SmtpSender &) = delete;
  SmtpSender &operator=(const SmtpSender &) = delete;

  ServerSettings server;
  QString user;
  QString password;
  QString heloDomain;
  std::unique_ptr<QSslSocket> socket;
  std::unique_ptr<SmtpLineReader> lines;

  // Submits one message (Bcc already removed). Completes when the server accepted it; throws
  // SmtpError for a refused step, platform::mail::MailError for time-outs, connection and TLS
  // failures. The connection is closed before it completes or throws. Arguments that would
  // change the command lines (CR, LF, NUL; "<" or ">" in an address) are refused with
  // SmtpError before anything is sent.
  QCoro::Task<void> send(QString message, QString from, QStringList recipients);
  // Connects, greets, EHLO, STARTTLS when asked, authenticates, closes.
  QCoro::Task<void> test();

  // The steps, in the order a dialogue runs them.
  QCoro::Task<void> _open();
  void _attach(QSslSocket *s);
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

  static SmtpTimeouts timeouts();
  // Test-only hooks: shorter limits, and a CA to trust besides the system's.
  static void setTimeoutsForTesting(const SmtpTimeouts &t);
  static void setExtraCaCertificatesForTesting(const QList<QSslCertificate> &certs);

 private:
  QCoro::Task<void> writeAll(QByteArray bytes);
  QCoro::Task<void> upgrade();
  // Waits until the socket is connected (or encrypted) and attaches the line reader; throws
  // on a socket or TLS failure, or when the connect time-out runs out.
  QCoro::Task<void> settle(bool encrypted);
  void checkArguments(const QString &from, const QStringList &recipients) const;
  QString verbOf(const QString &line) const;
  QString domainForEhlo() const;

  std::unique_ptr<SmtpSocketWake> wake_;
  bool inAuth_ = false;
};

}  // namespace velun
