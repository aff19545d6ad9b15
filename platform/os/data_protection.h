#pragma once
// Data protection for the current user. Linux: AES-256-GCM under one per-user master key kept in
// the Secret Service. Windows: CryptProtectData. protectData and unprotectData are synchronous
// and use only the key in memory; obtainDataProtectionKey reads it from the keyring (or makes the
// first one) off the event loop, since the desktop may ask the user to unlock the keyring first.
#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>
#include <optional>

namespace platform::os {

struct ProtectResult {
  std::optional<QByteArray> data;  // nullopt on failure
  QString error;                   // why, when it failed (never holds secret material)
};

enum class KeyFailure {
  none,
  locked,       // the keyring is locked and was not unlocked (the prompt was cancelled)
  unavailable,  // no Secret Service, or it failed
  damaged,      // what the keyring holds under the key's name is no key
};

struct KeyAccess {
  KeyFailure failure = KeyFailure::none;
  QString detail;  // why, for the debug output (never secret material)
  bool ok() const { return failure == KeyFailure::none; }
};

// Blob (Linux): version byte 1, 12-byte random nonce, ciphertext, 16-byte GCM tag. Fails while
// the key is not in memory.
ProtectResult protectData(const QByteArray &clear);
// nullopt when the blob is damaged, made with another key, or the key is not in memory.
std::optional<QByteArray> unprotectData(const QByteArray &blob);

// True once the key is in memory (always on Windows).
bool dataProtectionKeyKnown();
// Brings the key into memory: reads it from the keyring, having the desktop ask the user to
// unlock it when it is locked. A key is made only when the keyring, unlocked, holds none: a
// key that exists is never replaced. Calls made meanwhile wait for the same attempt; a failed
// attempt is not remembered, so the next call asks again.
QCoro::Task<KeyAccess> obtainDataProtectionKey();

// Test only: forgets the key in memory, so the next call asks the keyring again.
void forgetDataProtectionKeyForTesting();

}  // namespace platform::os
