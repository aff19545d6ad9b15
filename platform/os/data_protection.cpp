// GLib-based headers first: they declare members named `signals`.
#ifndef _WIN32
#include <libsecret/secret.h>
#endif
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/os/data_protection.h"

#include <QMutex>
#include <QMutexLocker>
#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#ifdef _WIN32
#include "platform/os/win/user_protection.h"
#endif

namespace platform::os {

#ifndef _WIN32

namespace {

constexpr unsigned char kVersion = 1;
constexpr int kKeySize = 32;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

using Key = std::array<unsigned char, kKeySize>;

// The master keys found in the keyring, oldest first; the first protects, all may unprotect.
struct KeyCache {
  QMutex mutex;
  std::vector<Key> keys;
  ~KeyCache() { wipe(); }
  void wipe() {
    for (auto &k : keys) OPENSSL_cleanse(k.data(), k.size());
    keys.clear();
  }
};
KeyCache &cache() {
  static KeyCache c;
  return c;
}

const SecretSchema *schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "org.velun.mail.DataProtection";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0].name = "purpose";
    v.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return v;
  }();
  return &s;
}

constexpr const char *kPurpose = "master-key";

QString takeError(GError *&err) {
  QString text = err && err->message ? QString::fromUtf8(err->message) : QStringLiteral("unknown error");
  g_clear_error(&err);
  return text;
}

// The key text kept in the keyring is the Base64 of the 32 key bytes.
bool decodeKey(const char *text, gsize len, Key &out) {
  const auto decoded = QByteArray::fromBase64Encoding(QByteArray(text, qsizetype(len)),
                                                      QByteArray::AbortOnBase64DecodingErrors);
  QByteArray bytes = decoded.decoded;
  const bool ok = decoded.decodingStatus == QByteArray::Base64DecodingStatus::Ok && bytes.size() == kKeySize;
  if (ok) std::copy(bytes.cbegin(), bytes.cend(), out.begin());
  OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
  return ok;
}

// Fills the cache. A new key is made only when the search itself worked and found no item at
// all: a locked item, or a keyring that fails, is never taken for "no key yet".
bool loadKeys(QString &error) {
  auto &c = cache();
  if (!c.keys.empty()) return true;
  GError *err = nullptr;
  GList *items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &err, "purpose", kPurpose, nullptr);
  if (err) {
    error = QStringLiteral("the keyring cannot be searched: ") + takeError(err);
    g_list_free_full(items, g_object_unref);
    return false;
  }
  if (!items) {
    Key key;
    if (RAND_bytes(key.data(), kKeySize) != 1) {
      error = QStringLiteral("no secure random source");
      return false;
    }
    QByteArray text = QByteArray(reinterpret_cast<const char *>(key.data()), kKeySize).toBase64();
    const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT,
                                                       "Data protection master key", text.constData(), nullptr,
                                                       &err, "purpose", kPurpose, nullptr);
    OPENSSL_cleanse(text.data(), size_t(text.size()));
    if (!stored || err) {
      OPENSSL_cleanse(key.data(), key.size());
      error = QStringLiteral("the keyring refused the key: ") + takeError(err);
      return false;
    }
    c.keys.push_back(key);
    OPENSSL_cleanse(key.data(), key.size());
    return true;
  }

  struct Found {
    guint64 created;
    Key key;
  };
  std::vector<Found> found;
  bool failed = false;
  for (GList *l = items; l && !failed; l = l->next) {
    auto *item = static_cast<SecretRetrievable *>(l->data);
    if (SECRET_IS_ITEM(item) && secret_item_get_locked(SECRET_ITEM(item))) {
      error = QStringLiteral("the keyring is locked");
      failed = true;
      break;
    }
    SecretValue *value = secret_retrievable_retrieve_secret_sync(item, nullptr, &err);
    if (err || !value) {
      error = err ? QStringLiteral("the key cannot be read: ") + takeError(err)
                  : QStringLiteral("the keyring is locked");
      if (value) secret_value_unref(value);
      failed = true;
      break;
    }
    gsize len = 0;
    const gchar *text = secret_value_get(value, &len);
    Found f{secret_retrievable_get_created(item), {}};
    if (!decodeKey(text, len, f.key)) {
      error = QStringLiteral("the key in the keyring is damaged");
      failed = true;
    } else {
      found.push_back(f);
    }
    OPENSSL_cleanse(&f.key, sizeof f.key);
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  if (!failed) {
    std::stable_sort(found.begin(), found.end(), [](const Found &a, const Found &b) { return a.created < b.created; });
    for (const auto &f : found) c.keys.push_back(f.key);
  }
  for (auto &f : found) OPENSSL_cleanse(&f.key, sizeof f.key);
  return !failed;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::optional<QByteArray> seal(const Key &key, const QByteArray &clear) {
  QByteArray blob(1 + kNonceSize + clear.size() + kTagSize, Qt::Uninitialized);
  auto *out = reinterpret_cast<unsigned char *>(blob.data());
  out[0] = kVersion;
  unsigned char *nonce = out + 1;
  unsigned char *ct = nonce + kNonceSize;
  if (RAND_bytes(nonce, kNonceSize) != 1) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      // The version byte is authenticated too.
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, out, 1) != 1)
    return std::nullopt;
  int written = 0;
  if (!clear.isEmpty()) {
    if (EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char *>(clear.constData()),
                          int(clear.size())) != 1)
      return std::nullopt;
    written = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), ct + written, &len) != 1) return std::nullopt;
  written += len;
  if (written != clear.size()) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, ct + written) != 1) return std::nullopt;
  return blob;
}

std::optional<QByteArray> open(const Key &key, const QByteArray &blob) {
  if (blob.size() < 1 + kNonceSize + kTagSize) return std::nullopt;
  const auto *in = reinterpret_cast<const unsigned char *>(blob.constData());
  if (in[0] != kVersion) return std::nullopt;
  const unsigned char *nonce = in + 1;
  const unsigned char *ct = nonce + kNonceSize;
  const int ctLen = int(blob.size()) - 1 - kNonceSize - kTagSize;
  unsigned char tag[kTagSize];
  std::copy(ct + ctLen, ct + ctLen + kTagSize, tag);
  QByteArray clear(ctLen, Qt::Uninitialized);
  auto *pt = reinterpret_cast<unsigned char *>(clear.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, in, 1) == 1;
  int written = 0;
  if (ok && ctLen > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), pt, &len, ct, ctLen) == 1;
    written = len;
  }
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), pt + written, &len) == 1 && written + len == ctLen;
  if (!ok) {
    OPENSSL_cleanse(clear.data(), size_t(clear.size()));
    return std::nullopt;
  }
  return clear;
}

}  // namespace

ProtectResult protectData(const QByteArray &clear) {
  QMutexLocker lock(&cache().mutex);
  ProtectResult r;
  if (!loadKeys(r.error)) return r;
  r.data = seal(cache().keys.front(), clear);
  if (!r.data) r.error = QStringLiteral("encryption failed");
  return r;
}

std::optional<QByteArray> unprotectData(const QByteArray &blob) {
  // A blob that cannot be one is refused before the keyring is asked.
  if (blob.size() < 1 + kNonceSize + kTagSize || blob.at(0) != char(kVersion)) return std::nullopt;
  QMutexLocker lock(&cache().mutex);
  QString error;
  if (!loadKeys(error)) return std::nullopt;
  for (const Key &key : cache().keys) {
    auto clear = open(key, blob);
    if (clear) return clear;
  }
  return std::nullopt;
}

void forgetDataProtectionKeyForTesting() {
  QMutexLocker lock(&cache().mutex);
  cache().wipe();
}

#else  // _WIN32

ProtectResult protectData(const QByteArray &clear) {
  ProtectResult r;
  if (auto blob = win::protectForUser(std::string_view(clear.constData(), size_t(clear.size()))))
    r.data = QByteArray(blob->data(), qsizetype(blob->size()));
  else
    r.error = QStringLiteral("CryptProtectData failed");
  return r;
}

std::optional<QByteArray> unprotectData(const QByteArray &blob) {
  auto clear = win::unprotectForUser(std::string_view(blob.constData(), size_t(blob.size())));
  if (!clear) return std::nullopt;
  QByteArray out(clear->data(), qsizetype(clear->size()));
  OPENSSL_cleanse(clear->data(), clear->size());
  return out;
}

void forgetDataProtectionKeyForTesting() {}

#endif

}  // namespace platform::os
