#include "app/sync/qr_sync.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <stdexcept>

namespace velun {

namespace {

using json = nlohmann::ordered_json;

constexpr auto kCloseGrace = std::chrono::seconds(5);  // for the peer to take the answer and hang up

SyncLimits &currentLimits() {
  static SyncLimits limits;
  return limits;
}

}  // namespace

// One client connection: reads one request within the limits, then answers and closes.
class SyncServer::Connection : public QObject {
 public:
  Connection(SyncServer *server, QTcpSocket *socket) : QObject(server), server_(server), socket_(socket) {
    socket_->setParent(this);
    connect(socket_, &QTcpSocket::readyRead, this, &Connection::onReadyRead);
    connect(socket_, &QTcpSocket::disconnected, this, &Connection::finish);
    // Once answered, the peer's hang-up is the expected end.
    connect(socket_, &QTcpSocket::errorOccurred, this, [this] {
      if (state_ != State::Answered) finish();
    });
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, [this] {
      if (state_ == State::Head || state_ == State::Body) respond(408);
      else if (state_ == State::Answered) finish();
    });
    // A peer that connects and says nothing is cut soon: the head comes in one packet.
    const SyncLimits limits = SyncServer::limits();
    deadline_.start(std::min(limits.headTimeout, limits.readTimeout));
    age_.start();
    socket_->setReadBufferSize(256 * 1024);
    // Bytes that came with the connection are read once the server has registered it.
    QMetaObject::invokeMethod(this, &Connection::onReadyRead, Qt::QueuedConnection);
  }

  void respond(int status, const QByteArray &contentType = {}, const QByteArray &body = {}) {
    if (state_ == State::Answered || state_ == State::Closed) return;
    state_ = State::Answered;
    QByteArray reason;
    switch (status) {
      case 200: reason = "OK"; break;
      case 400: reason = "Bad Request"; break;
      case 403: reason = "Forbidden"; break;
      case 404: reason = "Not Found"; break;
      case 408: reason = "Request Timeout"; break;
      default: reason = "Error"; break;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    if (!contentType.isEmpty()) head += "Content-Type: " + contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    socket_->write(head);
    socket_->write(body);
    socket_->disconnectFromHost();  // after the bytes are written
    deadline_.start(kCloseGrace);
    if (socket_->state() == QAbstractSocket::UnconnectedState) finish();
  }

  void abort() {
    state_ = State::Closed;
    socket_->abort();
    finish();
  }

  // Still sending its request, or answered with nothing left to send: its place may be given
  // to a newer connection.
  bool replaceable() const {
    return state_ == State::Head || state_ == State::Body ||
           (state_ == State::Answered && socket_->bytesToWrite() == 0);
  }

 private:
  enum class State { Head, Body, Handling, Answered, Closed };

  void onReadyRead() {
    if (state_ != State::Head && state_ != State::Body) {
      socket_->readAll();  // whatever follows the request is not read
      return;
    }
    const SyncLimits limits = SyncServer::limits();
    if (state_ == State::Head) {
      buffer_ += socket_->read(limits.maxHeaderBytes + 4 - buffer_.size());
      const qsizetype end = buffer_.indexOf("\r\n\r\n");
      if (end < 0) {
        if (buffer_.size() > limits.maxHeaderBytes) respond(400);
        return;
      }
      QByteArray rest = buffer_.mid(end + 4);
      if (!parseHead(buffer_.left(end), limits)) return;
      buffer_ = rest.left(length_);
      state_ = State::Body;
      // The whole request within the read time-out, counted from the connection.
      deadline_.start(std::max<qint64>(0, qint64(limits.readTimeout.count()) - age_.elapsed()));
    }
    if (buffer_.size() < length_) buffer_ += socket_->read(length_ - buffer_.size());
    if (buffer_.size() < length_) return;
    state_ = State::Handling;
    deadline_.stop();
    // From the event loop, not from inside the socket's signal: whatever the exchange runs
    // (a listener of the store, say) may then close this connection safely.
    QMetaObject::invokeMethod(
        this, [this, body = std::exchange(buffer_, {})] {
          if (server_) server_->handle(this, body);
        },
        Qt::QueuedConnection);
  }

  // False when the request was answered already.
  bool parseHead(const QByteArray &head, const SyncLimits &limits) {
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
    if (request.size() != 3 || !request[2].startsWith("HTTP/1.")) {
      respond(400);
      return false;
    }
    const QByteArray method = request[0];
    const qsizetype query = request[1].indexOf('?');
    const QByteArray path = query < 0 ? request[1] : request[1].left(query);
    std::optional<qint64> length;
    bool chunked = false, expectContinue = false, badLength = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const QByteArray line = lines[i].trimmed();
      const qsizetype colon = line.indexOf(':');
      if (colon <= 0) {
        respond(400);
        return false;
      }
      const QByteArray name = line.left(colon).trimmed().toLower();
      const QByteArray value = line.mid(colon + 1).trimmed();
      if (name == "content-length") {
        bool ok = false;
        const qint64 n = value.toLongLong(&ok);
        const bool digits = !value.isEmpty() && std::all_of(value.begin(), value.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        if (!ok || !digits || (length && *length != n)) badLength = true;
        length = n;
      } else if (name == "transfer-encoding") {
        chunked = true;
      } else if (name == "expect") {
        expectContinue = value.toLower() == "100-continue";
      }
    }
    if (method != "POST" || path != "/sync") {
      respond(404);
      return false;
    }
    // Refused before the body is read: a spent or stale session, a body we would not take.
    if (!server_ || server_->expired() || chunked || badLength || !length || *length > limits.maxBodyBytes) {
      respond(403);
      return false;
    }
    length_ = *length;
    if (expectContinue) socket_->write("HTTP/1.1 100 Continue\r\n\r\n");
    return true;
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    state_ = State::Closed;
    deadline_.stop();
    if (server_) server_->connections_.removeOne(this);
    deleteLater();
  }

  QPointer<SyncServer> server_;
  QTcpSocket *socket_;
  QTimer deadline_;
  QElapsedTimer age_;
  State state_ = State::Head;
  QByteArray buffer_;
  qint64 length_ = 0;
  bool finished_ = false;
};

void SyncServer::setLimitsForTesting(const SyncLimits &limits) { currentLimits() = limits; }
SyncLimits SyncServer::limits() { return currentLimits(); }

SyncServer::SyncServer() = default;

SyncServer::~SyncServer() { stopNow(); }

QCoro::Task<std::unique_ptr<SyncServer>> SyncServer::start() {
  std::unique_ptr<SyncServer> s(new SyncServer());
  s->server_ = new QTcpServer(s.get());
  if (!s->server_->listen(QHostAddress::AnyIPv4, 0))
    throw std::runtime_error("the sync server cannot listen: " + s->server_->errorString().toStdString());
  s->key_ = secureRandomBytes(kSyncKeyBytes);

  QStringList addresses;
  for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces())
    for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
      const QHostAddress ip = entry.ip();
      if (ip.protocol() != QAbstractSocket::IPv4Protocol || ip.isLoopback()) continue;
      const QString text = ip.toString();
      if (text.startsWith(QLatin1String("169.254"))) continue;
      addresses << text;
    }
  QByteArray keyText = s->key_.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  s->url_ = QStringLiteral("velunmail://sync?v=1&h=%1&p=%2&k=%3")
                .arg(addresses.join(QLatin1Char(',')))
                .arg(s->server_->serverPort())
                .arg(QString::fromLatin1(keyText));
  wipe(keyText);
  s->created_.start();
  connect(s->server_, &QTcpServer::newConnection, s.get(), &SyncServer::acceptConnections);
  qInfo("phone sync: listening on port %d", int(s->server_->serverPort()));
  co_return s;
}

quint16 SyncServer::port() const { return server_ ? server_->serverPort() : 0; }

bool SyncServer::expired() const {
  if (used_ || !created_.isValid()) return true;
  return std::chrono::nanoseconds(created_.nsecsElapsed()) > limits().validity;
}

void SyncServer::acceptConnections() {
  while (server_ && server_->hasPendingConnections()) {
    QTcpSocket *socket = server_->nextPendingConnection();
    if (connections_.size() >= limits().maxConnections) {
      const auto oldest = std::find_if(connections_.cbegin(), connections_.cend(),
                                       [](const Connection *c) { return c->replaceable(); });
      if (oldest == connections_.cend()) {
        // Every place is held by an exchange being handled.
        socket->abort();
        socket->deleteLater();
        continue;
      }
      (*oldest)->abort();
    }
    connections_.append(new Connection(this, socket));
  }
}

namespace {

QCoro::Task<void> finishExchange(QPointer<SyncServer> server, QPointer<QObject> guard,
                                 std::function<void(int, QByteArray)> answer, json request,
                                 std::function<QString(const json &)> seal,
                                 std::function<SyncServer::DoneCallback()> doneCallback) {
  SyncOutcome outcome;
  json reply;
  try {
    // Export first: the answer holds the accounts as they were when the request came.
    json exported = co_await exportAccounts();
    const auto it = request.find("accounts");
    json list = (it == request.end() || it->is_null()) ? json::array() : *it;
    if (!list.is_array()) throw std::runtime_error("the accounts are not a list");
    outcome = co_await importAccounts(std::move(list));
    reply["v"] = 1;
    reply["accounts"] = std::move(exported);
  } catch (const std::exception &e) {
    qWarning("phone sync: exchange failed: %s", e.what());
    if (server && guard) answer(403, {});
    co_return;
  } catch (...) {
    qWarning("phone sync: exchange failed");
    if (server && guard) answer(403, {});
    co_return;
  }
  qInfo("phone sync: %d accounts received, %d added", outcome.received, outcome.added);
  // The accounts are stored: the phone's answer goes if it still waits, and the rest follows
  // whether it does or not.
  if (server && guard) {
    try {
      answer(200, seal(reply).toLatin1());
    } catch (const std::exception &e) {
      qWarning("phone sync: the answer could not be sealed: %s", e.what());
      answer(403, {});
    }
  }
  // Sessions opened with the old servers or password must not survive; the shell connects the added ones.
  if (!outcome.changedIds.isEmpty()) reconnectChanged(outcome.changedIds);
  const SyncServer::DoneCallback done = doneCallback();
  if (done) done(outcome);
}

}  // namespace

void SyncServer::handle(Connection *connection, QByteArray body) {
  const QPointer<Connection> guard(connection);
  auto refuse = [&] {
    qInfo("phone sync: request refused");
    connection->respond(403);
  };
  if (expired()) return refuse();
  const std::optional<QString> text = strictUtf8(body);
  if (!text) return refuse();
  json request;
  try {
    request = _open(key_, *text);
  } catch (...) {
    return refuse();
  }
  if (!request.is_object()) return refuse();
  // Spent from here on, before anything can suspend: a second request (or a replay of this
  // one) is refused even while this one is still being served.
  used_ = true;

  const QPointer<SyncServer> self(this);
  auto answer = [self, guard](int status, QByteArray bytes) {
    if (self && guard) guard->respond(status, status == 200 ? QByteArray("text/plain; charset=utf-8") : QByteArray(), bytes);
  };
  auto seal = [self](const json &value) -> QString {
    if (!self) throw std::runtime_error("stopped");
    return _seal(self->key_, value);
  };
  auto done = [self]() -> DoneCallback { return self ? self->onDone : DoneCallback(); };
  finishExchange(self, QPointer<QObject>(connection), answer, std::move(request), seal, done);
}

void SyncServer::stopNow() {
  if (server_) server_->close();
  const auto connections = connections_;
  connections_.clear();
  for (Connection *c : connections) c->abort();
  wipe(key_);
  wipe(url_);
  used_ = true;
}

QCoro::Task<void> SyncServer::stop() {
  stopNow();
  co_return;
}

}  // namespace velun
