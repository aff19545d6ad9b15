/*
 * Seals JSON values for the phone-sync exchange with AES-256-GCM through OpenSSL and opens them
 * again, alongside the helpers both sides share: secure random bytes, buffer wiping, and strict
 * Base64 and UTF-8 decoding. _seal dumps the value to compact text, draws a fresh 12-byte nonce
 * and lays out nonce, ciphertext and 16-byte tag in one buffer before Base64-encoding it. _open
 * reverses those steps: strict Base64, a length check, decryption with the tag checked in the
 * final step, then strict UTF-8 and a JSON parse, wiping the plaintext buffer on each exit after
 * decryption. CipherCtx frees the OpenSSL context however either function leaves.
 */
#include "app/sync/sync_seal.h"

#include <QStringDecoder>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <algorithm>
#include <stdexcept>

namespace velun {

namespace {

using json = nlohmann::ordered_json;

// The nonce length is set on the context explicitly in both directions, and the tag is the full
// 16-byte GCM tag.
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;

// Scope holder: the context is freed on return or throw; ctx is null when allocation fails, which
// both callers test before any other step.
struct CipherCtx {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

// Uninitialized skips zero-filling bytes that RAND_bytes overwrites; RAND_bytes returns 1 only on
// success.
QByteArray secureRandomBytes(int n) {
  QByteArray bytes(n, Qt::Uninitialized);
  if (RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), n) != 1)
    throw std::runtime_error("the secure random generator failed");
  return bytes;
}

// OPENSSL_cleanse overwrites in a way the compiler does not remove as a dead store; clear() then
// drops the storage. An empty array is only cleared.
void wipe(QByteArray &bytes) {
  if (!bytes.isEmpty()) OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
  bytes.clear();
}

// size() counts UTF-16 units, so the byte count is size × sizeof(QChar): 5 characters are 10
// bytes.
void wipe(QString &text) {
  if (!text.isEmpty()) OPENSSL_cleanse(text.data(), size_t(text.size()) * sizeof(QChar));
  text.clear();
}

// Refuses what a lenient decoder would accept: any non-ASCII character, which toLatin1 would
// otherwise map, and any length not a multiple of 4, so a 6-character text fails while an
// 8-character padded one can pass; AbortOnBase64DecodingErrors rejects characters outside the
// alphabet.
std::optional<QByteArray> strictBase64(const QString &text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](QChar ch) { return ch.unicode() < 0x80; });
  if (!ascii || text.size() % 4 != 0) return std::nullopt;
  auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(),
                                                QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return std::move(decoded.decoded);
}

// Stateless keeps nothing across calls, so the whole array is judged on its own; hasError reports
// any invalid sequence.
std::optional<QString> strictUtf8(const QByteArray &bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

// Output length is 12 + plain + 16 bytes: a 7-byte dump gives 35 bytes, which Base64 turns into 48
// characters.
QString _seal(const QByteArray &key, const json &value) {
  if (key.size() != kSyncKeyBytes) throw std::runtime_error("no session key");
  const std::string plain = value.dump();
  const QByteArray nonce = secureRandomBytes(kNonceBytes);
  // GCM's output is as long as its input, so the ciphertext fits right after the nonce and the tag
  // right after the ciphertext.
  QByteArray out(kNonceBytes + qsizetype(plain.size()) + kTagBytes, Qt::Uninitialized);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  auto *cipher = reinterpret_cast<unsigned char *>(out.data()) + kNonceBytes;
  CipherCtx c;
  int n = 0, last = 0;
  // The && chain stops at the first failing call; key and nonce go in a second init only after the
  // nonce length has been set.
  const bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
                  EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                                     reinterpret_cast<const unsigned char *>(nonce.constData())) == 1 &&
                  EVP_EncryptUpdate(c.ctx, cipher, &n, reinterpret_cast<const unsigned char *>(plain.data()),
                                    int(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(c.ctx, cipher + n, &last) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, cipher + plain.size()) == 1;
  // The tag was written at cipher + plain.size(), which lines up only when update and final
  // together produced exactly plain.size() bytes.
  if (!ok || size_t(n + last) != plain.size()) throw std::runtime_error("sealing failed");
  return QString::fromLatin1(out.toBase64());
}

json _open(const QByteArray &key, const QString &sealed) {
  if (key.size() != kSyncKeyBytes) throw std::runtime_error("no session key");
  // trimmed() lets surrounding spaces or line breaks through; every other character must be strict
  // Base64.
  const std::optional<QByteArray> bytes = strictBase64(sealed.trimmed());
  if (!bytes) throw std::runtime_error("not Base64");
  // Fewer than 28 bytes cannot hold nonce and tag; exactly 28 leaves an empty plaintext, which
  // later fails as "not JSON".
  if (bytes->size() < kNonceBytes + kTagBytes) throw std::runtime_error("too short");
  const auto *data = reinterpret_cast<const unsigned char *>(bytes->constData());
  const int cipherLength = int(bytes->size()) - kNonceBytes - kTagBytes;
  QByteArray plain(cipherLength, Qt::Uninitialized);
  // The last 16 bytes are the tag; the ciphertext lies between byte 12 and the tag.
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
  // A wrong key or any changed byte makes the final step fail; plain may already hold unchecked
  // output, so it is wiped before the throw.
  if (!ok || n + last != cipherLength) {
    wipe(plain);
    throw std::runtime_error("the sealed text does not open with this key");
  }
  if (!strictUtf8(plain)) {
    wipe(plain);
    throw std::runtime_error("not UTF-8");
  }
  // With allow_exceptions false, a bad document yields a discarded value instead of an exception;
  // ordered_json keeps the key order.
  json value = json::parse(plain.constBegin(), plain.constEnd(), nullptr, false);
  wipe(plain);
  if (value.is_discarded()) throw std::runtime_error("not JSON");
  return value;
}

}  // namespace velun
