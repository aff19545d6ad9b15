// libFuzzer target: the program's own files read back at start. The first byte picks which of
// settings.json, accounts.json, blocked.json, scheduled.json and the all-inboxes list cache the
// rest replaces; the other four hold good contents. Everything is loaded as at start.
// Beside not crashing: the four good files load as they always do, whatever the fifth holds; an
// accounts.json or scheduled.json that was not read whole is kept aside when it is next
// written; loaded settings lie within their bounds; and a list cache that loads writes back to
// the same rows.
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <cstddef>
#include <cstdint>

#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/mail/scheduler.h"
#include "app/settings.h"
#include "platform/mail/mime/mime_message.h"
#include "tests/fuzz/support/fuzz_support.h"

namespace velun {
// The hub's list-cache reader and writer, which the program reaches only through views.
class MailHubTestAccess {
 public:
  static QString cacheFile(const MailHub &hub, const MailView &v) { return hub.cacheFile(v); }
  static QList<MsgPtr> decode(const MailHub &hub, const QByteArray &bytes) { return hub.decodeCache(bytes); }
  static QByteArray encode(MailHub &hub, const QList<MsgPtr> &list) { return hub.encodeCache(list); }
  static QStringList &blocked(MailHub &hub) { return hub.blocked_; }
};
}  // namespace velun

using namespace velun;
using fuzzsupport::check;
using Json = nlohmann::ordered_json;

namespace {

enum File { SettingsFile, AccountsFile, BlockedFile, ScheduledFile, CacheFile, FileCount };

const QByteArray kGood[FileCount] = {
    R"({"lang":"fr","accent":"night","dark":true,"compact":false,"blockImages":true,"markRead":false,)"
    R"("confirmDelete":true,"undoSend":7,"pollMinutes":3,"composeHtml":false,"notify":true,)"
    R"("foldersWidth":250.5,"listWidth":440.0})",
    R"([{"id":"acc1","email":"ana@home.example","name":"Ana","label":"Home","protocol":"imap",)"
    R"("incoming":{"host":"imap.home.example","port":993,"security":"ssl"},)"
    R"("outgoing":{"host":"smtp.home.example","port":465,"security":"ssl"},"login":"ana","secret":"",)"
    R"("color":4278237414,"avatar":null,"signature":"","signatureDelta":"","signatureHtml":true,)"
    R"("signatureOnReply":true}])",
    R"(["spam@bad.example","Other@Bad.Example"])",
    R"([{"account":"acc1","at":"2030-01-02T03:04:05","mime":"Subject: later\r\n\r\nbody\r\n"}])",
    R"([{"a":"acc1","bp":"INBOX","bn":"INBOX","bs":"/","bf":["inbox"],"u":7,"q":1,"f":["\\Seen"],"z":120,)"
    R"("fn":"Bob","fe":"bob@example.net","s":"Hello","d":"2026-11-04T18:02:11.000Z","ls":false,"at":false,)"
    R"("p":"preview text"}])",
};

QString pathOf(File f) {
  const QString dir = dataDir();
  switch (f) {
    case SettingsFile: return dir + "/settings.json";
    case AccountsFile: return dir + "/accounts.json";
    case BlockedFile: return dir + "/blocked.json";
    case ScheduledFile: return dir + "/scheduled.json";
    default: return MailHubTestAccess::cacheFile(MailHub::instance(), MailView::allInboxes());
  }
}

QByteArray readAll(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write(const QString &path, const QByteArray &bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  f.write(bytes);
}

// What was loaded, in a form to compare.
struct Loaded {
  SettingsValues settings;
  QStringList accounts;
  QStringList blocked;
  QByteArray scheduled;
  QByteArray cache;
  bool operator==(const Loaded &) const = default;
};

void resetAll() {
  MailHub::resetForTesting();
  Scheduler::resetForTesting();
  AccountStore::resetForTesting();
  Settings::resetForTesting();
}

Loaded loadAll() {
  Loaded l;
  QCoro::waitFor(Settings::instance().load());
  l.settings = Settings::instance().values();
  QCoro::waitFor(AccountStore::instance().load());
  for (const AccountPtr &a : AccountStore::instance().accounts()) l.accounts << QString::fromStdString(a->toJson().dump());
  MailHub &hub = MailHub::instance();
  QCoro::waitFor(hub.loadBlocked());
  l.blocked = MailHubTestAccess::blocked(hub);
  Json entries = Json::array();
  for (const Json &e : QCoro::waitFor(Scheduler::instance()._read())) entries.push_back(e);
  l.scheduled = QByteArray::fromStdString(entries.dump());
  try {
    l.cache = MailHubTestAccess::encode(hub, MailHubTestAccess::decode(hub, readAll(pathOf(CacheFile))));
  } catch (const std::exception &) {
    l.cache = "<unreadable>";
  }
  return l;
}

Loaded g_expected;

// Whether `bytes` is a JSON array all of whose elements were taken.
bool readWhole(const QByteArray &bytes, qsizetype taken) {
  const Json doc = Json::parse(bytes.cbegin(), bytes.cend(), nullptr, false);
  return !doc.is_discarded() && doc.is_array() && qsizetype(doc.size()) == taken;
}

QStringList asideFiles(const QString &path) {
  const QFileInfo info(path);
  return QDir(info.path()).entryList({info.fileName() + ".ba*"}, QDir::Files);
}

void checkSettings(const SettingsValues &v) {
  check(v.lang == QLatin1String("fr") || v.lang == QLatin1String("en"), "a language outside fr/en", v.lang);
  check(v.undoSend >= 0 && v.undoSend <= 30 && v.pollMinutes >= 1 && v.pollMinutes <= 60,
        "a setting outside its bounds");
  check(v.foldersWidth >= 180.0 && v.foldersWidth <= 400.0 && v.listWidth >= 300.0 && v.listWidth <= 700.0,
        "a width outside its bounds");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzzsupport::initApp(argc, argv);
  for (int f = 0; f < FileCount; ++f) write(pathOf(File(f)), kGood[f]);
  g_expected = loadAll();
  resetAll();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const File fuzzed = File(data[0] % FileCount);
  const QByteArray bytes(reinterpret_cast<const char *>(data) + 1, qsizetype(size) - 1);
  QDir(dataDir()).removeRecursively();
  for (int f = 0; f < FileCount; ++f) write(pathOf(File(f)), f == fuzzed ? bytes : kGood[f]);

  const Loaded got = loadAll();
  checkSettings(got.settings);
  Loaded same = got, expected = g_expected;
  // The fuzzed file's own field is not compared.
  switch (fuzzed) {
    case SettingsFile: same.settings = expected.settings = {}; break;
    case AccountsFile: same.accounts = expected.accounts = {}; break;
    case BlockedFile: same.blocked = expected.blocked = {}; break;
    case ScheduledFile: same.scheduled = expected.scheduled = {}; break;
    default: same.cache = expected.cache = {}; break;
  }
  // The cache keeps only rows of known accounts: with a damaged accounts.json it may lose them.
  if (fuzzed == AccountsFile) same.cache = expected.cache = {};
  check(same == expected, "a damaged file changed what another file loads");

  if (fuzzed == CacheFile && got.cache != "<unreadable>") {
    MailHub &hub = MailHub::instance();
    const QByteArray again = MailHubTestAccess::encode(hub, MailHubTestAccess::decode(hub, got.cache));
    check(again == got.cache, "a list cache does not read back as it was written", QString::fromUtf8(got.cache));
  }

  // The next write keeps aside what was not read whole.
  if (fuzzed == AccountsFile) {
    const qsizetype taken = AccountStore::instance().accounts().size();
    QCoro::waitFor(AccountStore::instance().save());
    if (!bytes.trimmed().isEmpty() && !readWhole(bytes, taken)) {
      const QStringList aside = asideFiles(pathOf(AccountsFile));
      check(aside.size() == 1 && readAll(QFileInfo(pathOf(AccountsFile)).path() + "/" + aside.first()) == bytes,
            "accounts.json was replaced without keeping the unreadable file aside");
    }
  }
  if (fuzzed == ScheduledFile) {
    AccountPtr account = AccountStore::instance().byId(QStringLiteral("acc1"));
    const auto message = platform::mail::MimeMessage::parse("Subject: new\r\n\r\nbody\r\n");
    bool added = true;
    try {
      QCoro::waitFor(Scheduler::instance().add(account, message, QDateTime(QDate(2031, 1, 1), QTime(8, 0))));
    } catch (const std::exception &) {
      added = false;
    }
    const Json before = Json::parse(bytes.cbegin(), bytes.cend(), nullptr, false);
    if (added && !before.is_discarded() && before.is_array()) {
      const Json after = Json::parse(readAll(pathOf(ScheduledFile)).toStdString(), nullptr, false);
      check(after.is_array() && after.size() == before.size() + 1, "adding to the schedule lost an entry");
    } else if (added && !bytes.trimmed().isEmpty()) {
      const QFileInfo info(pathOf(ScheduledFile));
      const QStringList aside = QDir(info.path()).entryList({info.fileName() + ".bad-*"}, QDir::Files);
      check(aside.size() == 1 && readAll(info.path() + "/" + aside.first()) == bytes,
            "scheduled.json was replaced without keeping the unreadable file aside");
    }
  }
  resetAll();
  return 0;
}
