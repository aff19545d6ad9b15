#pragma once
// Swapping mail accounts with the companion phone app over the local network: a short-lived
// HTTP server, a random session key carried by a QR text, and bodies sealed with AES-256-GCM
// under that key. One session serves one exchange and lasts at most two minutes.
#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>
#include <chrono>
#include <functional>
#include <memory>

#include "app/sync/sync_accounts.h"
#include "app/sync/sync_seal.h"

class QTcpServer;
class QTcpSocket;

namespace velun {

// Every limit of a session in one place; tests shorten them.
struct SyncLimits {
  std::chrono::milliseconds validity{120000};  // a session older than this is expired
  std::chrono::milliseconds headTimeout{5000};   // to receive the request's head
  std::chrono::milliseconds readTimeout{30000};  // to receive one whole request
  qint64 maxHeaderBytes = 16 * 1024;
  qint64 maxBodyBytes = 32 * 1024 * 1024;  // the sealed accounts, pictures included
  // Served at once. When all are taken, a new connection takes the place of the oldest one that
  // is still sending its request (or is answered already); only connections being handled keep
  // theirs, so a peer that holds connections open cannot lock the phone out.
  int maxConnections = 4;
};

class SyncServer : public QObject {
  Q_OBJECT

 public:
  using DoneCallback = std::function<void(const SyncOutcome &)>;

  // Binds every IPv4 interface on a free port and draws the key. Throws std::runtime_error
  // when binding or the secure generator fails.
  static QCoro::Task<std::unique_ptr<SyncServer>> start();
  ~SyncServer() override;

  // "velunmail://sync?v=1&h=<addresses>&p=<port>&k=<key>": holds the key, never log it.
  QString url() const { return url_; }
  quint16 port() const;
  // More than the validity has passed since the session began, or its exchange happened.
  bool expired() const;
  // Closes the server and cuts every connection at once; the key is wiped.
  QCoro::Task<void> stop();

  // Called after a successful exchange, once the answer is written, also when the phone did
  // not wait for it. May delete the server.
  DoneCallback onDone;

  static void setLimitsForTesting(const SyncLimits &limits);
  static SyncLimits limits();

 private:
  class Connection;
  SyncServer();
  void acceptConnections();
  void handle(Connection *connection, QByteArray body);
  void stopNow();

  QTcpServer *server_ = nullptr;
  QByteArray key_;
  QString url_;
  QElapsedTimer created_;
  bool used_ = false;
  QList<Connection *> connections_;  // oldest first
};

}  // namespace velun
