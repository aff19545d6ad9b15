#pragma once
// Data protection for the current user. Linux: AES-256-GCM under one per-user master key kept in
// the Secret Service. Windows: CryptProtectData. Synchronous: both are short local calls, and the
// key is cached after the first success so a keyring prompt can happen at most once.
#include <QByteArray>
#include <QString>
#include <optional>

namespace platform::os {

struct ProtectResult {
  std::optional<QByteArray> data;  // nullopt on failure
  QString error;                   // why, when it failed (never holds secret material)
};

// Blob (Linux): version byte 1, 12-byte random nonce, ciphertext, 16-byte GCM tag.
ProtectResult protectData(const QByteArray &clear);
// nullopt when the blob is damaged, made with another key, or the key cannot be had.
std::optional<QByteArray> unprotectData(const QByteArray &blob);

// Test only: forgets the cached master key, so the next call asks the keyring again.
void forgetDataProtectionKeyForTesting();

}  // namespace platform::os
