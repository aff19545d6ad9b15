/*
 * Wraps one QSslSocket as a coroutine stream for a line-based mail protocol. Socket signals are
 * relayed as readActivity, writeActivity and settled, which the coroutines await through
 * signalWait with time limits. Every error path ends in fail(), which keeps the first failure,
 * wakes all three waits and emits closed at most once after a successful open. Incoming bytes
 * collect in in_ with read position inPos_: pull() fills it, readLine and readExact consume it.
 * connectTo must succeed before write or startTls, and breakOff, expirePhase, abort and close all
 * end the socket through fail().
 */
#include "platform/mail/net/mail_connection.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <cstring>
#include "platform/mail/net/signal_wait.h"
#include "platform/mail/net/text.h"

namespace platform::mail {

namespace {

// Picks one message for the whole error list: a name mismatch wins over an expiry, which wins over
// plain untrusted; an empty list gives a generic handshake failure.
MailError handshakeFailure(const QList<QSslError> &errors) {
  using K = MailError::Kind;
  if (errors.isEmpty()) return MailError(K::Certificate, QStringLiteral("tls handshake failed"));
  for (const QSslError &e : errors)
    if (e.error() == QSslError::HostNameMismatch)
      return MailError(K::Certificate, QStringLiteral("certificate verification failed: name mismatch"));
  for (const QSslError &e : errors)
    if (e.error() == QSslError::CertificateExpired || e.error() == QSslError::CertificateNotYetValid)
      return MailError(K::Certificate, QStringLiteral("certificate verification failed: expired"));
  return MailError(K::Certificate, QStringLiteral("certificate verification failed: untrusted"));
}

// Caps the socket's internal read buffer at 256 KiB.
constexpr qint64 kReadBuffer = 256 * 1024;

}  // namespace

// Qt's socket texts name hosts and read "Connection refused"; ours are fixed so that the
// hub's keyword rules sort them right.
MailError socketFailure(const QSslSocket &socket) {
  switch (socket.error()) {
    case QAbstractSocket::ConnectionRefusedError: return MailError::connectionRefused();
    case QAbstractSocket::RemoteHostClosedError: return MailError::connectionClosed();
    case QAbstractSocket::HostNotFoundError: return MailError::lookupFailed();
    case QAbstractSocket::SocketTimeoutError: return MailError::timedOut();
    case QAbstractSocket::NetworkError:
      return MailError(MailError::Kind::Socket, QStringLiteral("socket: network unreachable"));
    case QAbstractSocket::SslHandshakeFailedError: return handshakeFailure(socket.sslHandshakeErrors());
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
      return MailError(MailError::Kind::Certificate, QStringLiteral("tls handshake failed"));
    default: return MailError(MailError::Kind::Socket, QStringLiteral("socket: error"));
  }
}

// Starts from the default configuration, adds any extra CA certificates and verifies the peer
// against host.
void configureTls(QSslSocket &socket, const QString &host, const QList<QSslCertificate> &extraCa) {
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  if (!extraCa.isEmpty()) conf.addCaCertificates(extraCa);
  conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
  socket.setSslConfiguration(conf);
  socket.setPeerVerifyName(host);
}

MailConnection::MailConnection(ClientOptions options, QObject *parent)
    : QObject(parent), options_(std::move(options)), socket_(new QSslSocket(this)) {
  socket_->setReadBufferSize(kReadBuffer);
  QObject::connect(socket_, &QIODevice::readyRead, this, &MailConnection::readActivity);
  QObject::connect(socket_, &QIODevice::bytesWritten, this, &MailConnection::writeActivity);
  QObject::connect(socket_, &QSslSocket::encryptedBytesWritten, this, &MailConnection::writeActivity);
  QObject::connect(socket_, &QAbstractSocket::errorOccurred, this, [this] { onError(); });
  QObject::connect(socket_, &QAbstractSocket::disconnected, this, [this] { onDisconnected(); });
  // Both a plain connect and a finished handshake emit settled, which connectTo and startTls wait
  // on.
  QObject::connect(socket_, &QAbstractSocket::connected, this, &MailConnection::settled);
  QObject::connect(socket_, &QSslSocket::encrypted, this, &MailConnection::settled);
}

MailConnection::~MailConnection() {
  closedEmitted_ = true;  // no notification from a dying object
  // Disconnecting first keeps abort from calling back into onError or onDisconnected.
  socket_->disconnect(this);
  socket_->abort();
}

// Keeps the first failure only. Emitting all three activity signals resumes any coroutine
// suspended in signalWait, which then finds failure_ set and throws.
void MailConnection::fail(const MailError &e) {
  if (!failure_) failure_ = e;
  const bool wasOpen = opened_;
  opened_ = false;
  Q_EMIT readActivity();
  Q_EMIT writeActivity();
  Q_EMIT settled();
  // closed goes out only when the connection had opened and not yet reported closing, so at most
  // once per connectTo.
  if (wasOpen && !closedEmitted_) {
    closedEmitted_ = true;
    Q_EMIT closed();
  }
}

void MailConnection::onError() { fail(socketFailure(*socket_)); }

void MailConnection::onDisconnected() { fail(MailError::connectionClosed()); }

void MailConnection::throwFailure() const {
  if (failure_) throw *failure_;
  // Without a recorded failure the caller still gets a closed-connection error.
  throw MailError::connectionClosed();
}

// Drops buffered input and aborts before throwing; the thrown error is e even when an earlier
// failure is the one kept.
void MailConnection::breakOff(const MailError &e) {
  if (!failure_) failure_ = e;
  in_.clear();
  inPos_ = 0;
  socket_->abort();
  fail(e);
  throw e;
}

void MailConnection::setPhaseDeadline(std::chrono::milliseconds fromNow) {
  // The timer is created on first use and is single-shot; calling again restarts it with the new
  // span.
  if (!phase_) {
    phase_ = new QTimer(this);
    phase_->setSingleShot(true);
    QObject::connect(phase_, &QTimer::timeout, this, &MailConnection::expirePhase);
  }
  phaseOver_ = false;
  phase_->start(fromNow);
}

void MailConnection::clearPhaseDeadline() {
  if (phase_) phase_->stop();
  phaseOver_ = false;
}

void MailConnection::expirePhase() {
  // phaseOver_ stays set until the next setPhaseDeadline or clearPhaseDeadline, and makes
  // connectTo throw a timeout at once.
  phaseOver_ = true;
  if (!failure_) failure_ = MailError::timedOut();
  in_.clear();
  inPos_ = 0;
  socket_->abort();
  fail(*failure_);
}

void MailConnection::beginTransfer() {
  // Counts bytes read across calls from now on, so readLine and readExact can hold
  // options_.minimumRate over the whole transfer.
  transfer_ = Pace{};
  transfer_->clock.start();
}

void MailConnection::endTransfer() { transfer_.reset(); }

bool MailConnection::isOpen() const {
  return opened_ && !failure_ && socket_->state() == QAbstractSocket::ConnectedState;
}

bool MailConnection::isEncrypted() const { return socket_->isEncrypted(); }

qsizetype MailConnection::bufferedBytes() const { return unread() + socket_->bytesAvailable(); }

bool MailConnection::pull() {
  const qint64 available = socket_->bytesAvailable();
  if (available <= 0) return false;
  // Compacts the consumed prefix first: with 100 bytes held, inPos_ 60 and 50 available, 40 remain
  // and the buffer grows to 90.
  if (inPos_ > 0) {
    in_.remove(0, inPos_);  // in place: the buffer keeps its capacity
    inPos_ = 0;
  }
  const qsizetype old = in_.size();
  in_.resize(old + available);
  const qint64 got = socket_->read(in_.data() + old, available);
  in_.resize(old + qMax<qint64>(got, 0));
  return got > 0;
}

// Returns the length of the first line including its terminator, counted from begin, or 0 when
// none ends within [from, n).
qsizetype MailConnection::lineEnd(const char *begin, qsizetype from, qsizetype n) {
  if (lineEnds_ == LineEnds::Lf) {
    const auto *nl = static_cast<const char *>(memchr(begin + from, '\n', size_t(n - from)));
    return nl ? nl - begin + 1 : 0;
  }
  // A lone CR also ends a line: "A\r\nB" gives 3, "A\rB" gives 2.
  for (qsizetype i = from; i < n; ++i) {
    if (begin[i] == '\n') return i + 1;
    if (begin[i] != '\r') continue;
    // Compares with unread() rather than the capped n, so a CR at the bound still sees a following
    // LF.
    if (i + 1 < unread()) return begin[i + 1] == '\n' ? i + 2 : i + 1;
    skipLf_ = true;  // its LF may still be on the way
    return i + 1;
  }
  return 0;
}

// With a pace and a minimum rate, each byte received buys 1000/minimumRate ms beyond base: at 1000
// bytes per second, base 30 s, 5000 bytes in 10 s leaves 30000 + 5000 - 10000 = 25000 ms, then the
// lower of that and silence, never below 0.
std::chrono::milliseconds MailConnection::allowance(std::chrono::milliseconds silence, const Pace *pace,
                                                    std::chrono::milliseconds base) const {
  qint64 ms = silence.count();
  if (pace && options_.minimumRate > 0) {
    const qint64 earned = pace->bytes * 1000 / options_.minimumRate;
    ms = qMin(ms, base.count() + earned - pace->clock.elapsed());
  }
  return std::chrono::milliseconds(qMax<qint64>(ms, 0));
}

QCoro::Task<void> MailConnection::connectTo(QString host, quint16 port, SocketType type) {
  if (phaseOver_) throw MailError::timedOut();
  // Resets the per-connection state so the object can connect again after a failure.
  failure_.reset();
  closedEmitted_ = false;
  in_.clear();
  inPos_ = 0;
  skipLf_ = false;
  const bool tls = type == SocketType::Tls;
  if (tls) {
    configureTls(*socket_, host, options_.extraCaCertificates);
    socket_->connectToHostEncrypted(host, port);
  } else {
    socket_->connectToHost(host, port);
  }
  for (;;) {
    if (failure_) throwFailure();
    // A TLS socket is ready only once encrypted, not merely connected.
    const bool ready = tls ? socket_->isEncrypted() : socket_->state() == QAbstractSocket::ConnectedState;
    if (ready) break;
    // Each wait gets the full connectTimeout again, so the limit applies to silence between steps.
    const auto fired = co_await signalWait(this, &MailConnection::settled, options_.connectTimeout);
    if (!fired) breakOff(MailError::timedOut());
  }
  // Set only on success, so a failed connect never emits closed.
  opened_ = true;
}

QCoro::Task<void> MailConnection::startTls(QString host) {
  if (!isOpen()) throwFailure();
  if (skipLf_) {
    // The LF of the go-ahead's CR LF, when it came in a packet of its own.
    pull();
    if (unread() > 0 && in_[inPos_] == '\n') ++inPos_;
    skipLf_ = false;
  }
  if (bufferedBytes() > 0) {
    // Whatever came after the server's go-ahead was sent in clear text: refuse to treat it
    // as part of the protected session.
    breakOff(MailError(MailError::Kind::Protocol,
                       QStringLiteral("tls upgrade failed: unexpected data before the handshake")));
  }
  configureTls(*socket_, host, options_.extraCaCertificates);
  socket_->startClientEncryption();
  for (;;) {
    if (failure_) throwFailure();
    if (socket_->isEncrypted()) break;
    const auto fired = co_await signalWait(this, &MailConnection::settled, options_.connectTimeout);
    if (!fired) breakOff(MailError::timedOut());
  }
}

QCoro::Task<QByteArray> MailConnection::readLine(std::chrono::milliseconds timeout, qsizetype maxLength) {
  return readLineBefore(timeout, maxLength, QDeadlineTimer(QDeadlineTimer::Forever));
}

QCoro::Task<QByteArray> MailConnection::readLineBefore(std::chrono::milliseconds timeout, qsizetype maxLength,
                                                       QDeadlineTimer deadline) {
  // With maxLength 998 at most 1000 bytes are searched, room for the line and CR LF.
  const qsizetype bound = maxLength + 2;  // the line end is not counted
  qsizetype scanned = 0;                  // unread bytes known to hold no line end
  QElapsedTimer sinceFirstByte;
  for (;;) {
    // A CR that ended the previous line at the buffer's edge may now be followed by its LF.
    if (skipLf_ && unread() > 0) {
      skipLf_ = false;
      if (in_[inPos_] == '\n') ++inPos_;
    }
    if (unread() > scanned) {
      const char *begin = in_.constData() + inPos_;
      // Only bytes after scanned are searched, so a slow line is not rescanned from its start.
      const qsizetype length = lineEnd(begin, scanned, qMin(unread(), bound));
      if (length > 0) {
        QByteArray line(begin, length);
        inPos_ += length;
        if (transfer_) transfer_->bytes += length;
        co_return line;
      }
      if (unread() >= bound)
        breakOff(MailError(MailError::Kind::Protocol, text("response line too long")));
      scanned = unread();
      // Once part of a line has arrived, the whole line must arrive within timeout, checked below.
      if (!sinceFirstByte.isValid()) sinceFirstByte.start();
    }
    if (pull()) continue;
    if (failure_ || socket_->state() != QAbstractSocket::ConnectedState) throwFailure();
    // The wait is the smallest of the silence timeout, the transfer pace, the time left for the
    // started line and the deadline.
    qint64 wait = allowance(timeout, transfer_ ? &*transfer_ : nullptr, options_.responseTimeout).count();
    if (sinceFirstByte.isValid()) wait = qMin(wait, timeout.count() - sinceFirstByte.elapsed());
    if (!deadline.isForever()) wait = qMin(wait, deadline.remainingTime());
    if (wait <= 0) breakOff(MailError::timedOut());
    const auto fired = co_await signalWait(this, &MailConnection::readActivity, std::chrono::milliseconds(wait));
    if (!fired) breakOff(MailError::timedOut());
  }
}

// Takes from in_ first, then reads straight from the socket into out, with its own pace measured
// from the call.
QCoro::Task<QByteArray> MailConnection::readExact(qsizetype n, std::chrono::milliseconds timeout) {
  QByteArray out;
  // The reservation is capped at 1 MiB so a large n is not preallocated in full.
  out.reserve(qMin<qsizetype>(n, 1 << 20));
  Pace pace;
  pace.clock.start();
  while (out.size() < n) {
    const qsizetype before = out.size();
    if (unread() > 0) {
      const qsizetype take = qMin(unread(), n - out.size());
      out.append(in_.constData() + inPos_, take);
      inPos_ += take;
    } else if (socket_->bytesAvailable() > 0) {
      const qsizetype take = qMin<qsizetype>(socket_->bytesAvailable(), n - out.size());
      out.resize(before + take);
      const qint64 got = socket_->read(out.data() + before, take);
      out.resize(before + qMax<qint64>(got, 0));
    }
    // Progress loops back without waiting; the wait below happens only when nothing was read.
    if (out.size() > before) {
      pace.bytes += out.size() - before;
      if (transfer_) transfer_->bytes += out.size() - before;
      continue;
    }
    if (failure_ || socket_->state() != QAbstractSocket::ConnectedState) throwFailure();
    qint64 wait = allowance(timeout, &pace, timeout).count();
    // An active transfer also bounds the wait by its overall pace.
    if (transfer_) wait = qMin(wait, allowance(timeout, &*transfer_, options_.responseTimeout).count());
    if (wait <= 0) breakOff(MailError::timedOut());
    const auto fired = co_await signalWait(this, &MailConnection::readActivity, std::chrono::milliseconds(wait));
    if (!fired) breakOff(MailError::timedOut());
  }
  co_return out;
}

QCoro::Task<void> MailConnection::write(QByteArray bytes) {
  if (!isOpen()) throwFailure();
  // The whole buffer is queued at once; a short queue write counts as a failure.
  if (socket_->write(bytes) != bytes.size()) {
    fail(MailError(MailError::Kind::Socket, QStringLiteral("socket: write failed")));
    throwFailure();
  }
  // Each chunk that leaves resets the silence clock; the whole upload keeps the minimum rate.
  Pace pace;
  pace.clock.start();
  while (socket_->bytesToWrite() > 0 || (socket_->isEncrypted() && socket_->encryptedBytesToWrite() > 0)) {
    if (failure_ || socket_->state() != QAbstractSocket::ConnectedState) throwFailure();
    // pace.bytes counts what has left the write queue, so every drained chunk extends the
    // allowance.
    pace.bytes = bytes.size() - socket_->bytesToWrite();
    const auto wait = allowance(options_.writeTimeout, &pace, options_.writeTimeout);
    if (wait.count() <= 0) breakOff(MailError::timedOut());
    const auto fired = co_await signalWait(this, &MailConnection::writeActivity, wait);
    if (!fired) breakOff(MailError::timedOut());
  }
}

void MailConnection::abort() {
  // Records a closed-connection error only if nothing else failed first.
  if (!failure_) failure_ = MailError::connectionClosed();
  in_.clear();
  inPos_ = 0;
  socket_->abort();
  fail(*failure_);
}

QCoro::Task<void> MailConnection::close(std::chrono::milliseconds timeout) {
  if (socket_->state() == QAbstractSocket::UnconnectedState) {
    fail(MailError::connectionClosed());
    co_return;
  }
  socket_->disconnectFromHost();
  while (socket_->state() != QAbstractSocket::UnconnectedState) {
    const auto fired = co_await signalWait(socket_, &QAbstractSocket::disconnected, timeout);
    // Each wait gets the full timeout; when one expires the loop stops and abort ends the socket.
    if (!fired) break;
  }
  abort();
}

}  // namespace platform::mail
