#pragma once
// Accounts already set up in other mail programs of this user (Thunderbird, Outlook), offered by
// the add-account dialog to fill its form. Read only, never a password, nothing kept between calls.
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>
#include <functional>
#include <optional>

#include "app/mail/account.h"

namespace velun {

struct FoundAccount {
  QString source;       // "Thunderbird" or "Outlook"
  QString email;        // always contains "@"
  QString displayName;  // "" when none
  QString protocol;     // "imap" or "pop"
  QString login;
  ServerSettings incoming;
  ServerSettings outgoing;

  bool operator==(const FoundAccount &) const = default;
};

// What one run of the registry tool gave.
struct RegOutput {
  int exitCode = -1;
  QString out;  // standard output, decoded
};
// Runs the registry tool with an argument list (never through a shell).
using RegRunner = std::function<QCoro::Task<RegOutput>(QStringList arguments)>;

// Thunderbird's accounts first, then Outlook's, each address (compared in lower case) once.
// Never throws: a failing reader contributes nothing.
QCoro::Task<QList<FoundAccount>> findOtherClientAccounts();
// The same, with the places to look given: the Thunderbird folders that may hold profiles.ini
// (read in order; one that fails leaves out its own accounts only), and the registry tool
// (null: no Outlook).
QCoro::Task<QList<FoundAccount>> findOtherClientAccounts(QStringList thunderbirdFolders, RegRunner reg);

// ~/.thunderbird, then the Flatpak's and the Snap's; %APPDATA%\Thunderbird on Windows. Empty
// when no home is known.
QStringList thunderbirdFolders();
// The system's registry tool, run by its absolute path; null where there is none (not Windows).
RegRunner systemReg();

// ---- the readers' steps, exposed for the tests ----

// The accounts of every profile listed in `folder`/profiles.ini, in list order. Throws
// std::runtime_error when a file that exists cannot be read or is not UTF-8.
QCoro::Task<QList<FoundAccount>> _thunderbird(QString folder);
// The accounts of one prefs.js, read as text (never evaluated). Never throws.
QList<FoundAccount> _parseThunderbird(const QString &prefs);
// The preferences of one prefs.js by name (a later one wins), values as written; in time
// linear in the text.
QHash<QString, QString> _thunderbirdPrefs(const QString &prefs);

// The accounts of the Outlook profiles of Office 16.0 then 15.0. Throws std::runtime_error on a
// malformed value.
QCoro::Task<QList<FoundAccount>> _outlook(RegRunner reg);
// The registry keys named in the output of a recursive query, each once, in order.
QStringList _regKeys(const QString &output);
// The values of one key's query output, by name (a later line wins). Throws std::runtime_error
// on a malformed number or binary value.
QHash<QString, QString> _regValues(const QString &output);
// The account a profile key's values describe, or none when they do not make one.
std::optional<FoundAccount> _outlookAccount(const QHash<QString, QString> &values);
// The string held by a binary value written in hexadecimal: UTF-16LE up to the first 0 unit,
// or those bytes as Latin-1 when they are not UTF-16. nullopt when the text is not hexadecimal.
std::optional<QString> _utf16(const QString &hex);

}  // namespace velun
