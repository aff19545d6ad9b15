/*
 * Turns attachment names from mail into local file names, finds the folder where opened
 * attachments are written and empties it once per run, classes a file as a program or a web page
 * by its extension or media type, and picks non-clashing paths when all attachments are saved into
 * one folder. attachmentFileName strips any path, drive prefix and control characters, then caps
 * the name with capBytes, which SaveAllTargets also uses for its numbered names. Outside Windows
 * the folder must be a real directory owned by the effective user and closed to group and others.
 */
#include "app/ui/attachments.h"

#include "platform/os/files.h"
#include "platform/os/paths.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#ifndef _WIN32
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velun::ui {

namespace {

// Unicode directional formatting marks; attachmentFileName drops them along with the control
// characters.
bool isBidiControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Cuts the stem so that the whole name fits in `limit` bytes of UTF-8, never inside a
// character; the extension stays when it is short.
QString capBytes(const QString &name, qsizetype limit) {
  if (name.toUtf8().size() <= limit) return name;
  // The extension is kept only when the dot is not the first character and, with the dot, is at
  // most 16 characters: "report.pdf" keeps ".pdf", while ".bashrc" is treated as all stem.
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  QString extension = dot > 0 && name.size() - dot <= 16 ? name.mid(dot) : QString();
  QString stem = name.left(name.size() - extension.size());
  const qsizetype room = limit - extension.toUtf8().size();
  QString kept;
  qsizetype used = 0;
  for (qsizetype i = 0; i < stem.size();) {
    // A surrogate pair is taken as one unit, so its four UTF-8 bytes are kept or dropped together
    // and the cut never splits a character.
    const qsizetype len = stem.at(i).isHighSurrogate() && i + 1 < stem.size() ? 2 : 1;
    const qsizetype bytes = stem.mid(i, len).toUtf8().size();
    if (used + bytes > room) break;
    kept += stem.mid(i, len);
    used += bytes;
    i += len;
  }
  return kept + extension;
}

#ifndef _WIN32
// A real folder (not a link) of ours that nobody else may enter; made when missing.
bool ensurePrivateFolder(const QString &dir) {
  const QByteArray native = QFile::encodeName(dir);
  // EEXIST means the path is already there; the checks below then decide whether it can be used.
  if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat rather than stat, so a symlink is seen as a link and fails the S_ISDIR test instead of
  // being followed.
  if (::lstat(native.constData(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // Group or other permission bits are cleared with chmod; if that fails the folder is refused.
  return (st.st_mode & 077) == 0 || ::chmod(native.constData(), 0700) == 0;
}

bool isPrivateFolder(const QString &dir) {
  struct stat st {};
  if (::lstat(QFile::encodeName(dir).constData(), &st) != 0) return false;
  // The same checks as ensurePrivateFolder, without creating or repairing anything.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}
#endif

}  // namespace

QString attachmentFileName(const std::optional<QString> &name) {
  QString base = name.value_or(QString());
  // lastIndexOf gives -1 when there is no separator, so +1 keeps the whole string; "C:\dir\a.txt"
  // becomes "a.txt", and a bare "C:a.txt" loses its drive on the next lines.
  base = base.mid(std::max(base.lastIndexOf(QLatin1Char('/')), base.lastIndexOf(QLatin1Char('\\'))) + 1);
  static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
  base.remove(drive);
  QString clean;
  for (const char32_t c : base.toUcs4()) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || isBidiControl(c)) continue;
    clean += QString::fromUcs4(&c, 1);
  }
  clean = clean.trimmed();
  if (clean.isEmpty() || clean == QLatin1String(".") || clean == QLatin1String("..")) return kDefaultAttachmentName;
  // Windows device names, with any extension; a hidden file could be a shell's start-up file.
  static const QRegularExpression reserved(QStringLiteral("^(con|prn|aux|nul|com[0-9]|lpt[0-9])(\\..*)?$"),
                                           QRegularExpression::CaseInsensitiveOption);
  // ".bashrc" becomes "_.bashrc" and "CON.txt" becomes "_CON.txt".
  if (clean.startsWith(QLatin1Char('.')) || reserved.match(clean).hasMatch()) clean.prepend(QLatin1Char('_'));
  return capBytes(clean, 255);
}

QString attachmentFolder() {
  const QString name = QStringLiteral("VELUN MAIL");
#ifdef _WIN32
  const QString dir = QDir::tempPath() + QLatin1Char('/') + name;
  return QDir().mkpath(dir) ? dir : QString();
#else
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  // The runtime directory is used only when it is absolute and already private; otherwise the
  // private temp directory is the fallback.
  if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && isPrivateFolder(runtime)) {
    const QString dir = QDir::cleanPath(runtime) + QLatin1Char('/') + name;
    if (ensurePrivateFolder(dir)) return dir;
  }
  const QString tmp = platform::os::privateTempDir();
  if (tmp.isEmpty()) return QString();
  const QString dir = tmp + QLatin1Char('/') + name;
  return ensurePrivateFolder(dir) ? dir : QString();
#endif
}

void cleanAttachmentFolderOnce() {
  static bool done = false;
  if (done) return;
  // The flag is set before the work, so a failed attempt is not repeated later in the run.
  done = true;
  const QString dir = attachmentFolder();
  if (dir.isEmpty()) return;
  // Links are removed, never followed.
  QDir(dir).removeRecursively();
  (void)attachmentFolder();
}

OpenRisk openRisk(const QString &fileName, const QString &mediaType) {
  static const QSet<QString> programExtensions{
      "desktop", "sh",  "bash", "zsh", "csh",  "ksh", "fish", "command", "run", "bin", "appimage", "jar",
      "exe",     "msi", "com",  "bat", "cmd",  "scr", "pif",  "ps1",     "vbs", "vbe", "js",       "jse",
      "wsf",     "wsh", "hta",  "cpl", "lnk",  "reg", "py",   "pl",      "rb",  "deb", "rpm",      "apk",
      "msix",    "appx", "xpi", "elf", "so",   "dll"};
  static const QSet<QString> programTypes{
      "application/x-executable",  "application/x-sharedlib",    "application/x-msdownload",
      "application/x-desktop",     "application/x-shellscript",  "application/java-archive",
      "application/x-msdos-program", "application/vnd.microsoft.portable-executable",
      "application/x-ms-dos-executable", "application/x-sh"};
  static const QSet<QString> webExtensions{"html", "htm", "xhtml", "shtml", "svg", "mht", "mhtml"};
  // A web archive is sent as multipart/related or under its own type; message/rfc822 is
  // mostly a forwarded mail, asked about only by its name.
  static const QSet<QString> webTypes{"text/html", "application/xhtml+xml", "image/svg+xml", "multipart/related",
                                      "application/x-mimearchive"};
  const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
  const QString extension = dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
  const QString type = mediaType.toLower();
  // Program is tested first, so a name or type that matches both sets, such as "x.html" sent as
  // application/x-sh, counts as a program.
  if (programExtensions.contains(extension) || programTypes.contains(type)) return OpenRisk::Program;
  if (webExtensions.contains(extension) || webTypes.contains(type)) return OpenRisk::WebPage;
  return OpenRisk::None;
}

SaveAllTargets::SaveAllTargets(QString folder) : folder_(QDir::cleanPath(std::move(folder))) {}

QString SaveAllTargets::pathFor(const QString &fileName) {
  // Asking again for the same name gives back the same path.
  if (auto it = chosen_.constFind(fileName); it != chosen_.cend()) return *it;
  const QSet<QString> taken(chosen_.cbegin(), chosen_.cend());
  const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
  const QString stem = dot > 0 ? fileName.left(dot) : fileName;
  const QString extension = dot > 0 ? fileName.mid(dot) : QString();
  QString path = folder_ + QLatin1Char('/') + fileName;
  // With "a.txt" already on disk, the next tries are "a (1).txt", "a (2).txt" and so on; taken
  // also rejects paths already handed out by this object, so two names never receive the same
  // path.
  for (int n = 1;; ++n) {
    const QFileInfo info(path);
    // A dangling link counts as a file that is there.
    if (!info.exists() && !info.isSymLink() && !taken.contains(path)) break;
    path = folder_ + QLatin1Char('/') + capBytes(stem + QStringLiteral(" (%1)").arg(n) + extension, 255);
  }
  chosen_.insert(fileName, path);
  return path;
}

QCoro::Task<bool> writeAttachment(QString path, QByteArray bytes) {
  // Not a state file: no size cap. The bytes go out from the one buffer, without a copy.
  co_return co_await platform::os::writeFileWhole(path, bytes, platform::os::kNoSizeLimit);
}

}  // namespace velun::ui
