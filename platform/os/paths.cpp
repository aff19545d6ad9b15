/*
 * Resolves per-user folders and the locale name from the environment, falling back step by step.
 * dataFolder tries APPDATA, then an absolute XDG_DATA_HOME, then the home folder, then
 * privateTempDir. homeFolder falls back from HOME to the password database. privateTempDir makes
 * and checks a per-uid folder under the system temporary folder, and localeName reads the POSIX
 * locale variables before Qt's system locale.
 */
#include "platform/os/paths.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QtGlobal>
#include <cerrno>

#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform::os {

namespace {

// An unset or empty variable gives "", so callers need test only isEmpty; a set one is cleaned, so
// "/x//y/" becomes "/x/y".
QString envPath(const char *name) {
  const QString v = qEnvironmentVariable(name);
  return v.isEmpty() ? QString() : QDir::cleanPath(v);
}

QString homeFolder() {
  QString home = envPath("HOME");
#ifndef _WIN32
  if (home.isEmpty()) {
    // Reached only when HOME is empty or unset: the password entry of the effective user, used
    // only if its home field is non-empty.
    if (const passwd *pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir)
      home = QDir::cleanPath(QFile::decodeName(pw->pw_dir));
  }
#endif
  return home;
}

}  // namespace

QString dataFolder(const QString &appName) {
  if (const QString appData = envPath("APPDATA"); !appData.isEmpty())
    return appData + QLatin1Char('/') + appName;
  // XDG: a relative value is invalid and ignored.
  if (const QString xdg = envPath("XDG_DATA_HOME"); !xdg.isEmpty() && QDir::isAbsolutePath(xdg))
    return xdg + QLatin1Char('/') + appName;
  if (const QString home = homeFolder(); !home.isEmpty())
    return home + QStringLiteral("/.local/share/") + appName;
  const QString tmp = privateTempDir();
  return tmp.isEmpty() ? QString() : tmp + QLatin1Char('/') + appName;
}

QString privateTempDir() {
#ifdef _WIN32
  // The Windows temporary folder is already per user.
  return QDir::tempPath();
#else
  const uid_t uid = ::geteuid();
  const QString dir = QDir::tempPath() + QStringLiteral("/velun-") + QString::number(uid);
  const QByteArray native = QFile::encodeName(dir);
  // EEXIST is accepted because the folder may already exist; the lstat checks below decide whether
  // it can be used.
  if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return QString();
  struct stat st {};
  // lstat: a link planted by someone else must not be followed.
  if (::lstat(native.constData(), &st) != 0) return QString();
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid) return QString();
  // A folder of ours that others can enter or read is narrowed to 0700 rather than refused; only a
  // failing chmod refuses it.
  if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0) return QString();
  return dir;
#endif
}

QString localeName() {
#ifndef _WIN32
  // The POSIX order of precedence; QLocale::system() is fixed at start-up.
  for (const char *var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const QString v = qEnvironmentVariable(var);
    // The first non-empty variable wins, with codeset and modifier cut off: "de_DE.UTF-8@euro"
    // gives "de_DE".
    if (!v.isEmpty()) return v.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
  }
#endif
  return QLocale::system().name();
}

}  // namespace platform::os
