#pragma once
// Passwords as they are kept in an account's `secret`: "dp:" + Base64 of a blob protected for
// the current user. "b64:" (merely encoded, older files) is still read.
#include <QString>
#include <optional>

namespace velun {

// "dp:" + Base64 of the protected UTF-8 bytes. Throws std::runtime_error when the password
// cannot be protected (no keyring, a locked or failing one): nothing must be stored then.
QString protectSecret(const QString &password);

// The clear password, or "" for anything that cannot be turned back into one. Never throws.
QString unprotectSecret(const QString &stored);

// For a readable "b64:" value: the same password protected as "dp:"; nullopt for any other
// value or when protection fails.
std::optional<QString> reprotectLegacySecret(const QString &stored);

}  // namespace velun
