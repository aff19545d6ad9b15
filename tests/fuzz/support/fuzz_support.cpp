/*
 * Sets up one Qt application per fuzz process inside a fresh temporary folder, reports a broken
 * property by printing it and aborting, and runs two local servers that answer each client with
 * fixed bytes. The plain peer polls on its own thread: at accept it sends the stored reply,
 * half-closes, then drains the client until it closes. The TLS peer lives in the caller's event
 * loop with a key and self-signed certificate made at construction. Each peer copies its reply
 * when a client connects, so setReply only affects later clients.
 */
#include "tests/fuzz/support/fuzz_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace fuzzsupport {

namespace {
QTemporaryDir *g_root = nullptr;
}

void initApp(int *argc, char ***argv, App kind) {
  // Set before the application object is made, so Qt runs without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Qt's warnings about what the input holds would drown libFuzzer's output.
  qputenv("QT_LOGGING_RULES", "*=false");
  // Every folder variable below points into this one private folder, so files the program writes
  // stay out of the real home.
  g_root = new QTemporaryDir(QDir::tempPath() + "/velun-fuzz-XXXXXX");
  qputenv("APPDATA", (g_root->path() + "/appdata").toLocal8Bit());
  qputenv("HOME", (g_root->path() + "/home").toLocal8Bit());
  qputenv("XDG_RUNTIME_DIR", g_root->path().toLocal8Bit());
  qputenv("TMPDIR", g_root->path().toLocal8Bit());
  QDir().mkpath(g_root->path() + "/appdata");
  QDir().mkpath(g_root->path() + "/home");
  // The application object is never deleted; it lives until the process ends.
  if (kind == App::Gui) new QGuiApplication(*argc, *argv);
  else new QCoreApplication(*argc, *argv);
  // Runs only on normal exit, removing the private folder.
  std::atexit([] { delete g_root; });
}

// Empty until initApp has run.
QString dataRoot() { return g_root ? g_root->path() : QString(); }

void broken(const char *property, const QString &detail) {
  // The detail is cut to 4000 characters; abort raises SIGABRT, which libFuzzer reports as a crash
  // and saves the input for.
  std::fprintf(stderr, "\n*** property broken: %s\n%s\n", property, detail.left(4000).toLocal8Bit().constData());
  std::fflush(stderr);
  std::abort();
}

LoopbackPeer::LoopbackPeer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Port 0 in the zeroed address lets bind pick a free port, which getsockname then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
    broken("the loopback peer cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once the listening socket and port are ready.
  thread_ = std::thread([this] { serve(); });
}

LoopbackPeer::~LoopbackPeer() {
  // Setting the flag, then shutting the listener down, ends serve within one poll timeout; closing
  // only after join keeps the descriptor valid while the thread polls it.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

void LoopbackPeer::setReply(const QByteArray &reply) {
  const std::lock_guard<std::mutex> lock(mutex_);
  reply_ = reply;
}

void LoopbackPeer::serve() {
  std::vector<int> open;  // clients answered, still sending
  while (!stopping_) {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    for (int c : open) fds.push_back({c, POLLIN, 0});
    // The 100 ms timeout rechecks stopping_ even when no client is active.
    if (::poll(fds.data(), nfds_t(fds.size()), 100) <= 0) continue;
    // Entry 0 is the listener; the rest are answered clients being drained.
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      char sink[4096];
      // A read of 0 or an error means the client closed or failed, so it is closed and dropped.
      if (::recv(fds[i].fd, sink, sizeof sink, 0) <= 0) {
        ::close(fds[i].fd);
        std::erase(open, fds[i].fd);
      }
    }
    if (!(fds[0].revents & POLLIN)) continue;
    const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    QByteArray reply;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      reply = reply_;
    }
    // Room for a whole reply, so that sending it never waits for the client to read.
    const int room = 4 * int(reply.size()) + 65536;
    if (::setsockopt(c, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
      ::setsockopt(c, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    qsizetype at = 0;
    while (at < reply.size()) {
      // MSG_NOSIGNAL turns a closed client into an error return instead of SIGPIPE.
      const ssize_t n = ::send(c, reply.constData() + at, size_t(reply.size() - at), MSG_NOSIGNAL);
      if (n <= 0) break;
      at += n;
    }
    ::shutdown(c, SHUT_WR);
    open.push_back(c);
  }
  for (int c : open) ::close(c);
}

namespace {

// A P-256 key and a self-signed certificate naming 127.0.0.1, as PEM.
std::pair<QByteArray, QByteArray> makeCertificate() {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  X509 *cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago for a year; issuer equal to subject makes it self-signed.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_set_pubkey(cert, key);
  X509_NAME *name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION *san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(cert, key, EVP_sha256());
  // Writes into a memory BIO and copies the bytes before the BIO is freed.
  auto pem = [](auto write) {
    BIO *bio = BIO_new(BIO_s_mem());
    write(bio);
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    QByteArray out(data, n);
    BIO_free(bio);
    return out;
  };
  const QByteArray keyPem = pem([&](BIO *b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  const QByteArray certPem = pem([&](BIO *b) { PEM_write_bio_X509(b, cert); });
  X509_free(cert);
  EVP_PKEY_free(key);
  // Certificate first, key second.
  return {certPem, keyPem};
}

}  // namespace

struct TlsPeer::State {
  QSslServer server;
  QSslCertificate certificate;
  QByteArray reply;
};

TlsPeer::TlsPeer() : state_(new State) {
  const auto [certPem, keyPem] = makeCertificate();
  state_->certificate = QSslCertificate(certPem);
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  conf.setLocalCertificate(state_->certificate);
  conf.setPrivateKey(QSslKey(keyPem, QSsl::Ec));
  state_->server.setSslConfiguration(conf);
  QObject::connect(&state_->server, &QSslServer::pendingConnectionAvailable, [s = state_] {
    while (QTcpSocket *c = s->server.nextPendingConnection()) {
      auto *socket = static_cast<QSslSocket *>(c);
      QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
      const QByteArray reply = s->reply;
      QObject::connect(socket, &QSslSocket::readyRead, socket, [socket, reply] {
        socket->readAll();
        // Only the first read is answered; later reads are just drained.
        if (socket->property("answered").toBool()) return;
        socket->setProperty("answered", true);
        socket->write(reply);
        socket->disconnectFromHost();
      });
    }
  });
  // Port 0 picks a free port, which port() reads back.
  if (!state_->server.listen(QHostAddress::LocalHost, 0)) broken("the TLS peer cannot listen");
}

TlsPeer::~TlsPeer() { delete state_; }
quint16 TlsPeer::port() const { return state_->server.serverPort(); }
QSslCertificate TlsPeer::caCertificate() const { return state_->certificate; }
void TlsPeer::setReply(const QByteArray &reply) { state_->reply = reply; }

}  // namespace fuzzsupport
