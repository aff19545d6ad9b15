#pragma once
// One program per data folder. The first start holds a lock file in the folder for its whole run
// and listens on a local socket of this user's, named after the folder; a later start on the same
// folder hands its mailto: link over that socket and ends. Two programs writing the same files
// would lose each other's changes.
#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>
#include <functional>
#include <optional>

namespace velun {

enum class FolderClaim {
  Ours,        // this process runs on the folder (also when no lock can be made there at all)
  HandedOver,  // another program runs on it and took the hand-over
  Unanswered,  // another program holds it but did not answer
};

// The most a hand-over line holds, its line feed included.
inline constexpr qsizetype kHandOverMaxBytes = 32 * 1024;

// Claims `folder` (created when missing) for this process; once per process, later calls give
// Ours. When a living program holds it, sends `mailto` (none: that program only comes to the
// front); a lock left by a program that died is taken over.
QCoro::Task<FolderClaim> claimDataFolder(QString folder, std::optional<QString> mailto);

// Gets each hand-over that arrives: the link, or none to only come to the front. Those that
// arrived before a handler was set are given to it at once.
void setHandOverHandler(std::function<void(std::optional<QString>)> handler);

// The socket for a folder's canonical path, in the runtime folder.
QString handOverSocketPath(const QString &canonicalFolder, const QString &runtimeDir);

// What a hand-over line (without its line feed) asks for: none when it is to be ignored
// (not UTF-8, control characters, too long, not a mailto: link); else the link, or none inside
// for an empty line (come to the front).
std::optional<std::optional<QString>> parseHandOver(const QByteArray &line);

}  // namespace velun
