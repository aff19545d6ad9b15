#include "app/instance_lock.h"

#include "platform/mail/net/signal_wait.h"
#include "platform/os/files.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTimer>
#include <QCoro/QCoroTimer>
#include <chrono>
#include <memory>

namespace velun {

namespace {

using namespace std::chrono_literals;

constexpr char kLockName[] = "instance.lock";
constexpr char kTaken[] = "ok\n";
// A start while the other program is starting or closing tries this often before it gives up.
constexpr int kAttempts = 30;
constexpr auto kRetryDelay = 100ms;
// How long a connection may take to say what it wants, and to be answered.
constexpr auto kLineTime = 2s;

class HandOverServer final : public QObject {
 public:
  explicit HandOverServer(QObject *parent) : QObject(parent), server_(this) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, [this] {
      while (QLocalSocket *s = server_.nextPendingConnection()) take(s);
    });
  }

  bool listen(const QString &path) {
    // This process holds the folder's lock: a socket left there is a dead program's.
    QLocalServer::removeServer(path);
    if (server_.listen(path)) return true;
    qWarning("VELUN MAIL: no hand-over socket at %s: %s", qUtf8Printable(path), qUtf8Printable(server_.errorString()));
    return false;
  }

  void setHandler(std::function<void(std::optional<QString>)> handler) {
    handler_ = std::move(handler);
    if (!handler_) return;
    const QList<std::optional<QString>> waiting = std::exchange(pending_, {});
    for (const std::optional<QString> &link : waiting) handler_(link);
  }

 private:
  // Outside input: one bounded line, within a short time, or the connection goes.
  void take(QLocalSocket *s) {
    connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    QTimer::singleShot(kLineTime, s, [s] { drop(s); });
    auto buffer = std::make_shared<QByteArray>();
    connect(s, &QLocalSocket::readyRead, this, [this, s, buffer] {
      buffer->append(s->read(kHandOverMaxBytes - buffer->size()));
      const qsizetype end = buffer->indexOf('\n');
      if (end < 0) {
        if (buffer->size() >= kHandOverMaxBytes) drop(s);
        return;
      }
      const std::optional<std::optional<QString>> asked = parseHandOver(buffer->left(end));
      s->disconnect(this);
      if (!asked) {
        drop(s);
        return;
      }
      s->write(kTaken);
      s->disconnectFromServer();
      deliver(*asked);
    });
  }

  static void drop(QLocalSocket *s) {
    s->abort();
    s->deleteLater();
  }

  void deliver(const std::optional<QString> &link) {
    if (handler_) {
      handler_(link);
    } else {
      pending_.append(link);
    }
  }

  QLocalServer server_;
  std::function<void(std::optional<QString>)> handler_;
  QList<std::optional<QString>> pending_;
};

struct Claimed {
  std::unique_ptr<QLockFile> lock;
  QPointer<HandOverServer> server;
  bool done = false;
};

Claimed &claimed() {
  static Claimed c;
  return c;
}

enum class Sent { Taken, NobodyListens, NoAnswer };

QCoro::Task<Sent> sendHandOver(QString path, QByteArray line) {
  QLocalSocket socket;
  socket.connectToServer(path);
  while (socket.state() == QLocalSocket::ConnectingState) {
    const bool changed = co_await platform::mail::signalWait(&socket, &QLocalSocket::stateChanged, kLineTime);
    if (!changed) break;
  }
  if (socket.state() != QLocalSocket::ConnectedState) co_return Sent::NobodyListens;
  socket.write(line);
  QByteArray answer;
  while (!answer.endsWith('\n') && answer.size() < 8) {
    if (socket.bytesAvailable() == 0) {
      if (socket.state() != QLocalSocket::ConnectedState) break;
      const bool fired = co_await platform::mail::signalWait(&socket, &QIODevice::readyRead, kLineTime);
      if (!fired) break;
    }
    answer += socket.read(8 - answer.size());
  }
  co_return answer == kTaken ? Sent::Taken : Sent::NoAnswer;
}

}  // namespace

QString handOverSocketPath(const QString &canonicalFolder, const QString &runtimeDir) {
  const QByteArray hash = QCryptographicHash::hash(canonicalFolder.toUtf8(), QCryptographicHash::Sha256).toHex();
  return runtimeDir + QStringLiteral("/velun-mail-") + QString::fromLatin1(hash.left(32)) + QStringLiteral(".sock");
}

std::optional<std::optional<QString>> parseHandOver(const QByteArray &line) {
  if (line.isEmpty()) return std::optional<QString>();
  if (line.size() >= kHandOverMaxBytes) return std::nullopt;
  for (const char c : line) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString link = utf8.decode(line);
  if (utf8.hasError() || !link.toLower().startsWith(QLatin1String("mailto:"))) return std::nullopt;
  return std::optional<QString>(link);
}

QCoro::Task<FolderClaim> claimDataFolder(QString folder, std::optional<QString> mailto) {
  Claimed &c = claimed();
  if (c.done || folder.isEmpty()) co_return FolderClaim::Ours;
  if (!platform::os::makePrivateDirs(folder)) {
    qWarning("VELUN MAIL: the data folder %s cannot be made", qUtf8Printable(folder));
    co_return FolderClaim::Ours;
  }
  const QString canonical = QFileInfo(folder).canonicalFilePath();
  const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  const QString socketPath = runtime.isEmpty() ? QString() : handOverSocketPath(canonical, runtime);

  // A link the running program would refuse is not sent: that program only comes to the front.
  QByteArray line = mailto ? mailto->toUtf8() : QByteArray();
  if (!parseHandOver(line)) line.clear();
  line += '\n';

  auto lock = std::make_unique<QLockFile>(canonical + QLatin1Char('/') + QLatin1String(kLockName));
  // Only a dead owner makes a lock stale, however long its program has run.
  lock->setStaleLockTime(0);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (lock->tryLock(0)) {
      c.done = true;
      c.lock = std::move(lock);
      if (!socketPath.isEmpty()) {
        auto *server = new HandOverServer(QCoreApplication::instance());
        if (server->listen(socketPath)) {
          c.server = server;
        } else {
          delete server;
        }
      }
      co_return FolderClaim::Ours;
    }
    if (lock->error() != QLockFile::LockFailedError) {
      // A folder that takes no lock takes no other file either: nothing to protect.
      qWarning("VELUN MAIL: no lock can be made in the data folder %s", qUtf8Printable(canonical));
      c.done = true;
      co_return FolderClaim::Ours;
    }
    if (!socketPath.isEmpty()) {
      const Sent sent = co_await sendHandOver(socketPath, line);
      if (sent == Sent::Taken) co_return FolderClaim::HandedOver;
      // Its owner's process id may have been given to another program since it died: the
      // lock goes only when no living process holds it.
      if (sent == Sent::NobodyListens) lock->removeStaleLockFile();
    }
    co_await QCoro::sleepFor(kRetryDelay);
  }
  co_return FolderClaim::Unanswered;
}

void setHandOverHandler(std::function<void(std::optional<QString>)> handler) {
  if (HandOverServer *server = claimed().server) server->setHandler(std::move(handler));
}

}  // namespace velun
