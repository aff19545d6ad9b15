#include "app/sync/qr_sync.h"

#include "app/mail/mail_hub.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>

#include "app/mail/account.h"
#include "app/mail/secret.h"
#include "platform/os/files.h"

namespace velun {

namespace {

using json = nlohmann::ordered_json;

constexpr int kKeyBytes = 32;
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;
constexpr auto kCloseGrace = std::chrono::seconds(5);  // for the peer to take the answer and hang up

SyncLimits &currentLimits() {
  static SyncLimits limits;
  return limits;
}

QByteArray randomBytes(int n) {
  QByteArray bytes(n, Qt::Uninitialized);
  if (RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), n) != 1)
    throw std::runtime_error("the secure random generator failed");
  return bytes;
}

void wipe(QByteArray &bytes) {
  if (!bytes.isEmpty()) OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
  bytes.clear();
}

void wipe(QString &text) {
  if (!text.isEmpty()) OPENSSL_cleanse(text.data(), size_t(text.size()) * sizeof(QChar));
  text.clear();
}

// Standard Base64 with its padding; anything else is refused.
std::optional<QByteArray> strictBase64(const QByteArray &text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return std::move(decoded.decoded);
}

bool isAscii(const QString &text) {
  return std::all_of(text.begin(), text.end(), [](QChar ch) { return ch.unicode() < 0x80; });
}

std::optional<QString> strictUtf8(const QByteArray &bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

struct CipherCtx {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// A JSON string value, "" when absent or null; anything else throws.
std::optional<QString> optionalString(const json &object, const char *key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(std::string("\"") + key + "\" is not a text");
  return QString::fromStdString(it->get<std::string>());
}

// Address, servers, login or password changed: the account's connections are stale.
bool connectionChanged(const Account &before, const Account &after, const QString &newPassword) {
  return before.email != after.email || before.protocol != after.protocol || before.incoming != after.incoming ||
         before.outgoing != after.outgoing || before.login != after.login ||
         unprotectSecret(before.secret) != newPassword;
}

// What one element of the phone's list will do, once everything has been checked.
struct Planned {
  AccountPtr target;  // the store's account to update in place; null for a new account
  Account account;    // the account as it will be
  QString password;
  std::optional<QByteArray> picture;  // bytes to write to account.avatar
};

}  // namespace

// ---- the sealed form ----

QString _seal(const QByteArray &key, const json &value) {
  if (key.size() != kKeyBytes) throw std::runtime_error("no session key");
  const std::string plain = value.dump();
  const QByteArray nonce = randomBytes(kNonceBytes);
  QByteArray out(kNonceBytes + qsizetype(plain.size()) + kTagBytes, Qt::Uninitialized);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  auto *cipher = reinterpret_cast<unsigned char *>(out.data()) + kNonceBytes;
  CipherCtx c;
  int n = 0, last = 0;
  const bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
                  EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                                     reinterpret_cast<const unsigned char *>(nonce.constData())) == 1 &&
                  EVP_EncryptUpdate(c.ctx, cipher, &n, reinterpret_cast<const unsigned char *>(plain.data()),
                                    int(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(c.ctx, cipher + n, &last) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, cipher + plain.size()) == 1;
  if (!ok || size_t(n + last) != plain.size()) throw std::runtime_error("sealing failed");
  return QString::fromLatin1(out.toBase64());
}

json _open(const QByteArray &key, const QString &sealed) {
  if (key.size() != kKeyBytes) throw std::runtime_error("no session key");
  const QString trimmed = sealed.trimmed();
  const std::optional<QByteArray> bytes = isAscii(trimmed) ? strictBase64(trimmed.toLatin1()) : std::nullopt;
  if (!bytes) throw std::runtime_error("not Base64");
  if (bytes->size() < kNonceBytes + kTagBytes) throw std::runtime_error("too short");
  const auto *data = reinterpret_cast<const unsigned char *>(bytes->constData());
  const int cipherLength = int(bytes->size()) - kNonceBytes - kTagBytes;
  QByteArray plain(cipherLength, Qt::Uninitialized);
  QByteArray tag = bytes->right(kTagBytes);
  CipherCtx c;
  int n = 0, last = 0;
  const bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
                  EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                                     data) == 1 &&
                  EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char *>(plain.data()), &n, data + kNonceBytes,
                                    cipherLength) == 1 &&
                  // The tag must be in place before the final step, whose result is the verdict.
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char *>(plain.data()) + n, &last) == 1;
  if (!ok || n + last != cipherLength) {
    wipe(plain);
    throw std::runtime_error("the sealed text does not open with this key");
  }
  if (!strictUtf8(plain)) {
    wipe(plain);
    throw std::runtime_error("not UTF-8");
  }
  json value = json::parse(plain.constBegin(), plain.constEnd(), nullptr, false);
  wipe(plain);
  if (value.is_discarded()) throw std::runtime_error("not JSON");
  return value;
}

// ---- the accounts ----

QCoro::Task<json> exportAccounts() {
  // Everything is taken from the list as it is now; only the picture files are read later.
  const QList<AccountPtr> accounts = AccountStore::instance().accounts();
  QList<json> objects;
  QList<QString> pictures;
  for (const AccountPtr &a : accounts) {
    json object = a->toJson();
    object.erase("secret");
    object.erase("avatar");
    object["password"] = unprotectSecret(a->secret).toStdString();
    objects.append(std::move(object));
    pictures.append(a->avatar.value_or(QString()));
  }
  json list = json::array();
  for (qsizetype i = 0; i < objects.size(); ++i) {
    json &object = objects[i];
    const QString &path = pictures[i];
    if (!path.isEmpty() && QFileInfo(path).isFile()) {
      const QString suffix = QFileInfo(path).suffix();
      const std::optional<QByteArray> bytes = co_await platform::os::readFileWhole(path);
      if (bytes) {
        object["avatarExt"] = suffix.isEmpty() ? std::string() : "." + suffix.toStdString();
        object["avatarData"] = bytes->toBase64().toStdString();
      }
    }
    list.push_back(std::move(object));
  }
  co_return list;
}

QCoro::Task<SyncOutcome> importAccounts(json list) {
  if (!list.is_array()) throw std::runtime_error("the accounts are not a list");
  AccountStore &store = AccountStore::instance();
  SyncOutcome outcome;
  outcome.received = int(list.size());

  // 1. Check and build every account; nothing is changed yet.
  static const QRegularExpression safeExt(QStringLiteral("^\\.[A-Za-z0-9]+$"));
  static const QRegularExpression safeId(QStringLiteral("^[0-9A-Za-z]+$"));
  const QString avatars = store.avatarsDir();
  if (avatars.isEmpty()) throw std::runtime_error("no data folder");
  QList<Planned> plans;
  QHash<QString, qsizetype> planOf;  // lower-case address -> plan
  for (const json &element : list) {
    if (!element.is_object()) throw std::runtime_error("an account is not an object");
    json object = element;
    const QString address = optionalString(object, "email").value_or(QString()).toLower();
    if (address.isEmpty()) continue;
    const std::optional<QString> password = optionalString(object, "password");
    const std::optional<QString> avatarData = optionalString(object, "avatarData");
    const std::optional<QString> avatarExt = optionalString(object, "avatarExt");
    object.erase("password");
    object.erase("avatarData");
    object.erase("avatarExt");

    // The same address twice in one list: the later element replaces the earlier one.
    const auto known = planOf.constFind(address);
    Planned *earlier = known == planOf.constEnd() ? nullptr : &plans[*known];
    AccountPtr existing;
    if (!earlier) {
      for (const AccountPtr &a : store.accounts())
        if (a->email.toLower() == address) {
          existing = a;
          break;
        }
    }
    QString id = earlier ? earlier->account.id : existing ? existing->id : Account::newId();
    if (!safeId.match(id).hasMatch()) throw std::runtime_error("an account id is not usable in a file name");
    // The phone's id, secret and picture path are never taken.
    object["id"] = id.toStdString();
    object["secret"] = "";
    object["avatar"] = nullptr;
    Planned plan;
    plan.target = earlier ? earlier->target : existing;
    plan.account = Account::fromJson(object);
    plan.password = password.value_or(QString());
    plan.account.secret = protectSecret(plan.password);
    if (avatarData) {
      const std::optional<QByteArray> bytes = isAscii(*avatarData) ? strictBase64(avatarData->toLatin1()) : std::nullopt;
      if (!bytes) throw std::runtime_error("the picture is not Base64");
      const QString ext = avatarExt && safeExt.match(*avatarExt).hasMatch() ? *avatarExt : QStringLiteral(".png");
      plan.picture = *bytes;
      plan.account.avatar = QDir(avatars).filePath(
          QStringLiteral("%1-%2%3").arg(id).arg(QDateTime::currentMSecsSinceEpoch()).arg(ext));
    } else if (earlier) {
      plan.account.avatar = earlier->account.avatar;
      plan.picture = earlier->picture;
    } else if (existing) {
      plan.account.avatar = existing->avatar;
    }
    if (earlier) {
      *earlier = std::move(plan);
    } else {
      planOf.insert(address, plans.size());
      plans.append(std::move(plan));
    }
  }

  // 2. The pictures.
  for (const Planned &plan : plans) {
    if (!plan.picture) continue;
    const bool written = co_await platform::os::writeFileWhole(*plan.account.avatar, *plan.picture);
    if (!written) throw std::runtime_error("a picture could not be written");
  }

  // 3. The store, in one go: the accounts to update must still be there.
  for (const Planned &plan : plans)
    if (plan.target && !store.accounts().contains(plan.target))
      throw std::runtime_error("an account was removed during the exchange");
  QList<AccountPtr> added;
  for (Planned &plan : plans) {
    if (plan.account.incoming.security == QLatin1String("none") || plan.account.outgoing.security == QLatin1String("none"))
      outcome.plainTextIds << plan.account.id;
    if (plan.target) {
      if (connectionChanged(*plan.target, plan.account, plan.password)) outcome.changedIds << plan.account.id;
      // In place: whoever holds this account sees the change.
      *plan.target = std::move(plan.account);
    } else {
      added.append(std::make_shared<Account>(std::move(plan.account)));
    }
  }
  for (const AccountPtr &a : added) {
    outcome.addedIds << a->id;
    store.append(a);  // saved once below
  }
  outcome.added = int(added.size());
  co_await store.save();
  co_return outcome;
}

// ---- the HTTP side ----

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
    deadline_.start(SyncServer::limits().readTimeout);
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
    }
    if (buffer_.size() < length_) buffer_ += socket_->read(length_ - buffer_.size());
    if (buffer_.size() < length_) return;
    state_ = State::Handling;
    deadline_.stop();
    if (server_) server_->handle(this, buffer_);
    buffer_.clear();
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
    if (server_) server_->connections_.remove(this);
    deleteLater();
  }

  QPointer<SyncServer> server_;
  QTcpSocket *socket_;
  QTimer deadline_;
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
  s->key_ = randomBytes(kKeyBytes);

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
      socket->abort();
      socket->deleteLater();
      continue;
    }
    connections_.insert(new Connection(this, socket));
  }
}

namespace {

// Started without waiting: each changed account drops its session and, if it had one, connects anew.
QCoro::Task<void> reconnectChanged(QStringList ids) {
  for (const QString &id : ids) {
    const AccountPtr account = AccountStore::instance().byId(id);
    if (!account) continue;
    MailHub &hub = MailHub::instance();
    const bool wasConnected = hub.clientOf(account) != nullptr;
    try {
      co_await hub.disconnect(account);
      if (wasConnected) co_await hub.connect(account);
    } catch (const std::exception &e) {
      qWarning("phone sync: reconnecting an account failed: %s", e.what());
    }
  }
}

QCoro::Task<void> finishExchange(QPointer<SyncServer> server, QPointer<QObject> guard,
                                 std::function<void(int, QByteArray)> answer, json request,
                                 std::function<QString(const json &)> seal,
                                 std::function<SyncServer::DoneCallback()> doneCallback) {
  try {
    // Export first: the answer holds the accounts as they were when the request came.
    json exported = co_await exportAccounts();
    const auto it = request.find("accounts");
    json list = (it == request.end() || it->is_null()) ? json::array() : *it;
    if (!list.is_array()) throw std::runtime_error("the accounts are not a list");
    const SyncOutcome outcome = co_await importAccounts(std::move(list));
    if (!server || !guard) co_return;  // stopped meanwhile: nobody to answer
    json reply;
    reply["v"] = 1;
    reply["accounts"] = std::move(exported);
    answer(200, seal(reply).toLatin1());
    qInfo("phone sync: %d accounts received, %d added", outcome.received, outcome.added);
    // Sessions opened with the old servers or password must not survive; the shell connects the added ones.
    if (!outcome.changedIds.isEmpty()) reconnectChanged(outcome.changedIds);
    const SyncServer::DoneCallback done = doneCallback();
    if (done) done(outcome);
  } catch (const std::exception &e) {
    qWarning("phone sync: exchange failed: %s", e.what());
    if (server && guard) answer(403, {});
  } catch (...) {
    if (server && guard) answer(403, {});
  }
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
