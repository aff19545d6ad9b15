#pragma once
// The sealed form of the phone-sync bodies: Base64 (standard, padded) of nonce(12) + AES-256-GCM
// ciphertext + tag(16) of compact JSON, under the session's 32-byte key; and the strict
// decoders that every received text goes through.
#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace velun {

inline constexpr int kSyncKeyBytes = 32;

// The sealed text of `value` with a fresh nonce. Throws std::runtime_error without a key or when
// the cipher fails.
QString _seal(const QByteArray &key, const nlohmann::ordered_json &value);
// The JSON value of a sealed text. Throws std::runtime_error when the text is not strict
// Base64, is too short, fails authentication, or is not UTF-8 JSON.
nlohmann::ordered_json _open(const QByteArray &key, const QString &sealed);

// Bytes from the secure generator; throws std::runtime_error when it fails.
QByteArray secureRandomBytes(int n);
// Overwrites the bytes (or characters) before they are freed.
void wipe(QByteArray &bytes);
void wipe(QString &text);
// Standard Base64 with its padding; nullopt for anything else.
std::optional<QByteArray> strictBase64(const QString &text);
// nullopt when the bytes are not UTF-8.
std::optional<QString> strictUtf8(const QByteArray &bytes);

}  // namespace velun
