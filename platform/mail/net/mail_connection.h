#pragma once
// One client connection to a mail server (IMAP, POP3): plain, TLS from the start, or upgraded
// in place. Every read and write is bounded in time and size; failures are thrown as MailError
// with normalised texts. One reader and one writer at a time.
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QCoro/QCoroTask>
#include <chrono>
#include <optional>

#include "platform/mail/net/mail_error.h"
#include "platform/mail/records.h"

class QSslSocket;

namespace platform::mail {

// The normalised failure of a socket that reported an error: its error() and, for a failed
// handshake, the certificate problems, in the fixed texts the hub sorts by keyword. Every
// client of the component (IMAP, POP3, SMTP) reports the same failure the same way.
MailError socketFailure(const QSslSocket &socket);

// Peer verification against host, with the system's CAs and extraCa (tests trust their own).
void configureTls(QSslSocket &socket, const QString &host, const QList<QSslCertificate> &extraCa);

class MailConnection : public QObject {
  Q_OBJECT
 public:
  explicit MailConnection(ClientOptions options, QObject *parent = nullptr);
  ~MailConnection() override;

  // Tls: TLS from the start. StartTls, PlainUpgradable, Plain: plain TCP (upgrade later with
  // startTls). Bounded by options.connectTimeout. The certificate is checked against host.
  QCoro::Task<void> connectTo(QString host, quint16 port, SocketType type);

  // After the server's OK to STARTTLS/STLS. Fails when any byte is already buffered (it would
  // be read as if it had been protected); the reader starts empty after the handshake.
  QCoro::Task<void> startTls(QString host);

  // One line including its CRLF (or bare LF). Throws when no byte arrives for `timeout`, when
  // the line grows past maxLength bytes, or when the connection ends.
  QCoro::Task<QByteArray> readLine(std::chrono::milliseconds timeout, qsizetype maxLength);
  // Exactly n bytes (a literal); `timeout` is inactivity.
  QCoro::Task<QByteArray> readExact(qsizetype n, std::chrono::milliseconds timeout);
  // Writes and waits until the bytes left; options.writeTimeout is inactivity, so progress
  // keeps a large upload alive.
  QCoro::Task<void> write(QByteArray bytes);

  bool isOpen() const;
  bool isEncrypted() const;
  qsizetype bufferedBytes() const;  // received, not read yet
  void abort();
  // LOGOUT/QUIT already sent: wait up to `timeout` for the server to close, then abort.
  QCoro::Task<void> close(std::chrono::milliseconds timeout);

  const ClientOptions &options() const { return options_; }
  // Shortens the write inactivity time-out (tests).
  void setWriteTimeout(std::chrono::milliseconds t) { options_.writeTimeout = t; }

 Q_SIGNALS:
  void closed();  // once, when an open connection ends for any reason

  // Internal wake-ups for the awaiting readers and writers.
  void readActivity();
  void writeActivity();
  void settled();

 private:
  void onError();
  void onDisconnected();
  void fail(const MailError &e);
  [[noreturn]] void throwFailure() const;
  // Records e, ends the connection and throws e.
  [[noreturn]] void breakOff(const MailError &e);

  ClientOptions options_;
  QSslSocket *socket_ = nullptr;
  std::optional<MailError> failure_;
  bool opened_ = false;
  bool closedEmitted_ = false;
};

}  // namespace platform::mail
