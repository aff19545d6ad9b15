/*
 * Converts account passwords between clear text and their stored forms. "dp:" values hold Base64
 * of a blob made by the platform data-protection call, "b64:" values are only Base64 of the UTF-8
 * bytes, and "ss:" values read as empty. Reading turns every failure into an empty string, while
 * protecting throws so that nothing is kept unprotected. awaitSecret and requireSecret stop a
 * log-in whose "dp:" value has no key available, and prepareProtection brings the key into memory
 * before protectSecret. Clear intermediate bytes are overwritten with OPENSSL_cleanse once
 * converted.
 */
#include "app/mail/secret.h"

#include <QByteArray>
#include <QDebug>
#include <QStringDecoder>
#include <openssl/crypto.h>
#include <stdexcept>

#include "app/settings.h"
#include "platform/os/data_protection.h"

namespace velun {

namespace {

// Strict standard Base64; nullopt for anything else.
std::optional<QByteArray> fromBase64(QStringView text) {
  // Characters outside Latin-1 become '?' in toLatin1, which is not Base64, so with
  // AbortOnBase64DecodingErrors they fail instead of being skipped.
  auto r = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (r.decodingStatus != QByteArray::Base64DecodingStatus::Ok) return std::nullopt;
  return std::move(r.decoded);
}

// Malformed UTF-8 is an error, not a text with replacement characters.
std::optional<QString> fromUtf8Strict(const QByteArray &bytes) {
  // Stateless: the array is decoded as a whole, and nothing is held back for a later call.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

void wipe(QByteArray &b) {
  // Empty arrays are skipped, since they have nothing to overwrite.
  if (!b.isEmpty()) OPENSSL_cleanse(b.data(), size_t(b.size()));
}

// nullopt when the prefix is missing, the Base64 is invalid or the bytes are not UTF-8. The
// decoded bytes are wiped whether or not the UTF-8 conversion succeeded.
std::optional<QString> readLegacy(const QString &stored) {
  if (!stored.startsWith(QLatin1String("b64:"))) return std::nullopt;
  auto bytes = fromBase64(QStringView(stored).mid(4));
  if (!bytes) return std::nullopt;
  auto text = fromUtf8Strict(*bytes);
  wipe(*bytes);
  return text;
}

// Only "dp:" values depend on the protection key; the prefix test is case-sensitive.
bool needsKey(const QString &stored) { return stored.startsWith(QLatin1String("dp:")); }

// None of the hub's failure keywords ("password", "login", "host"...): shown as they stand.
QString keyFailureText(platform::os::KeyFailure failure) {
  // The locked case gets its own wording; every other failure kind gets the unavailable one.
  if (failure == platform::os::KeyFailure::locked)
    return tr(QStringLiteral("trousseau du système verrouillé : déverrouillez-le pour vous connecter."),
              QStringLiteral("system keyring locked: unlock it to connect."));
  return tr(QStringLiteral("trousseau du système inaccessible : connexion impossible."),
            QStringLiteral("system keyring unavailable: cannot connect."));
}

}  // namespace

// The text returned by prepareProtection becomes the exception's what(). Values without "dp:"
// return before the keyring is asked.
QCoro::Task<void> awaitSecret(QString stored) {
  if (!needsKey(stored)) co_return;
  const std::optional<QString> missing = co_await prepareProtection();
  if (missing) throw SecretUnavailable(missing->toStdString());
}

void requireSecret(const QString &stored) {
  // Uses the locked wording for any cause, since no keyring call is made here that could report a
  // failure kind.
  if (needsKey(stored) && !platform::os::dataProtectionKeyKnown())
    throw SecretUnavailable(keyFailureText(platform::os::KeyFailure::locked).toStdString());
}

QCoro::Task<std::optional<QString>> prepareProtection() {
  const platform::os::KeyAccess key = co_await platform::os::obtainDataProtectionKey();
  if (key.ok()) co_return std::nullopt;
  // The technical detail goes only to debug output; the caller gets the user-facing text.
  qDebug().noquote() << QStringLiteral("VELUN MAIL trousseau : ") + key.detail;
  co_return keyFailureText(key.failure);
}

QString protectSecret(const QString &password) {
  QByteArray clear = password.toUtf8();
  const platform::os::ProtectResult r = platform::os::protectData(clear);
  // Wiped before the result is checked, so the clear bytes are overwritten on both the success and
  // the failure path.
  wipe(clear);
  if (!r.data)
    throw std::runtime_error("The password cannot be stored protected: " + r.error.toStdString());
  return QStringLiteral("dp:") + QString::fromLatin1(r.data->toBase64());
}

QString unprotectSecret(const QString &stored) {
  try {
    // The prefixes are tested in this order, case-sensitively.
    if (stored.startsWith(QLatin1String("ss:"))) return QString();
    if (stored.startsWith(QLatin1String("b64:"))) return readLegacy(stored).value_or(QString());
    if (stored.startsWith(QLatin1String("dp:"))) {
      // mid(3) drops the "dp:" prefix; invalid Base64 or a failed unprotect gives "".
      const auto blob = fromBase64(QStringView(stored).mid(3));
      if (!blob) return QString();
      auto clear = platform::os::unprotectData(*blob);
      if (!clear) return QString();
      auto text = fromUtf8Strict(*clear);
      wipe(*clear);
      return text.value_or(QString());
    }
  } catch (...) {
    // Harmless: a stored form that cannot be read gives no password, and the user types it again.
  }
  // Reached for any other prefix and after a caught exception.
  return QString();
}

// A protectSecret failure becomes nullopt here instead of an exception.
std::optional<QString> reprotectLegacySecret(const QString &stored) {
  const auto clear = readLegacy(stored);
  if (!clear) return std::nullopt;
  try {
    return protectSecret(*clear);
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

}  // namespace velun
