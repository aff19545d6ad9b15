// libFuzzer target: the readers of other mail programs' accounts. The first byte picks what the
// rest is; "A\n--\nB" gives two files where two are needed:
//   0: a prefs.js;
//   1: a profiles.ini (A) whose profiles all hold the prefs.js B, read from a folder;
//   2: the registry tool's answers: A to the listing of profiles, B to each key's query.
// Beside not crashing: every account found has an address with "@", a known protocol and
// servers of a known security.
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <cstddef>
#include <cstdint>

#include "app/mail/importers.h"
#include "tests/fuzz/support/fuzz_support.h"

using namespace velun;
using fuzzsupport::check;

namespace {

void checkAccounts(const QList<FoundAccount> &found) {
  for (const FoundAccount &a : found) {
    check(a.email.contains(QLatin1Char('@')), "an account found without an address", a.email);
    check(a.protocol == QLatin1String("imap") || a.protocol == QLatin1String("pop"), "an unknown protocol",
          a.protocol);
    for (const ServerSettings *s : {&a.incoming, &a.outgoing})
      check(s->security == QLatin1String("ssl") || s->security == QLatin1String("starttls") ||
                s->security == QLatin1String("none"),
            "an unknown security", s->security);
  }
}

void write(const QString &path, const QByteArray &bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  f.write(bytes);
}

QByteArray g_list, g_key;
QCoro::Task<RegOutput> reg(QStringList arguments) {
  RegOutput out;
  out.exitCode = 0;
  // The listing asks for the whole tree (/s); a key's query does not.
  out.out = QString::fromUtf8(arguments.contains(QStringLiteral("/s")) ? g_list : g_key);
  co_return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzzsupport::initApp(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const QByteArray rest(reinterpret_cast<const char *>(data) + 1, qsizetype(size) - 1);
  const qsizetype cut = rest.indexOf("\n--\n");
  const QByteArray a = cut < 0 ? rest : rest.left(cut), b = cut < 0 ? QByteArray() : rest.mid(cut + 4);
  switch (data[0] % 3) {
    case 0: {
      const QString prefs = QString::fromUtf8(rest);
      (void)_thunderbirdPrefs(prefs);
      checkAccounts(_parseThunderbird(prefs));
      break;
    }
    case 1: {
      const QString folder = fuzzsupport::dataRoot() + QStringLiteral("/thunderbird");
      QDir(folder).removeRecursively();
      write(folder + QStringLiteral("/profiles.ini"), a);
      // Where profiles usually are, and where a relative path of the file itself may point.
      for (const char *p : {"/Profiles/p.default/prefs.js", "/p/prefs.js", "/prefs.js"}) write(folder + p, b);
      checkAccounts(QCoro::waitFor(findOtherClientAccounts({folder}, RegRunner{})));
      break;
    }
    default: {
      g_list = a;
      g_key = b;
      for (const QString &key : _regKeys(QString::fromUtf8(a))) (void)key;
      try {
        const QHash<QString, QString> values = _regValues(QString::fromUtf8(b));
        for (const QString &v : values) (void)_utf16(v.section(QLatin1Char(' '), -1));
        if (const std::optional<FoundAccount> one = _outlookAccount(values)) checkAccounts({*one});
      } catch (const std::runtime_error &) {
      }
      checkAccounts(QCoro::waitFor(findOtherClientAccounts({}, reg)));
      break;
    }
  }
  return 0;
}
