#include "tests/support/fault_proxy.h"

#include <QTcpSocket>
#include <sys/socket.h>

namespace testsupport {

// One client connection and the proxy's own connection to the target.
struct FaultProxy::Link : QObject {
  QTcpSocket *client = nullptr;
  QTcpSocket *server = nullptr;
  QByteArray toServer, toClient;  // read, not forwarded yet
  bool serverUp = false;
  bool clientGone = false, serverGone = false;
  bool finished = false;  // out of links_, waiting for its sockets to close
  bool pumping = false, again = false;
};

namespace {

// SO_LINGER with a zero time-out: closing sends RST instead of FIN.
void resetSocket(QTcpSocket *s) {
  if (s->socketDescriptor() >= 0) {
    const struct linger l {1, 0};
    ::setsockopt(int(s->socketDescriptor()), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  s->abort();
}

bool closed(const QTcpSocket *s) { return s->state() == QAbstractSocket::UnconnectedState; }

// What a socket holds; nothing once it has been closed (reading it then only warns).
QByteArray drain(QTcpSocket *s) { return s->isOpen() ? s->readAll() : QByteArray(); }

}  // namespace

FaultProxy::FaultProxy(quint16 targetPort, QObject *parent) : QObject(parent), target_(targetPort) {
  QObject::connect(&server_, &QTcpServer::newConnection, this, &FaultProxy::onNewConnection);
  QObject::connect(&trickleTimer_, &QTimer::timeout, this, &FaultProxy::tick);
}

FaultProxy::~FaultProxy() {
  server_.close();
  // The links are children: their sockets go with them.
}

bool FaultProxy::listen(quint16 port) {
  if (!server_.listen(QHostAddress::LocalHost, port)) return false;
  port_ = server_.serverPort();
  return true;
}

void FaultProxy::pass() {
  mode_ = Mode::pass;
  trickleTimer_.stop();
  for (Link *l : QList<Link *>(links_)) pump(l);
}

void FaultProxy::stall() {
  mode_ = Mode::stall;
  trickleTimer_.stop();
}

void FaultProxy::trickle(int bytes, std::chrono::milliseconds every) {
  mode_ = Mode::trickle;
  trickleBytes_ = std::max(1, bytes);
  trickleTimer_.start(every);
}

void FaultProxy::cutAfter(qint64 bytes) {
  budget_ = std::max<qint64>(0, bytes);
  armed_ = End::close;
}

void FaultProxy::resetAfter(qint64 bytes) {
  budget_ = std::max<qint64>(0, bytes);
  armed_ = End::reset;
}

void FaultProxy::cutAll() {
  for (Link *l : QList<Link *>(links_)) end(l, End::close);
}

void FaultProxy::resetAll() {
  for (Link *l : QList<Link *>(links_)) end(l, End::reset);
}

void FaultProxy::refuse() { server_.close(); }

bool FaultProxy::accept() { return server_.isListening() || server_.listen(QHostAddress::LocalHost, port_); }

qint64 FaultProxy::heldBytes() const {
  qint64 n = 0;
  for (const Link *l : links_) n += l->toServer.size() + l->toClient.size();
  return n;
}

void FaultProxy::onNewConnection() {
  while (QTcpSocket *client = server_.nextPendingConnection()) {
    ++seen_;
    auto *link = new Link;
    link->setParent(this);
    link->client = client;
    client->setParent(link);
    link->server = new QTcpSocket(link);
    links_.append(link);
    QTcpSocket *server = link->server;
    QObject::connect(client, &QIODevice::readyRead, link, [this, link] { pump(link); });
    QObject::connect(server, &QIODevice::readyRead, link, [this, link] { pump(link); });
    QObject::connect(server, &QAbstractSocket::connected, link, [this, link] {
      link->serverUp = true;
      pump(link);
    });
    // Queued: a socket may report its end from inside a call made while pumping.
    QObject::connect(
        client, &QAbstractSocket::disconnected, link, [this, link] {
          link->clientGone = true;
          pump(link);
        },
        Qt::QueuedConnection);
    QObject::connect(
        server, &QAbstractSocket::disconnected, link, [this, link] {
          link->serverGone = true;
          pump(link);
        },
        Qt::QueuedConnection);
    QObject::connect(
        server, &QAbstractSocket::errorOccurred, link, [this, link] {
          // The target is not there: the client sees its connection reset.
          if (!link->serverUp && !link->finished) end(link, End::reset);
        },
        Qt::QueuedConnection);
    server->connectToHost(QHostAddress::LocalHost, target_);
  }
}

bool FaultProxy::forward(Link *link, QByteArray &held, QTcpSocket *to, qint64 limit) {
  if (held.isEmpty()) return false;
  qint64 n = std::min<qint64>(held.size(), limit);
  if (budget_ >= 0) n = std::min(n, budget_);
  if (n > 0) {
    to->write(held.constData(), n);
    held.remove(0, n);
    forwarded_ += n;
  }
  if (budget_ < 0) return false;
  budget_ -= n;
  if (budget_ > 0) return false;
  budget_ = -1;
  to->flush();
  end(link, armed_);
  Q_EMIT tripped();
  return true;
}

void FaultProxy::pump(Link *link) {
  if (link->finished) {
    // Whatever still arrives is dropped; unread bytes would turn a close into a reset.
    drain(link->client);
    drain(link->server);
    return;
  }
  if (link->pumping) {
    link->again = true;
    return;
  }
  link->pumping = true;
  do {
    link->again = false;
    link->toServer += drain(link->client);
    if (link->serverUp) link->toClient += drain(link->server);
    if (mode_ == Mode::pass) {
      if (link->serverUp && forward(link, link->toServer, link->server, link->toServer.size())) break;
      if (forward(link, link->toClient, link->client, link->toClient.size())) break;
    }
    // An end reaches the other peer once what came before it has been forwarded.
    if (link->clientGone && link->toServer.isEmpty()) {
      drop(link);
      break;
    }
    if (link->serverGone && link->toClient.isEmpty()) {
      drop(link);
      break;
    }
  } while (link->again);
  link->pumping = false;
}

void FaultProxy::tick() {
  for (Link *l : QList<Link *>(links_)) {
    if (l->finished) continue;
    if (l->serverUp && forward(l, l->toServer, l->server, trickleBytes_)) continue;
    if (forward(l, l->toClient, l->client, trickleBytes_)) continue;
    pump(l);  // ends that wait for the last held bytes
  }
}

void FaultProxy::end(Link *link, End how) {
  if (link->finished) return;
  link->toServer.clear();
  link->toClient.clear();
  if (how == End::reset) {
    resetSocket(link->client);
    resetSocket(link->server);
  }
  drop(link);
}

// The link leaves the open ones; it is deleted once both of its sockets have closed.
void FaultProxy::drop(Link *link) {
  if (link->finished) return;
  link->finished = true;
  links_.removeAll(link);
  auto gone = [link] {
    if (closed(link->client) && closed(link->server)) link->deleteLater();
  };
  QObject::connect(link->client, &QAbstractSocket::stateChanged, link, gone, Qt::QueuedConnection);
  QObject::connect(link->server, &QAbstractSocket::stateChanged, link, gone, Qt::QueuedConnection);
  if (link->serverUp)
    link->server->disconnectFromHost();
  else
    link->server->abort();
  link->client->disconnectFromHost();
  QMetaObject::invokeMethod(link, gone, Qt::QueuedConnection);
}

}  // namespace testsupport
