/*
 * Plays the phone's side of the sync exchange for the tests. phoneSeal and phoneSealBytes turn
 * JSON or raw bytes into Base64 text made of a random 12-byte nonce, the AES-256-GCM ciphertext
 * and a 16-byte tag, and phoneOpen reverses that and parses the JSON. keyOf pulls the session key
 * out of the QR text. post builds a raw HTTP request, and exchange sends it to a loopback port and
 * splits whatever comes back into a Reply.
 */
#pragma once
// The phone's side of the sync exchange, for the tests: its own AES-256-GCM sealing (not the
// server's code), the QR text's key, and raw HTTP over a loopback socket.
#include <QByteArray>
#include <QString>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>
#include <QCoro/QCoroAbstractSocket>
#include <QCoro/QCoroTask>
#include <chrono>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <optional>

namespace fakephone {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

inline QByteArray phoneSealBytes(const QByteArray &key, const QByteArray &plain) {
  // The nonce comes fresh from RAND_bytes on each call, so sealing the same value twice gives
  // different text.
  QByteArray nonce(12, '\0');
  RAND_bytes(reinterpret_cast<unsigned char *>(nonce.data()), 12);
  // GCM works as a stream, so the ciphertext is as long as the plain text, and the final step adds
  // its bytes, if any, right after the n already written.
  QByteArray cipher(plain.size(), '\0');
  QByteArray tag(16, '\0');
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                     reinterpret_cast<const unsigned char *>(nonce.constData()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(cipher.data()), &n,
                    reinterpret_cast<const unsigned char *>(plain.constData()), int(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(cipher.data()) + n, &n);
  // The tag can be read only after the final step, which completes it.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(ctx);
  // The layout is nonce, ciphertext, tag. A 7-byte plain text gives 12 + 7 + 16 = 35 bytes, which
  // makes 48 Base64 characters ending in one '='.
  return (nonce + cipher + tag).toBase64();
}

inline QByteArray phoneSeal(const QByteArray &key, const json &value) {
  return phoneSealBytes(key, QByteArray::fromStdString(value.dump()));
}

inline std::optional<json> phoneOpen(const QByteArray &key, const QByteArray &sealed) {
  const QByteArray raw = QByteArray::fromBase64(sealed);
  // 28 is the nonce plus the tag, so anything shorter cannot hold even an empty plain text.
  if (raw.size() < 28) return std::nullopt;
  QByteArray plain(raw.size() - 28, '\0');
  QByteArray tag = raw.right(16);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n = 0, last = 0;
  // The nonce is taken from the first 12 bytes of the decoded text, and the ciphertext follows it.
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                     reinterpret_cast<const unsigned char *>(raw.constData()));
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(plain.data()), &n,
                    reinterpret_cast<const unsigned char *>(raw.constData()) + 12, int(plain.size()));
  // The tag must be set before the final step, which compares it and returns 1 only when it
  // matches.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  const int ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(plain.data()) + n, &last);
  EVP_CIPHER_CTX_free(ctx);
  if (ok != 1) return std::nullopt;
  return json::parse(plain.toStdString());
}

inline json server(const char *host, int port, const char *security) {
  json s;
  s["host"] = host;
  s["port"] = port;
  s["security"] = security;
  return s;
}

inline QByteArray keyOf(const QString &url) {
  // The key travels as the k query item in unpadded URL-safe Base64, where 43 characters decode to
  // 32 bytes.
  const QString k = QUrlQuery(QUrl(url).query()).queryItemValue(QStringLiteral("k"));
  return QByteArray::fromBase64(k.toLatin1(), QByteArray::Base64UrlEncoding);
}

inline QByteArray post(const QByteArray &body, const QByteArray &path = "/sync", const QByteArray &method = "POST") {
  // Content-Length is counted from the body so that the server reads exactly that many bytes, and
  // the head and body go out in one write.
  return method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: " +
         QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

struct Reply {
  int status = 0;  // 0: no answer at all
  QByteArray head;
  QByteArray body;
};

// Sends raw bytes, reads until the server hangs up.
inline QCoro::Task<Reply> exchange(quint16 port, QByteArray request, std::chrono::milliseconds wait = 10s) {
  QTcpSocket socket;
  const bool connected =
      co_await qCoro(socket).connectToHost(QStringLiteral("127.0.0.1"), port, QIODevice::ReadWrite,
                                           QAbstractSocket::AnyIPProtocol, 5s);
  Reply reply;
  if (!connected) co_return reply;
  socket.write(request);
  // The server may already have hung up after answering, so waiting is needed only while the
  // socket is still open, for at most wait.
  if (socket.state() == QAbstractSocket::ConnectedState) {
    const bool closed = co_await qCoro(socket).waitForDisconnected(wait);
    Q_UNUSED(closed);
  }
  // Data that arrived before the hang-up is still readable from the socket's buffer.
  QByteArray all = socket.readAll();
  // A "100 Continue" may come first.
  while (all.startsWith("HTTP/1.1 100")) all = all.mid(all.indexOf("\r\n\r\n") + 4);
  const qsizetype end = all.indexOf("\r\n\r\n");
  // With no blank line after a head, the reply keeps status 0 and empty parts.
  if (end < 0) co_return reply;
  reply.head = all.left(end);
  reply.body = all.mid(end + 4);
  // The status is the three characters after "HTTP/1.1 ", so "HTTP/1.1 403 Forbidden" gives 403.
  reply.status = reply.head.mid(9, 3).toInt();
  co_return reply;
}

}  // namespace fakephone
