#include "platform/mail/net/mail_connection.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include "platform/mail/net/signal_wait.h"

namespace platform::mail {

namespace {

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
  QObject::connect(socket_, &QAbstractSocket::connected, this, &MailConnection::settled);
  QObject::connect(socket_, &QSslSocket::encrypted, this, &MailConnection::settled);
}

MailConnection::~MailConnection() {
  closedEmitted_ = true;  // no notification from a dying object
  socket_->disconnect(this);
  socket_->abort();
}

void MailConnection::fail(const MailError &e) {
  if (!failure_) failure_ = e;
  const bool wasOpen = opened_;
  opened_ = false;
  Q_EMIT readActivity();
  Q_EMIT writeActivity();
  Q_EMIT settled();
  if (wasOpen && !closedEmitted_) {
    closedEmitted_ = true;
    Q_EMIT closed();
  }
}

void MailConnection::onError() { fail(socketFailure(*socket_)); }

void MailConnection::onDisconnected() { fail(MailError::connectionClosed()); }

void MailConnection::throwFailure() const {
  if (failure_) throw *failure_;
  throw MailError::connectionClosed();
}

void MailConnection::breakOff(const MailError &e) {
  fail(e);
  socket_->abort();
  throw e;
}

bool MailConnection::isOpen() const {
  return opened_ && !failure_ && socket_->state() == QAbstractSocket::ConnectedState;
}

bool MailConnection::isEncrypted() const { return socket_->isEncrypted(); }

qsizetype MailConnection::bufferedBytes() const { return socket_->bytesAvailable(); }

QCoro::Task<void> MailConnection::connectTo(QString host, quint16 port, SocketType type) {
  failure_.reset();
  closedEmitted_ = false;
  const bool tls = type == SocketType::Tls;
  if (tls) {
    configureTls(*socket_, host, options_.extraCaCertificates);
    socket_->connectToHostEncrypted(host, port);
  } else {
    socket_->connectToHost(host, port);
  }
  for (;;) {
    if (failure_) throwFailure();
    const bool ready = tls ? socket_->isEncrypted() : socket_->state() == QAbstractSocket::ConnectedState;
    if (ready) break;
    const auto fired = co_await signalWait(this, &MailConnection::settled, options_.connectTimeout);
    if (!fired) {
      failure_ = MailError::timedOut();
      socket_->abort();
      throw MailError::timedOut();
    }
  }
  opened_ = true;
}

QCoro::Task<void> MailConnection::startTls(QString host) {
  if (!isOpen()) throwFailure();
  if (socket_->bytesAvailable() > 0) {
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
  QByteArray out;
  for (;;) {
    if (socket_->bytesAvailable() > 0) {
      // Up to the line end or just past the bound, whichever comes first.
      out += socket_->readLine(qint64(maxLength) + 3 - out.size());
      if (out.endsWith('\n')) {
        if (out.size() > maxLength + 2) break;
        co_return out;
      }
      if (out.size() > maxLength) break;
      continue;
    }
    if (failure_ || socket_->state() != QAbstractSocket::ConnectedState) throwFailure();
    const auto fired = co_await signalWait(this, &MailConnection::readActivity, timeout);
    if (!fired) breakOff(MailError::timedOut());
  }
  breakOff(MailError(MailError::Kind::Protocol, QStringLiteral("response line too long")));
}

QCoro::Task<QByteArray> MailConnection::readExact(qsizetype n, std::chrono::milliseconds timeout) {
  QByteArray out;
  out.reserve(qMin<qsizetype>(n, 1 << 20));
  while (out.size() < n) {
    if (socket_->bytesAvailable() > 0) {
      out += socket_->read(n - out.size());
      continue;
    }
    if (failure_ || socket_->state() != QAbstractSocket::ConnectedState) throwFailure();
    const auto fired = co_await signalWait(this, &MailConnection::readActivity, timeout);
    if (!fired) breakOff(MailError::timedOut());
  }
  co_return out;
}

QCoro::Task<void> MailConnection::write(QByteArray bytes) {
  if (!isOpen()) throwFailure();
  if (socket_->write(bytes) != bytes.size()) {
    fail(MailError(MailError::Kind::Socket, QStringLiteral("socket: write failed")));
    throwFailure();
  }
  // Each chunk that leaves resets the clock: only a stalled peer times out.
  while (socket_->bytesToWrite() > 0 || (socket_->isEncrypted() && socket_->encryptedBytesToWrite() > 0)) {
    if (failure_ || socket_->state() != QAbstractSocket::ConnectedState) throwFailure();
    const auto fired = co_await signalWait(this, &MailConnection::writeActivity, options_.writeTimeout);
    if (!fired) breakOff(MailError::timedOut());
  }
}

void MailConnection::abort() {
  if (!failure_) failure_ = MailError::connectionClosed();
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
    if (!fired) break;
  }
  abort();
}

}  // namespace platform::mail
