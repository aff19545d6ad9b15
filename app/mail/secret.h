#pragma once
// Passwords as they are kept in an account's `secret`: "dp:" + Base64 of a blob protected for
// the current user. "b64:" (merely encoded, older files) is still read.
#include <QString>
#include <QCoro/QCoroTask>
#include <optional>
#include <stdexcept>

namespace velun {

// The key of the password protection cannot be had: the keyring is locked (its unlock prompt
// was cancelled), or there is none. what() is the text the user sees, in the current language;
// it passes the hub's error wording unchanged.
class SecretUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes sure `stored` can be read back before its password is used: a "dp:" value needs the
// key, which the keyring may give only once the user has unlocked it (the desktop asks; this
// waits without blocking). Throws SecretUnavailable when it cannot be had, so that nothing
// logs in with a password read as "". Other values need nothing.
QCoro::Task<void> awaitSecret(QString stored);
// The same check without asking the keyring: throws SecretUnavailable when `stored` needs a key
// that is not in memory.
void requireSecret(const QString &stored);
// Before protectSecret: brings the key into memory when it can be had. Never throws; the text
// says why it cannot.
QCoro::Task<std::optional<QString>> prepareProtection();

// "dp:" + Base64 of the protected UTF-8 bytes. Throws std::runtime_error when the password
// cannot be protected (no keyring, a locked or failing one, the key not obtained yet): nothing
// must be stored then.
QString protectSecret(const QString &password);

// The clear password, or "" for anything that cannot be turned back into one. Never throws.
QString unprotectSecret(const QString &stored);

// For a readable "b64:" value: the same password protected as "dp:"; nullopt for any other
// value or when protection fails.
std::optional<QString> reprotectLegacySecret(const QString &stored);

}  // namespace velun
