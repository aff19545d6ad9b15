// GLib-based headers first: they declare members named `signals`.
#ifndef _WIN32
#include <libsecret/secret.h>
#endif
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/os/data_protection.h"

#include <QCoreApplication>
#include <QFuture>
#include <QMutex>
#include <QMutexLocker>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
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

// Items and collections as libsecret hands them out, unreferenced when done.
struct ObjectList {
  GList *list = nullptr;
  ~ObjectList() { g_list_free_full(list, g_object_unref); }
};

// Errors say why in words a log line may carry; no secret material.
QString errorText(const char *what, GError *&err) { return QString::fromUtf8(what) + QStringLiteral(": ") + takeError(err); }

// The first key of this user, stored in the default collection; `r` says why when it fails.
void makeKey(SecretService *service, GHashTable *attributes, GCancellable *cancel, KeyAccess &r) {
  Key key;
  if (RAND_bytes(key.data(), kKeySize) != 1) {
    r.failure = KeyFailure::unavailable;
    r.detail = QStringLiteral("no secure random source");
    return;
  }
  QByteArray text = QByteArray(reinterpret_cast<const char *>(key.data()), kKeySize).toBase64();
  SecretValue *value = secret_value_new(text.constData(), text.size(), "text/plain");
  OPENSSL_cleanse(text.data(), size_t(text.size()));
  GError *err = nullptr;
  const gboolean stored = secret_service_store_sync(service, schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                                    "Data protection master key", value, cancel, &err);
  secret_value_unref(value);
  if (!stored || err) {
    OPENSSL_cleanse(key.data(), key.size());
    r.failure = KeyFailure::unavailable;
    r.detail = err ? errorText("the keyring refused the key", err) : QStringLiteral("the keyring refused the key");
    return;
  }
  auto &c = cache();
  QMutexLocker lock(&c.mutex);
  c.keys.push_back(key);
  OPENSSL_cleanse(key.data(), key.size());
}

// The keys of the unlocked items, oldest first, into the cache.
KeyAccess readKeys(GList *items) {
  struct Found {
    guint64 created;
    Key key;
  };
  std::vector<Found> found;
  KeyAccess r;
  for (GList *l = items; l && r.ok(); l = l->next) {
    SecretItem *item = SECRET_ITEM(l->data);
    if (secret_item_get_locked(item)) continue;
    SecretValue *value = secret_item_get_secret(item);
    if (!value) {
      r.failure = KeyFailure::locked;
      r.detail = QStringLiteral("the key cannot be read");
      break;
    }
    gsize len = 0;
    const gchar *text = secret_value_get(value, &len);
    Found f{secret_item_get_created(item), {}};
    if (decodeKey(text, len, f.key)) {
      found.push_back(f);
    } else {
      r.failure = KeyFailure::damaged;
      r.detail = QStringLiteral("the key in the keyring is damaged");
    }
    OPENSSL_cleanse(&f.key, sizeof f.key);
    secret_value_unref(value);
  }
  if (r.ok()) {
    std::stable_sort(found.begin(), found.end(), [](const Found &a, const Found &b) { return a.created < b.created; });
    auto &c = cache();
    QMutexLocker lock(&c.mutex);
    c.wipe();
    for (const auto &f : found) c.keys.push_back(f.key);
  }
  for (auto &f : found) OPENSSL_cleanse(&f.key, sizeof f.key);
  return r;
}

// One look at the keyring, on the key thread. Locked is never taken for absent: the Secret
// Service finds nothing in a collection that was locked since it started, so a key is made
// only when the search worked, found no item and no collection is locked. What is locked is
// unlocked by the desktop's prompt (when `mayUnlock`), after which `unlocked` asks for another
// look: the proxies of this one keep the locked state they were made with.
KeyAccess lookAtKeyring(GCancellable *cancel, bool mayUnlock, bool &unlocked) {
  KeyAccess r;
  GError *err = nullptr;
  SecretService *service = secret_service_open_sync(
      SECRET_TYPE_SERVICE, nullptr, SecretServiceFlags(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS),
      cancel, &err);
  if (!service) {
    r.failure = KeyFailure::unavailable;
    r.detail = errorText("no Secret Service", err);
    return r;
  }
  struct Held {
    SecretService *service;
    GHashTable *attributes;
    ~Held() {
      g_hash_table_unref(attributes);
      g_object_unref(service);
    }
  } held{service, secret_attributes_build(schema(), "purpose", kPurpose, nullptr)};
  ObjectList items;
  items.list = secret_service_search_sync(service, schema(), held.attributes,
                                          SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), cancel, &err);
  if (err) {
    r.failure = KeyFailure::unavailable;
    r.detail = errorText("the keyring cannot be searched", err);
    return r;
  }
  struct Borrowed {
    GList *list = nullptr;
    ~Borrowed() { g_list_free(list); }
  } locked;
  bool someUnlocked = false;
  for (GList *l = items.list; l; l = l->next) {
    if (secret_item_get_locked(SECRET_ITEM(l->data))) locked.list = g_list_append(locked.list, l->data);
    else someUnlocked = true;
  }
  ObjectList collections;
  if (!items.list) {
    collections.list = secret_service_get_collections(service);
    for (GList *l = collections.list; l; l = l->next)
      if (secret_collection_get_locked(SECRET_COLLECTION(l->data))) locked.list = g_list_append(locked.list, l->data);
  }
  if (someUnlocked && (!locked.list || !mayUnlock)) return readKeys(items.list);
  if (!locked.list) {
    makeKey(service, held.attributes, cancel, r);
    return r;
  }
  if (!mayUnlock) {
    r.failure = KeyFailure::locked;
    r.detail = QStringLiteral("the keyring stays locked");
    return r;
  }
  // The desktop asks the user for the keyring's password; this thread waits, however long.
  GList *done = nullptr;
  const gint n = secret_service_unlock_sync(service, locked.list, cancel, &done, &err);
  g_list_free_full(done, g_object_unref);
  if (err || n == 0) {
    r.failure = KeyFailure::locked;
    r.detail = err ? errorText("the keyring could not be unlocked", err) : QStringLiteral("the keyring was left locked");
    return r;
  }
  unlocked = true;
  return r;
}

KeyAccess fetchKeys(GCancellable *cancel) {
  bool unlocked = false;
  KeyAccess r = lookAtKeyring(cancel, true, unlocked);
  if (r.ok() && unlocked) r = lookAtKeyring(cancel, false, unlocked);
  return r;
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

GCancellable *cancellation() {
  static GCancellable *c = g_cancellable_new();
  return c;
}

// Talking to the keyring may wait minutes on the desktop's unlock prompt: it happens on a
// thread of its own, never on the event loop, and never holds up the file jobs.
QThreadPool &keyThread() {
  static QThreadPool *pool = [] {
    auto *p = new QThreadPool;
    p->setMaxThreadCount(1);
    // A prompt still up as the program ends is dismissed, so that nothing waits on it.
    qAddPostRoutine([] {
      g_cancellable_cancel(cancellation());
      keyThread().waitForDone(2000);
    });
    return p;
  }();
  return *pool;
}

// The look at the keyring now running; every caller meanwhile waits for the same one.
std::optional<QFuture<KeyAccess>> g_fetching;

}  // namespace

bool dataProtectionKeyKnown() {
  QMutexLocker lock(&cache().mutex);
  return !cache().keys.empty();
}

QCoro::Task<KeyAccess> obtainDataProtectionKey() {
  if (dataProtectionKeyKnown()) co_return KeyAccess{};
  if (!g_fetching || g_fetching->isFinished())
    g_fetching = QtConcurrent::run(&keyThread(), [] {
      KeyAccess r = fetchKeys(cancellation());
      OPENSSL_thread_stop();  // the pool keeps the thread: its OpenSSL state would outlive the run
      return r;
    });
  QFuture<KeyAccess> fetching = *g_fetching;
  const KeyAccess result = co_await fetching;
  co_return result;
}

ProtectResult protectData(const QByteArray &clear) {
  QMutexLocker lock(&cache().mutex);
  ProtectResult r;
  // Only the key in memory: the keyring is read by obtainDataProtectionKey, off the event loop.
  if (cache().keys.empty()) {
    r.error = QStringLiteral("the key has not been read from the keyring");
    return r;
  }
  r.data = seal(cache().keys.front(), clear);
  if (!r.data) r.error = QStringLiteral("encryption failed");
  return r;
}

std::optional<QByteArray> unprotectData(const QByteArray &blob) {
  if (blob.size() < 1 + kNonceSize + kTagSize || blob.at(0) != char(kVersion)) return std::nullopt;
  QMutexLocker lock(&cache().mutex);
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

bool dataProtectionKeyKnown() { return true; }

QCoro::Task<KeyAccess> obtainDataProtectionKey() { co_return KeyAccess{}; }

void forgetDataProtectionKeyForTesting() {}

#endif

}  // namespace platform::os
