#pragma once
// One client connection to a mail server (IMAP, POP3, SMTP): plain, TLS from the start, or upgraded
// in place. Every read and write is bounded in time and size; failures are thrown as MailError
// with normalised texts. One reader and one writer at a time.
#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QCoro/QCoroTask>
#include <chrono>
#include <optional>

#include "platform/mail/mail_error.h"
#include "platform/mail/records.h"

class QSslSocket;
class QTimer;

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

  // Where lines end: at LF (IMAP, POP3), or also at a lone CR (SMTP replies; a CR LF is one end).
  enum class LineEnds { Lf, CrOrLf };
  void setLineEnds(LineEnds ends) { lineEnds_ = ends; }

  // Bounds a whole phase (connect, TLS, greeting, upgrade, capabilities, login) from now: when
  // it runs out the connection is aborted and whatever is pending fails with "timed out".
  void setPhaseDeadline(std::chrono::milliseconds fromNow);
  void clearPhaseDeadline();

  // One line including its CRLF (or bare LF). Throws "timed out" when no byte comes for
  // `timeout`, or when the line is not complete `timeout` after its first byte (a peer that
  // trickles cannot hold it open); also when the line grows past maxLength bytes or the
  // connection ends.
  QCoro::Task<QByteArray> readLine(std::chrono::milliseconds timeout, qsizetype maxLength);
  // The same, with a bound for the whole read besides (e.g. counted from asking).
  QCoro::Task<QByteArray> readLineBefore(std::chrono::milliseconds timeout, qsizetype maxLength,
                                         QDeadlineTimer deadline);
  // Exactly n bytes (a literal). `timeout` is silence; the data must also keep
  // options.minimumRate: after t, at least (t - timeout) * minimumRate bytes have come.
  QCoro::Task<QByteArray> readExact(qsizetype n, std::chrono::milliseconds timeout);
  // Writes and waits until the bytes left; options.writeTimeout is silence, and the upload
  // keeps options.minimumRate like readExact.
  QCoro::Task<void> write(QByteArray bytes);

  // Data of one answer that comes as many lines (a POP3 message, say): while a transfer is
  // open, the lines read must keep options.minimumRate counted from beginTransfer, beside
  // each line's own bounds.
  void beginTransfer();
  void endTransfer();

  bool isOpen() const;
  bool isEncrypted() const;
  qsizetype bufferedBytes() const;  // received, not read yet
  void abort();
  // LOGOUT/QUIT already sent: wait up to `timeout` for the server to close, then abort.
  QCoro::Task<void> close(std::chrono::milliseconds timeout);

  const ClientOptions &options() const { return options_; }

 Q_SIGNALS:
  void closed();  // once, when an open connection ends for any reason

  // Internal wake-ups for the awaiting readers and writers.
  void readActivity();
  void writeActivity();
  void settled();

 private:
  // Data under way since `clock` started, `bytes` of it so far.
  struct Pace {
    QElapsedTimer clock;
    qint64 bytes = 0;
  };

  void onError();
  void onDisconnected();
  void fail(const MailError &e);
  void expirePhase();
  [[noreturn]] void throwFailure() const;
  // Records e, ends the connection and throws e.
  [[noreturn]] void breakOff(const MailError &e);
  // Moves what the socket holds into in_; false when nothing was there.
  bool pull();
  // Where the line starting at `begin` ends within its first n bytes (one past its end), or 0.
  qsizetype lineEnd(const char *begin, qsizetype from, qsizetype n);
  qsizetype unread() const { return in_.size() - inPos_; }
  // The longest next wait: `silence`, cut to what the pace (when running) still allows.
  std::chrono::milliseconds allowance(std::chrono::milliseconds silence, const Pace *pace,
                                      std::chrono::milliseconds base) const;

  ClientOptions options_;
  QSslSocket *socket_ = nullptr;
  QTimer *phase_ = nullptr;
  bool phaseOver_ = false;
  std::optional<MailError> failure_;
  bool opened_ = false;
  bool closedEmitted_ = false;
  // Bytes taken from the socket and not read yet: lines are cut here, never by the socket
  // (QIODevice::readLine allocates its whole bound for every line).
  QByteArray in_;
  qsizetype inPos_ = 0;
  std::optional<Pace> transfer_;
  LineEnds lineEnds_ = LineEnds::Lf;
  bool skipLf_ = false;  // the last line ended at a CR that was the last byte: an LF next belongs to it
};

// Keeps a transfer of `connection` open while it lives.
class TransferScope {
 public:
  explicit TransferScope(MailConnection *connection) : connection_(connection) { connection->beginTransfer(); }
  ~TransferScope() {
    if (connection_) connection_->endTransfer();
  }
  TransferScope(const TransferScope &) = delete;
  TransferScope &operator=(const TransferScope &) = delete;

 private:
  QPointer<MailConnection> connection_;
};

}  // namespace platform::mail
