#pragma once
// Swapping mail accounts with the companion phone app over the local network: a short-lived
// HTTP server, a random session key carried by a QR text, and bodies sealed with AES-256-GCM
// under that key. One session serves one exchange and lasts at most two minutes.
#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

class QTcpServer;
class QTcpSocket;

namespace velun {

// Every limit of a session in one place; tests shorten them.
struct SyncLimits {
  std::chrono::milliseconds validity{120000};  // a session older than this is expired
  std::chrono::milliseconds readTimeout{30000};  // to receive one whole request
  qint64 maxHeaderBytes = 16 * 1024;
  qint64 maxBodyBytes = 32 * 1024 * 1024;  // the sealed accounts, pictures included
  int maxConnections = 4;                  // served at once; more are cut at once
};

// What a completed exchange did.
struct SyncOutcome {
  int received = 0;  // elements of the phone's list, those without an address included
  int added = 0;
  // Accounts already here whose address, servers, login or password the phone changed: their
  // connections must be closed and opened again.
  QStringList changedIds;
  QStringList addedIds;
  // Accounts taken from the phone with a server whose security is "none": their password will
  // travel in clear, which the user should be told.
  QStringList plainTextIds;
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

  // Called after a successful exchange, once the answer is written. May delete the server.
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
  QSet<Connection *> connections_;
};

// ---- the sealed form, exposed for the tests (they play the phone) ----

// Base64 (standard, padded) of nonce(12) + AES-256-GCM ciphertext + tag(16) of the compact JSON.
QString _seal(const QByteArray &key, const nlohmann::ordered_json &value);
// The JSON value of a sealed text. Throws std::runtime_error when the text is not strict
// Base64, is too short, fails authentication, or is not UTF-8 JSON.
nlohmann::ordered_json _open(const QByteArray &key, const QString &sealed);

// The desktop's accounts as they are sent: no stored secret or picture path, the clear
// password, the picture's bytes. Copies the store's list before its first suspension.
QCoro::Task<nlohmann::ordered_json> exportAccounts();
// Merges the phone's accounts into the store: all are checked and built first, then the
// pictures written, then the store changed and saved once. Throws on any failure, and then
// nothing is merged. Existing accounts (same address) are updated in place.
QCoro::Task<SyncOutcome> importAccounts(nlohmann::ordered_json list);

}  // namespace velun
