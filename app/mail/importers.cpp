/*
 * Finds mail accounts already set up in Thunderbird and Outlook. For Thunderbird, each folder's
 * profiles.ini lists profiles, whose prefs.js is read as text, scanned line by line into a
 * name-to-value table, and walked from the account list through its server, identity and SMTP
 * entries. For Outlook, a RegRunner runs the registry tool: a recursive query names the keys, each
 * key's own query is parsed into values, and those values make at most one account.
 * findOtherClientAccounts runs the Thunderbird folders first and then Outlook, each in its own try
 * block, and keeps the first account for each lower-case address. Files are size-bounded and must
 * decode as strict UTF-8.
 */
#include "app/mail/importers.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>
#include <chrono>
#include <stdexcept>

#include "platform/os/files.h"
#include "platform/os/process.h"

#ifdef _WIN32
#include "platform/os/win/system_programs.h"
#endif

namespace velun {

namespace {

using namespace std::chrono_literals;

// Far above any real profile list or preference file; a bigger one is not read.
constexpr qint64 kMaxProfilesIniBytes = 1 * 1024 * 1024;
constexpr qint64 kMaxPrefsBytes = 32 * 1024 * 1024;
// Passed to runProcess; a run that times out is reported to the readers as exit code -1.
constexpr auto kRegTimeout = 20s;

// Throws std::runtime_error naming `what` (readTextFile passes the path), so the caller's catch
// can report which file was refused.
QString decodeUtf8Strict(const QByteArray &bytes, const QString &what) {
  // Stateless: a stateful decoder keeps a cut final sequence for later and reports no error.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) throw std::runtime_error(what.toStdString() + " is not UTF-8");
  return text;
}

// nullopt when the file does not exist; throws when it exists but cannot be read whole.
QCoro::Task<std::optional<QString>> readTextFile(QString path, qint64 maxBytes) {
  const QFileInfo info(path);
  // A missing file is no error: the reader simply finds nothing there.
  if (!info.exists()) co_return std::nullopt;
  if (!info.isFile() || info.size() > maxBytes)
    throw std::runtime_error(path.toStdString() + " cannot be read");
  const std::optional<QByteArray> bytes = co_await platform::os::readFileWhole(path, maxBytes);
  // The size is checked again on the bytes actually returned, because the earlier check only
  // looked at the size the file had when it was inspected.
  if (!bytes || bytes->size() > maxBytes) throw std::runtime_error(path.toStdString() + " cannot be read");
  co_return decodeUtf8Strict(*bytes, path);
}

// A decimal port in 1..65535, else nullopt.
std::optional<int> portOf(const std::optional<QString> &text) {
  if (!text) return std::nullopt;
  bool ok = false;
  // Base 10 only, so "0", "70000" or "abc" give nullopt and the callers fall back to their default
  // port.
  const int port = text->toInt(&ok, 10);
  if (!ok || port < 1 || port > 65535) return std::nullopt;
  return port;
}

// "id1,id2" gives "id1"; an empty list gives "", because splitting an empty string yields one
// empty item.
QString firstOf(const QString &list) { return list.split(QLatin1Char(',')).value(0); }

// Used for both the incoming socketType and the outgoing try_ssl: "3" maps to ssl, "1" or "2" to
// starttls, and a missing or other value to none.
QString thunderbirdSecurity(const std::optional<QString> &socketType) {
  if (socketType == QLatin1String("3")) return QStringLiteral("ssl");
  if (socketType == QLatin1String("2") || socketType == QLatin1String("1")) return QStringLiteral("starttls");
  return QStringLiteral("none");
}

// Drops a trailing carriage return so that files with CRLF line endings parse the same as files
// with LF.
QStringList lines(const QString &text) {
  QStringList out = text.split(QLatin1Char('\n'));
  for (QString &line : out)
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
  return out;
}

}  // namespace

QStringList thunderbirdFolders() {
#ifdef _WIN32
  const QString appData = qEnvironmentVariable("APPDATA");
  // With APPDATA unset the list is empty, so findOtherClientAccounts reads no Thunderbird folder
  // at all.
  if (appData.isEmpty()) return {};
  return {QDir(appData).filePath(QStringLiteral("Thunderbird"))};
#else
  const QString home = QDir::homePath();
  if (home.isEmpty()) return {};
  const QDir dir(home);
  // The distribution's package, then the Flatpak and the Snap, which keep their own homes.
  return {dir.filePath(QStringLiteral(".thunderbird")),
          dir.filePath(QStringLiteral(".var/app/org.mozilla.Thunderbird/.thunderbird")),
          dir.filePath(QStringLiteral("snap/thunderbird/common/.thunderbird"))};
#endif
}

namespace {

// One user_pref("name", value); line as the pattern user_pref\("([^"]+)",\s*("?)(.*?)\2\);
// reads it, match after match from left to right, in time linear in the line: where the lazy
// pattern would search the rest of the line again from every start, the next closing "\");" or
// ");" found is kept for the starts that follow.
void scanPrefLine(QStringView line, QHash<QString, QString> &values) {
  static const QString open = QStringLiteral("user_pref(\"");
  // Caches one search. find reruns indexOf only when nothing was searched yet, when start lies
  // before the last search's start, or when the cached hit lies before start. Otherwise the cached
  // answer is reused; a -1 from an earlier start also holds for every later start.
  struct Next {
    QString what;
    qsizetype from = -1;  // searched from here...
    qsizetype at = -1;    // ...found here (-1: nowhere after `from`)
    qsizetype find(QStringView in, qsizetype start) {
      if (from < 0 || start < from || (at >= 0 && at < start)) {
        from = start;
        at = in.indexOf(what, start);
      }
      return at;
    }
  };
  Next quoted{QStringLiteral("\");")};
  Next plain{QStringLiteral(");")};
  const auto space = [](QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\v') ||
           c == QLatin1Char('\f') || c == QLatin1Char('\r');
  };
  qsizetype pos = 0;
  for (;;) {
    const qsizetype start = line.indexOf(open, pos);
    if (start < 0) return;
    // Advances past this opening only, so an opening nested inside a failed candidate is still
    // tried.
    pos = start + 1;  // where the next try starts when this one does not match
    const qsizetype nameStart = start + open.size();
    const qsizetype nameEnd = line.indexOf(QLatin1Char('"'), nameStart);
    // Rejects an empty name (nameEnd == nameStart), a missing closing quote (-1), and a name not
    // followed at once by a comma.
    if (nameEnd <= nameStart || nameEnd + 1 >= line.size() || line[nameEnd + 1] != QLatin1Char(',')) continue;
    qsizetype value = nameEnd + 2;
    while (value < line.size() && space(line[value])) ++value;
    qsizetype valueEnd = -1, end = -1;
    // Example: user_pref("a", "x"); — the quote after the spaces is skipped, the value is "x" up
    // to the first `");`, and scanning resumes after it.
    if (value < line.size() && line[value] == QLatin1Char('"')) {
      if (const qsizetype close = quoted.find(line, value + 1); close >= 0) {
        ++value;
        valueEnd = close;
        end = close + 3;
      }
    }
    // An unquoted value, or a quoted one with no `");` after it, runs to the first `);`. For
    // user_pref("n", 5); this gives "5"; in the second case the opening quote stays in the value,
    // as the pattern's empty \2 would give.
    if (end < 0) {
      const qsizetype close = plain.find(line, value);
      if (close < 0) continue;
      valueEnd = close;
      end = close + 2;
    }
    // insert replaces an earlier entry, so the last assignment of a preference wins.
    values.insert(line.mid(nameStart, nameEnd - nameStart).toString(), line.mid(value, valueEnd - value).toString());
    // Resuming after the match keeps the matches from overlapping, as a regex scan would.
    pos = end;
  }
}

}  // namespace

QHash<QString, QString> _thunderbirdPrefs(const QString &prefs) {
  // Line by line, so that no preference spans a line break.
  QHash<QString, QString> values;
  for (const QString &line : lines(prefs)) scanPrefLine(line, values);
  return values;
}

QList<FoundAccount> _parseThunderbird(const QString &prefs) {
  const QHash<QString, QString> values = _thunderbirdPrefs(prefs);
  auto get = [&values](const QString &name) -> std::optional<QString> {
    const auto it = values.constFind(name);
    if (it == values.constEnd()) return std::nullopt;
    return *it;
  };
  auto getOr = [&get](const QString &name, const QString &fallback) { return get(name).value_or(fallback); };

  QList<FoundAccount> found;
  // A missing list yields one empty key, which finds no server entry and is skipped.
  const QStringList keys = getOr(QStringLiteral("mail.accountmanager.accounts"), QString()).split(QLatin1Char(','));
  for (const QString &k : keys) {
    const auto server = get(QStringLiteral("mail.account.%1.server").arg(k));
    const QString identity = firstOf(getOr(QStringLiteral("mail.account.%1.identities").arg(k), QString()));
    // An account counts only with a server and at least one identity; only the first identity is
    // used.
    if (!server || identity.isEmpty()) continue;
    const QString s = QStringLiteral("mail.server.%1.").arg(*server);
    const QString i = QStringLiteral("mail.identity.%1.").arg(identity);
    const QString type = getOr(s + QLatin1String("type"), QString());
    // Only IMAP and POP3 servers become accounts; every other server type is skipped.
    if (type != QLatin1String("imap") && type != QLatin1String("pop3")) continue;
    const QString email = getOr(i + QLatin1String("useremail"), QString());
    if (!email.contains(QLatin1Char('@'))) continue;
    QString smtpKey;
    // The identity's own SMTP server is preferred; otherwise the first one in mail.smtpservers is
    // used.
    if (const auto bound = get(i + QLatin1String("smtpServer")))
      smtpKey = *bound;
    else
      smtpKey = firstOf(getOr(QStringLiteral("mail.smtpservers"), QString()));
    const QString o = QStringLiteral("mail.smtpserver.%1.").arg(smtpKey);

    const bool pop = type == QLatin1String("pop3");
    FoundAccount a;
    a.source = QStringLiteral("Thunderbird");
    a.email = email;
    a.displayName = getOr(i + QLatin1String("fullName"), QString());
    a.protocol = pop ? QStringLiteral("pop") : QStringLiteral("imap");
    // With no userName, the e-mail address is proposed as the login.
    a.login = getOr(s + QLatin1String("userName"), email);
    a.incoming.host = getOr(s + QLatin1String("hostname"), QString());
    a.incoming.security = thunderbirdSecurity(get(s + QLatin1String("socketType")));
    const bool inSsl = a.incoming.security == QLatin1String("ssl");
    // An absent or out-of-range port takes the protocol's usual one: 995 or 110 for POP, 993 or
    // 143 for IMAP, the first of each pair under ssl.
    a.incoming.port = portOf(get(s + QLatin1String("port"))).value_or(pop ? (inSsl ? 995 : 110) : (inSsl ? 993 : 143));
    a.outgoing.host = getOr(o + QLatin1String("hostname"), QString());
    a.outgoing.security = thunderbirdSecurity(get(o + QLatin1String("try_ssl")));
    const bool outSsl = a.outgoing.security == QLatin1String("ssl");
    // Outgoing defaults to 465 under ssl and to 587 otherwise, including for none.
    a.outgoing.port = portOf(get(o + QLatin1String("port"))).value_or(outSsl ? 465 : 587);
    found.append(a);
  }
  return found;
}

QCoro::Task<QList<FoundAccount>> _thunderbird(QString folder) {
  QList<FoundAccount> found;
  if (folder.isEmpty()) co_return found;
  const QDir dir(folder);
  const std::optional<QString> ini = co_await readTextFile(dir.filePath(QStringLiteral("profiles.ini")), kMaxProfilesIniBytes);
  if (!ini) co_return found;
  bool relative = true;
  for (const QString &raw : lines(*ini)) {
    const QString line = raw.trimmed();
    if (line.startsWith(QLatin1Char('['))) {
      // Each section starts out relative, so a profile section without an IsRelative line is
      // joined to the folder.
      relative = true;
    } else if (line.startsWith(QLatin1String("IsRelative="))) {
      // "IsRelative=1" gives true; "IsRelative=0" gives false.
      relative = line.endsWith(QLatin1Char('1'));
    } else if (line.startsWith(QLatin1String("Path="))) {
      const QString path = line.mid(5);
      if (path.isEmpty()) continue;
      // The relative path may use backslashes, so native separators are converted before it is
      // joined to the folder; an absolute path is used as written.
      const QString profile = relative ? dir.filePath(QDir::fromNativeSeparators(path)) : path;
      const std::optional<QString> prefs =
          co_await readTextFile(QDir(profile).filePath(QStringLiteral("prefs.js")), kMaxPrefsBytes);
      // A profile without prefs.js adds nothing. An unreadable or non-UTF-8 one throws out of this
      // coroutine, losing the folder's earlier profiles too, and findOtherClientAccounts catches
      // that.
      if (prefs) found.append(_parseThunderbird(*prefs));
    }
  }
  co_return found;
}

std::optional<QString> _utf16(const QString &hex) {
  QByteArray bytes;
  bytes.reserve(hex.size() / 2);
  // Hex digits go by pairs; a lone final digit is ignored, and any non-hex pair makes the whole
  // value nullopt.
  for (qsizetype i = 0; i + 1 < hex.size(); i += 2) {
    bool ok = false;
    const uint b = QStringView(hex).mid(i, 2).toUInt(&ok, 16);
    if (!ok) return std::nullopt;
    bytes.append(char(b));
  }
  qsizetype end = 0;
  while (end + 1 < bytes.size() && (bytes[end] != 0 || bytes[end + 1] != 0)) end += 2;
  bytes.truncate(end - end % 2);
  QString text;
  text.reserve(bytes.size() / 2);
  for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
    text.append(QChar(char16_t(uchar(bytes[i]) | (uchar(bytes[i + 1]) << 8))));
  // A lone surrogate makes the UTF-16 reading invalid; the same truncated bytes are then read as
  // Latin-1.
  if (!text.isValidUtf16()) return QString::fromLatin1(bytes);
  return text;
}

QStringList _regKeys(const QString &output) {
  QStringList keys;
  QSet<QString> seen;
  for (const QString &line : output.split(QLatin1Char('\n'))) {
    // Key names start in the first column, while value lines are indented, so only HKEY_ lines are
    // kept. A repeated key keeps its first position.
    if (!line.startsWith(QLatin1String("HKEY_"))) continue;
    const QString key = line.trimmed();
    if (seen.contains(key)) continue;
    seen.insert(key);
    keys.append(key);
  }
  return keys;
}

QHash<QString, QString> _regValues(const QString &output) {
  // A text value is the rest of the line: the first word alone would cut "Jean Dupont".
  static const QRegularExpression value(QStringLiteral(R"re(^\s+(.+?)\s+REG_(BINARY|SZ|DWORD)(?:\s+(.*))?$)re"));
  QHash<QString, QString> values;
  for (const QString &line : lines(output)) {
    const auto m = value.match(line);
    if (!m.hasMatch()) continue;
    const QString type = m.captured(2);
    const QString rest = m.captured(3).trimmed();
    static const QRegularExpression blank(QStringLiteral(R"(\s)"));
    // Binary and number values are a single word; only text values keep the whole rest of the
    // line.
    const QString word = rest.section(blank, 0, 0);
    QString v;
    if (type == QLatin1String("BINARY")) {
      const std::optional<QString> text = _utf16(word);
      if (!text) throw std::runtime_error("malformed binary registry value");
      v = *text;
    } else if (type == QLatin1String("DWORD")) {
      QString digits = word;
      // Example: "0x1f" becomes "1f", which is read as hex 31 and stored as "31". A value above 32
      // bits throws.
      const qsizetype x = digits.indexOf(QLatin1String("0x"));
      if (x >= 0) digits.remove(x, 2);
      bool ok = false;
      const qulonglong n = digits.toULongLong(&ok, 16);
      if (!ok || n > 0xFFFFFFFFull) throw std::runtime_error("malformed number registry value");
      v = QString::number(n);
    } else {
      v = rest;
    }
    // A later line with the same name replaces the earlier one.
    values.insert(m.captured(1), v);
  }
  return values;
}

std::optional<FoundAccount> _outlookAccount(const QHash<QString, QString> &values) {
  auto get = [&values](const char *name) -> std::optional<QString> {
    const auto it = values.constFind(QLatin1String(name));
    if (it == values.constEnd()) return std::nullopt;
    return *it;
  };
  const QString email = get("Email").value_or(QString());
  // Without an address containing "@" the key describes no account.
  if (!email.contains(QLatin1Char('@'))) return std::nullopt;
  const bool pop = values.contains(QStringLiteral("POP3 Server"));
  // The IMAP server is preferred as the host, then the POP3 server; with neither, no account is
  // made.
  const QString host = get("IMAP Server").value_or(get("POP3 Server").value_or(QString()));
  if (host.isEmpty()) return std::nullopt;

  FoundAccount a;
  a.source = QStringLiteral("Outlook");
  a.email = email;
  a.displayName = get("Display Name").value_or(QString());
  a.protocol = pop ? QStringLiteral("pop") : QStringLiteral("imap");
  a.login = get(pop ? "POP3 User" : "IMAP User").value_or(email);
  a.incoming.host = host;
  const QString useSsl = get(pop ? "POP3 Use SSL" : "IMAP Use SSL").value_or(QStringLiteral("0"));
  // Any value other than "0" means ssl; a missing value counts as "0", which gives starttls.
  a.incoming.security = useSsl != QLatin1String("0") ? QStringLiteral("ssl") : QStringLiteral("starttls");
  a.incoming.port = portOf(get(pop ? "POP3 Port" : "IMAP Port")).value_or(pop ? 995 : 993);
  a.outgoing.host = get("SMTP Server").value_or(QString());
  a.outgoing.port = portOf(get("SMTP Port")).value_or(587);
  // Only "1" means ssl; a missing or any other value gives starttls.
  a.outgoing.security =
      get("SMTP Secure Connection") == QLatin1String("1") ? QStringLiteral("ssl") : QStringLiteral("starttls");
  return a;
}

namespace {

QStringList listQuery(const QString &version) {
  // With /s /f Email /d, reg searches the profile tree recursively for data containing "Email";
  // its output names the matching keys for _regKeys.
  return {QStringLiteral("query"),
          QStringLiteral("HKCU\\Software\\Microsoft\\Office\\%1\\Outlook\\Profiles").arg(version),
          QStringLiteral("/s"), QStringLiteral("/f"), QStringLiteral("Email"), QStringLiteral("/d")};
}

QStringList keyQuery(const QString &key) { return {QStringLiteral("query"), key}; }

}  // namespace

QCoro::Task<QList<FoundAccount>> _outlook(RegRunner reg) {
  QList<FoundAccount> found;
  if (!reg) co_return found;
  // Office 16.0 is queried first, then 15.0; a version whose list query fails, such as one not
  // installed, is skipped.
  const QStringList versions = {QStringLiteral("16.0"), QStringLiteral("15.0")};
  for (const QString &version : versions) {
    const RegOutput list = co_await reg(listQuery(version));
    if (list.exitCode != 0) continue;
    const QStringList keys = _regKeys(list.out);
    for (const QString &key : keys) {
      const RegOutput one = co_await reg(keyQuery(key));
      // A key whose query fails is skipped, but a malformed value throws from _regValues and ends
      // the whole Outlook reader.
      if (one.exitCode != 0) continue;
      if (auto account = _outlookAccount(_regValues(one.out))) found.append(*account);
    }
  }
  co_return found;
}

#ifdef _WIN32
namespace {

// reg writes in the console's code page.
QString fromConsole(const QByteArray &bytes) {
  // Decodes reg's output from the console's code page, since reg writes in that code page rather
  // than UTF-8.
  return QString::fromStdWString(
      platform::os::win::fromConsoleCodePage(std::string_view(bytes.constData(), size_t(bytes.size()))));
}

QCoro::Task<RegOutput> runSystemReg(QString program, QStringList arguments) {
  const platform::os::ProcessResult r = co_await platform::os::runProcess(program, arguments, kRegTimeout);
  RegOutput out;
  // A process that did not start, timed out or crashed gets -1, which the readers treat like any
  // failing exit code.
  out.exitCode = (r.started && !r.timedOut && !r.crashed) ? r.exitCode : -1;
  out.out = fromConsole(r.out);
  co_return out;
}

}  // namespace

RegRunner systemReg() {
  // By its absolute path: a reg.exe beside the program or in the current folder must not run.
  const QString program = QString::fromStdWString(platform::os::win::systemProgramPath(L"reg.exe"));
  // Without a path the runner is null, and _outlook then returns no accounts.
  if (program.isEmpty()) return {};
  return [program](QStringList arguments) { return runSystemReg(program, std::move(arguments)); };
}
#else
RegRunner systemReg() { return {}; }
#endif

QCoro::Task<QList<FoundAccount>> findOtherClientAccounts(QStringList thunderbirdFolders, RegRunner reg) {
  QList<FoundAccount> all;
  for (const QString &folder : thunderbirdFolders) {
    // Each folder has its own try block, so one unreadable folder loses only its own accounts.
    try {
      all.append(co_await _thunderbird(folder));
    } catch (const std::exception &e) {
      qInfo("other mail programs: the Thunderbird profiles in %s are left out: %s", qUtf8Printable(folder), e.what());
    }
  }
  try {
    all.append(co_await _outlook(std::move(reg)));
  } catch (const std::exception &e) {
    qInfo("other mail programs: the Outlook profiles are left out: %s", e.what());
  }
  QList<FoundAccount> unique;
  QSet<QString> seen;
  for (const FoundAccount &a : all) {
    // The first account per lower-case address wins, so Thunderbird's entry beats Outlook's for
    // the same address.
    const QString key = a.email.toLower();
    if (seen.contains(key)) continue;
    seen.insert(key);
    unique.append(a);
  }
  co_return unique;
}

QCoro::Task<QList<FoundAccount>> findOtherClientAccounts() {
  // Uses the platform's default Thunderbird folders and the system registry tool, which is null
  // outside Windows.
  co_return co_await findOtherClientAccounts(thunderbirdFolders(), systemReg());
}

}  // namespace velun
