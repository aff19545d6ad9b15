// The queue of messages sent later: due rule, file order and bytes, drops, failures, overlapping
// examinations, additions during a send, damaged files, daylight-saving gaps. A fake sender and
// a driven clock; the whole binary runs in Europe/Paris time.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QSignalSpy>
#include <QTest>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <ctime>
#include <sys/stat.h>

#include "app/mail/account.h"
#include "app/mail/scheduler.h"
#include "app/settings.h"
#include "platform/mail/mime/mime_message.h"
#include "platform/os/files.h"
#include "tests/support/test_support.h"

using platform::mail::MimeMessage;
using platform::mail::MimeMessagePtr;
using velun::Account;
using velun::AccountPtr;
using velun::AccountStore;
using velun::Scheduler;
using Json = nlohmann::ordered_json;

namespace {

// What the fake sender saw and how it behaves.
struct FakeSender {
  // The attempt is recorded before the gate and before any failure, so a send that is held or
  // later throws still counts here, and a test can watch this list with QTRY_COMPARE while a send
  // is held.
  QStringList calls;  // "account:subject", every attempt
  // Filled only after the gate has opened and no failure was raised, so the difference between
  // calls and sent counts the failed attempts.
  QStringList sent;   // the attempts that succeeded
  bool fail = false;
  // Shared so the test can finish the promise and drop its pointer while a send is suspended. The
  // send takes the future before it suspends and never reads the pointer again.
  std::shared_ptr<QPromise<void>> gate;  // when set, each send waits for it
};

// Builds the "id:subject" label, using empty text when the message has no subject. It records the
// attempt, then waits on the gate if one is set. It throws if failure is switched on. Only a call
// that gets past both steps lands in sent. Because the label is built from the account handed
// over, the tests can check which account the scheduler chose.
QCoro::Task<void> fakeSend(FakeSender *fake, AccountPtr account, MimeMessagePtr message) {
  const QString what = account->id + QLatin1Char(':') + message->subject().value_or(QString());
  fake->calls << what;
  if (fake->gate) {
    const QFuture<void> open = fake->gate->future();
    // Suspends until the test calls finish() on the promise, so the examination that made this
    // call stays in progress.
    co_await open;
  }
  // Raised only after the gate opens, so a held send can still end as a failure once it is
  // released.
  if (fake->fail) throw std::runtime_error("server unreachable");
  fake->sent << what;
}

// Only the subject varies. The CRLF lines, the Bcc header, the 8bit body with non-ASCII bytes, the
// quote, the backslash and the tab all have to survive JSON escaping, so storing the message in
// the file must keep them intact.
QByteArray rawMessage(const QString &subject) {
  return "From: Marie <marie@example.org>\r\nTo: bob@example.org\r\nBcc: hidden@example.org\r\n"
         "Subject: " +
         subject.toUtf8() +
         "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\n\r\nCaf\xc3\xa9 \"quoted\" \\ tab\t.\r\n";
}

// Keys are written as account, at, mime, in insertion order (ordered_json), and dumped without
// spaces. This is the exact form the tests compare against the bytes the scheduler writes.
QByteArray entryBytes(const QString &account, const QString &at, const QString &subject) {
  Json e = Json::object();
  e["account"] = account.toStdString();
  e["at"] = at.toStdString();
  e["mime"] = rawMessage(subject).toStdString();
  return QByteArray::fromStdString(e.dump());
}

// Joins the entries with bare commas: {A, B} gives "[A,B]" and an empty list gives "[]", which is
// the file the tests expect once everything is sent.
QByteArray fileOf(const QByteArrayList &entries) { return '[' + entries.join(',') + ']'; }

// QCoro::waitFor does not pass exceptions on: catch them inside a coroutine of our own.
QCoro::Task<QString> errorOf(QCoro::Task<void> task) {
  // An empty result means the task completed. Otherwise the result is the exception text; the
  // tests only check whether it is empty.
  try {
    co_await std::move(task);
  } catch (const std::exception &e) {
    co_return QString::fromUtf8(e.what());
  }
  co_return QString();
}

// The clock the tests start from: noon local time. kPast and kFuture lie one hour either side,
// written in the stored form with milliseconds.
const QDateTime kNow(QDate(2026, 6, 10), QTime(12, 0), Qt::LocalTime);
const QString kPast = QStringLiteral("2026-06-10T11:00:00.000");
const QString kFuture = QStringLiteral("2026-06-10T13:00:00.000");

}  // namespace

// Each private slot runs after init(). So every test begins with a fresh Scheduler singleton, an
// empty AccountStore, no scheduled.json* entries in the data directory, the clock at kNow and a
// fake sender that has seen nothing.
class TestScheduler : public QObject {
  Q_OBJECT

 private:
  // Reassigned in init() rather than rebuilt. The address captured by the sender lambdas stays the
  // same across tests.
  FakeSender fake_;
  // Read by the clock lambda on every call, so a test moves time just by assigning this.
  QDateTime now_;

  Scheduler &sched() { return Scheduler::instance(); }
  QString file() { return sched()._file(); }
  QByteArray contents() { return testsupport::readFile(file()); }
  // Writes the file directly, bypassing the scheduler. A failed write is recorded as a failure,
  // but only this helper returns; the calling test goes on.
  void put(const QByteArray &bytes) { QVERIFY(platform::os::writeFileWholeNow(file(), bytes)); }
  // Blocks, running the event loop, until one examination has finished.
  void tick() { QCoro::waitFor(sched()._tick()); }
  // The account is registered in the store and the helper waits for that. The id is reused as the
  // local part of the email.
  AccountPtr addAccount(const QString &id) {
    auto a = std::make_shared<Account>();
    a->id = id;
    a->email = id + QStringLiteral("@example.org");
    QCoro::waitFor(AccountStore::instance().add(a));
    return a;
  }

 private Q_SLOTS:
  // Both singletons are reset before the files are cleared. The clock and the sender are then
  // installed on the new instance. failingSendBacksOff shows that a reset drops them and they must
  // be set again.
  void init() {
    Scheduler::resetForTesting();
    AccountStore::resetForTesting();
    QVERIFY(platform::os::makePrivateDirs(velun::dataDir()));
    QDir dir(velun::dataDir());
    // Directories are removed as well as files, because addDoesNotReplaceUnreadableFile leaves a
    // directory at the file's path. Damaged files set aside as scheduled.json.bad-* are removed
    // too.
    for (const QString &name : dir.entryList({QStringLiteral("scheduled.json*")}, QDir::Files | QDir::Dirs))
      QVERIFY(QFileInfo(dir.filePath(name)).isDir() ? QDir(dir.filePath(name)).removeRecursively()
                                                     : QFile::remove(dir.filePath(name)));
    fake_ = FakeSender();
    now_ = kNow;
    sched().timing().now = [this] { return now_; };
    sched().setSender([this](AccountPtr a, MimeMessagePtr m) { return fakeSend(&fake_, std::move(a), std::move(m)); });
  }

  // Drops the singletons so that no scheduler or store state outlives the test binary's run.
  void cleanupTestCase() {
    Scheduler::resetForTesting();
    AccountStore::resetForTesting();
  }

  // Paris is UTC+1 in December, so 17:30Z is stored as 18:30. Years are padded to four digits.
  // Milliseconds are always written. A gap time moves forward one hour. The ambiguous autumn hour
  // is kept as written.
  void formatsDueTime_data() {
    QTest::addColumn<QDateTime>("at");
    QTest::addColumn<QString>("stored");
    QTest::newRow("milliseconds always") << QDateTime(QDate(2026, 12, 14), QTime(18, 30), Qt::LocalTime)
                                         << "2026-12-14T18:30:00.000";
    QTest::newRow("milliseconds kept") << QDateTime(QDate(2026, 12, 14), QTime(18, 30, 5, 7), Qt::LocalTime)
                                       << "2026-12-14T18:30:05.007";
    QTest::newRow("utc becomes local") << QDateTime(QDate(2026, 12, 14), QTime(17, 30), Qt::UTC)
                                       << "2026-12-14T18:30:00.000";
    QTest::newRow("small year padded") << QDateTime(QDate(987, 1, 2), QTime(3, 4, 5), Qt::LocalTime)
                                       << "0987-01-02T03:04:05.000";
    QTest::newRow("gap moves forward") << QDateTime(QDate(2026, 3, 29), QTime(2, 30), Qt::LocalTime)
                                       << "2026-03-29T03:30:00.000";
    QTest::newRow("ambiguous hour kept") << QDateTime(QDate(2026, 10, 25), QTime(2, 30), Qt::LocalTime)
                                         << "2026-10-25T02:30:00.000";
  }
  void formatsDueTime() {
    QFETCH(QDateTime, at);
    QFETCH(QString, stored);
    QCOMPARE(velun::formatDueTime(at).value_or(QStringLiteral("none")), stored);
    // A default-constructed QDateTime is invalid and must give no text at all.
    QVERIFY(!velun::formatDueTime(QDateTime()));
  }

  // Rows with an invalid expected value must be refused. The others must name the same instant.
  void parsesDueTime_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDateTime>("expected");  // invalid: not a date
    const auto local = [](int y, int mo, int d, int h, int mi, int s = 0, int ms = 0) {
      return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::LocalTime);
    };
    QTest::newRow("stored form") << "2026-12-14T18:30:00.000" << local(2026, 12, 14, 18, 30);
    // A fraction finer than milliseconds is rounded up, so ".000001" means 1 ms past the minute,
    // never earlier than what was written. The "long fraction" row gets the same rounding.
    QTest::newRow("microseconds round up") << "2026-12-14T18:30:00.000001" << local(2026, 12, 14, 18, 30, 0, 1);
    QTest::newRow("zero microseconds") << "2026-12-14T18:30:00.000000" << local(2026, 12, 14, 18, 30);
    QTest::newRow("no seconds") << "2026-12-14T18:30" << local(2026, 12, 14, 18, 30);
    QTest::newRow("space separator") << "2026-12-14 18:30:00" << local(2026, 12, 14, 18, 30);
    QTest::newRow("basic form") << "20261214T183000" << local(2026, 12, 14, 18, 30);
    QTest::newRow("date alone") << "2026-12-14" << local(2026, 12, 14, 0, 0);
    // 24:00:00 is taken as the next midnight, while 24:00:01 further down is refused.
    QTest::newRow("end of day") << "2026-12-14T24:00:00" << local(2026, 12, 15, 0, 0);
    QTest::newRow("utc") << "2026-12-14T17:30:00Z" << local(2026, 12, 14, 18, 30);
    // Offsets are turned into instants: 20:30+03:00 is 17:30Z, which is 18:30 in Paris in
    // December.
    QTest::newRow("offset") << "2026-12-14T20:30:00+03:00" << local(2026, 12, 14, 18, 30);
    QTest::newRow("negative offset") << "2026-12-14T12:30:00-0500" << local(2026, 12, 14, 18, 30);
    // A time in the spring gap reads as one hour later, the same way formatDueTime writes it.
    QTest::newRow("gap") << "2026-03-29T02:30:00.000" << local(2026, 3, 29, 3, 30);
    QTest::newRow("words") << "tomorrow" << QDateTime();
    QTest::newRow("empty") << "" << QDateTime();
    QTest::newRow("month 13") << "2026-13-01T00:00:00" << QDateTime();
    QTest::newRow("minute 61") << "2026-12-14T18:61:00" << QDateTime();
    QTest::newRow("past end of day") << "2026-12-14T24:00:01" << QDateTime();
    QTest::newRow("bad offset") << "2026-12-14T18:30:00+25:00" << QDateTime();
    QTest::newRow("mixed forms") << "2026-1214T18:30" << QDateTime();
    QTest::newRow("long fraction") << "2026-12-14T18:30:00.0000000000000000000000000000000000000001"
                                   << local(2026, 12, 14, 18, 30, 0, 1);
    QTest::newRow("other digits") << QString::fromUtf8("\u0662\u0660\u0662\u0666-12-14T18:30:00") << QDateTime();
    QTest::newRow("trailing text") << "2026-12-14T18:30:00.000 please" << QDateTime();
  }
  // Instants are compared as epoch milliseconds rather than QDateTime equality, so a result
  // carrying a different time spec still matches.
  void parsesDueTime() {
    QFETCH(QString, text);
    QFETCH(QDateTime, expected);
    const std::optional<QDateTime> got = velun::parseDueTime(text);
    if (!expected.isValid()) {
      // On failure the message shows what the parser wrongly accepted.
      QVERIFY2(!got, qPrintable(got ? got->toString(Qt::ISODateWithMs) : QString()));
      return;
    }
    QVERIFY(got);
    QCOMPARE(got->toMSecsSinceEpoch(), expected.toMSecsSinceEpoch());
  }

  // add only appends, even for a time already past. Each entry holds the account id, the due time
  // with milliseconds and the rendered message. The entries keep the order of the calls, and
  // nothing reaches the sender until an examination runs.
  void addAppendsEntriesWithoutSending() {
    const AccountPtr a = addAccount(QStringLiteral("acc1"));
    const MimeMessagePtr first = MimeMessage::parse(rawMessage(QStringLiteral("One")));
    const MimeMessagePtr second = MimeMessage::parse(rawMessage(QStringLiteral("Two")));
    const QDateTime at(QDate(2026, 6, 10), QTime(9, 15, 0, 250), Qt::LocalTime);  // already past
    QCOMPARE(QCoro::waitFor(errorOf(sched().add(a, first, at))), QString());
    QCOMPARE(QCoro::waitFor(errorOf(sched().add(a, second, at.addDays(1)))), QString());

    Json one = Json::object();
    one["account"] = "acc1";
    one["at"] = "2026-06-10T09:15:00.250";
    one["mime"] = first->render().toStdString();
    Json two = Json::object();
    two["account"] = "acc1";
    two["at"] = "2026-06-11T09:15:00.250";
    two["mime"] = second->render().toStdString();
    // The comparison is byte for byte: compact JSON, keys in this order, and the mime taken from
    // render() of the added message.
    QCOMPARE(contents(), fileOf({QByteArray::fromStdString(one.dump()), QByteArray::fromStdString(two.dump())}));
    QVERIFY(contents().contains("Bcc: hidden@example.org"));
    QVERIFY(fake_.calls.isEmpty());

    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(file()).constData(), &st), 0);
    // Only the owner may read or write the queue file, and only the owner may enter the data
    // directory.
    QCOMPARE(int(st.st_mode & 0777), 0600);
    QCOMPARE(::stat(QFile::encodeName(velun::dataDir()).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0700);
  }

  void addMovesGapTimeForward() {
    const AccountPtr a = addAccount(QStringLiteral("acc1"));
    const QDateTime gap(QDate(2026, 3, 29), QTime(2, 30), Qt::LocalTime);
    // Unlike the null QDateTime in addRefuses' "no time" row, this one is non-null and only
    // invalid in this zone. add must accept it and store 03:30.
    QVERIFY(!gap.isValid());  // what the date picker hands over for that hour
    QCOMPARE(QCoro::waitFor(errorOf(sched().add(a, MimeMessage::parse(rawMessage(QStringLiteral("G"))), gap))),
             QString());
    QVERIFY(contents().contains("\"at\":\"2026-03-29T03:30:00.000\""));
  }

  // The stored 02:30 in the gap must count as 03:30 when due times are compared. The entry is not
  // sent at 01:59 or at 03:29, only at 03:30.
  void gapTimeIsNotSentEarly() {
    addAccount(QStringLiteral("acc1"));
    put(fileOf({entryBytes(QStringLiteral("acc1"), QStringLiteral("2026-03-29T02:30:00.000"), QStringLiteral("G"))}));
    now_ = QDateTime(QDate(2026, 3, 29), QTime(1, 59), Qt::LocalTime);
    tick();
    QVERIFY(fake_.calls.isEmpty());
    now_ = QDateTime(QDate(2026, 3, 29), QTime(3, 29), Qt::LocalTime);
    tick();
    QVERIFY(fake_.calls.isEmpty());
    now_ = QDateTime(QDate(2026, 3, 29), QTime(3, 30), Qt::LocalTime);
    tick();
    QCOMPARE(fake_.sent, QStringList{"acc1:G"});
  }

  // Each row must make add fail with a message and create no file.
  void addRefuses_data() {
    QTest::addColumn<bool>("withAccount");
    QTest::addColumn<QByteArray>("raw");  // empty: no message
    QTest::addColumn<QDateTime>("at");
    const QDateTime fine(QDate(2026, 6, 11), QTime(8, 0), Qt::LocalTime);
    const QByteArray message = rawMessage(QStringLiteral("X"));
    QTest::newRow("no account") << false << message << fine;
    QTest::newRow("no message") << true << QByteArray() << fine;
    QTest::newRow("no time") << true << message << QDateTime();
    // Stored as JSON text, such bytes would come back as a different message.
    QTest::newRow("not utf-8") << true << QByteArray("Subject: x\r\nContent-Transfer-Encoding: 8bit\r\n\r\nCaf\xe9\r\n")
                               << fine;
  }
  void addRefuses() {
    QFETCH(bool, withAccount);
    QFETCH(QByteArray, raw);
    QFETCH(QDateTime, at);
    // A row without an account passes a null pointer, and the empty raw row passes a null message.
    const AccountPtr a = withAccount ? addAccount(QStringLiteral("acc1")) : nullptr;
    const MimeMessagePtr m = raw.isEmpty() ? nullptr : MimeMessage::parse(raw);
    QVERIFY(!QCoro::waitFor(errorOf(sched().add(a, m, at))).isEmpty());
    QVERIFY(!QFileInfo::exists(file()));
  }

  void addWriteErrorReachesCaller() {
    const AccountPtr a = addAccount(QStringLiteral("acc1"));
    // Saved so the environment can be restored after the failing add.
    const QByteArray appdata = qgetenv("APPDATA");
    // The data folder would have to be made inside a plain file.
    const QString blocker = testsupport::makeTempDir(QStringLiteral("sched")) + QStringLiteral("/plain");
    QVERIFY(platform::os::writeFileWholeNow(blocker, "x"));
    // The cached data directory is dropped, so the next add recomputes it from the changed
    // environment.
    qputenv("APPDATA", QFile::encodeName(blocker));
    velun::resetDataDirForTesting();
    const QString error = QCoro::waitFor(errorOf(
        sched().add(a, MimeMessage::parse(rawMessage(QStringLiteral("X"))), kNow.addDays(1))));
    // Restored before the check: a failing QVERIFY returns at once and would leave later tests
    // with the blocked directory.
    qputenv("APPDATA", appdata);
    velun::resetDataDirForTesting();
    QVERIFY(!error.isEmpty());
  }

  // Bytes that are not JSON, and JSON that is not an array, both count as damaged.
  void addKeepsCorruptFileAside_data() {
    QTest::addColumn<QByteArray>("damaged");
    QTest::newRow("not json") << QByteArray("[{\"account\":\"acc1\",\"at\":");
    QTest::newRow("not an array") << QByteArray("{\"account\":\"acc1\"}");
  }
  // An examination leaves a damaged file as it is. add moves it aside intact, under a
  // scheduled.json.bad-* name, and starts a new array holding only the new entry.
  void addKeepsCorruptFileAside() {
    QFETCH(QByteArray, damaged);
    const AccountPtr a = addAccount(QStringLiteral("acc1"));
    put(damaged);
    tick();  // an examination leaves it alone
    QCOMPARE(contents(), damaged);
    QCOMPARE(QCoro::waitFor(errorOf(sched().add(a, MimeMessage::parse(rawMessage(QStringLiteral("N"))), kNow))),
             QString());
    const Json now = Json::parse(contents().toStdString());
    QCOMPARE(int(now.size()), 1);
    QCOMPARE(now[0]["account"].get<std::string>(), std::string("acc1"));
    const QStringList aside =
        QDir(velun::dataDir()).entryList({QStringLiteral("scheduled.json.bad-*")}, QDir::Files);
    QCOMPARE(aside.size(), 1);
    QCOMPARE(testsupport::readFile(QDir(velun::dataDir()).filePath(aside.first())), damaged);
  }

  // A directory stands where the file should be. add must fail and leave it there. Because the
  // failed add gives up its turn, the add after the directory is removed completes instead of
  // waiting forever.
  void addDoesNotReplaceUnreadableFile() {
    const AccountPtr a = addAccount(QStringLiteral("acc1"));
    QVERIFY(QDir().mkpath(file()));  // something that exists and cannot be read as a file
    QVERIFY(!QCoro::waitFor(errorOf(sched().add(a, MimeMessage::parse(rawMessage(QStringLiteral("N"))), kNow)))
                 .isEmpty());
    QVERIFY(QFileInfo(file()).isDir());
    // The refused add gave up its turn on the file: the next one goes through.
    QVERIFY(QDir(file()).removeRecursively());
    QCOMPARE(QCoro::waitFor(errorOf(sched().add(a, MimeMessage::parse(rawMessage(QStringLiteral("M"))), kNow))),
             QString());
    QVERIFY(contents().contains("Subject: M"));
  }

  // Due entries go out in the order the file lists them, not grouped by account. Once all are sent
  // the file is written back as "[]".
  void dueEntriesSentInFileOrder() {
    addAccount(QStringLiteral("acc1"));
    addAccount(QStringLiteral("acc2"));
    put(fileOf({entryBytes(QStringLiteral("acc2"), kPast, QStringLiteral("First")),
                entryBytes(QStringLiteral("acc1"), kPast, QStringLiteral("Second"))}));
    tick();
    QCOMPARE(fake_.sent, (QStringList{"acc2:First", "acc1:Second"}));
    QCOMPARE(contents(), QByteArray("[]"));
  }

  // An entry is due when its time is not later than now. One millisecond or microsecond later
  // waits. 10:00Z is noon in Paris in June (UTC+2), the same instant as kNow. A missing, empty,
  // unparsable or numeric "at" makes the entry due at once.
  void dueRule_data() {
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<bool>("sent");
    const auto at = [](const QString &when) { return entryBytes(QStringLiteral("acc1"), when, QStringLiteral("S")); };
    QTest::newRow("exactly now") << at(QStringLiteral("2026-06-10T12:00:00.000")) << true;
    QTest::newRow("a millisecond later") << at(QStringLiteral("2026-06-10T12:00:00.001")) << false;
    QTest::newRow("a microsecond later") << at(QStringLiteral("2026-06-10T12:00:00.000001")) << false;
    QTest::newRow("a millisecond earlier") << at(QStringLiteral("2026-06-10T11:59:59.999")) << true;
    QTest::newRow("zone, same instant") << at(QStringLiteral("2026-06-10T10:00:00Z")) << true;
    QTest::newRow("zone, later instant") << at(QStringLiteral("2026-06-10T10:00:01Z")) << false;
    QTest::newRow("not a date") << at(QStringLiteral("next week")) << true;
    QTest::newRow("empty at") << at(QString()) << true;
    Json noAt = Json::object();
    noAt["account"] = "acc1";
    noAt["mime"] = rawMessage(QStringLiteral("S")).toStdString();
    QTest::newRow("no at") << QByteArray::fromStdString(noAt.dump()) << true;
    Json numberAt = noAt;
    numberAt["at"] = 1781092800000;
    QTest::newRow("at a number") << QByteArray::fromStdString(numberAt.dump()) << true;
  }
  void dueRule() {
    QFETCH(QByteArray, entry);
    QFETCH(bool, sent);
    addAccount(QStringLiteral("acc1"));
    put(fileOf({entry}));
    tick();
    QCOMPARE(fake_.sent.size(), sent ? 1 : 0);
    // An entry that is not sent must stay in the file byte for byte.
    QCOMPARE(contents(), sent ? QByteArray("[]") : fileOf({entry}));
  }

  void futureEntryUnchangedByteForByte() {
    addAccount(QStringLiteral("acc1"));
    const QByteArray later = entryBytes(QStringLiteral("acc1"), kFuture, QStringLiteral("Later \xc3\xa0 venir"));
    const QByteArray extra = "{\"account\":\"acc1\",\"at\":\"2026-06-10T14:00:00.000\",\"mime\":\"Subject: k\\r\\n\\r\\n"
                             "\\u00e9\\t/\",\"note\":[1,2.50,null]}";
    put(fileOf({entryBytes(QStringLiteral("acc1"), kPast, QStringLiteral("Now")), later, extra}));
    tick();
    QCOMPARE(fake_.sent, QStringList{"acc1:Now"});
    const QByteArray afterFirst = contents();
    // The sent entry is cut out, and the later entry now opens the array exactly as it was
    // written.
    QVERIFY2(afterFirst.startsWith('[' + later + ','), afterFirst.constData());
    tick();
    tick();
    QCOMPARE(contents(), afterFirst);
    QCOMPARE(fake_.calls.size(), 1);
  }

  // An id the store never held stays queued even though it is due. An entry whose account was
  // removed from the store is dropped without a send, while the other account's entry is sent.
  void accountsUnknownAndRemoved() {
    const AccountPtr gone = addAccount(QStringLiteral("acc1"));
    addAccount(QStringLiteral("acc2"));
    const QByteArray ghost = entryBytes(QStringLiteral("ghost"), kPast, QStringLiteral("Ghost"));
    const QByteArray ofGone = entryBytes(QStringLiteral("acc1"), kFuture, QStringLiteral("Gone"));
    const QByteArray kept = entryBytes(QStringLiteral("acc2"), kFuture, QStringLiteral("Kept"));
    put(fileOf({ghost, ofGone, kept}));
    QSignalSpy examined(&sched(), &Scheduler::examined);
    sched().start();
    // examined may already have fired inside start(), or may come later from the event loop; both
    // cases are accepted.
    QVERIFY(examined.count() == 1 || examined.wait(5000));
    // An id the store never held (a damaged or partly loaded accounts file) stays queued.
    QCOMPARE(contents(), fileOf({ghost, ofGone, kept}));

    QCoro::waitFor(AccountStore::instance().remove(gone));
    // One day on, all three entries are due: ghost stays, the removed account's entry is dropped,
    // and Kept is sent.
    now_ = kNow.addDays(1);  // everything is due now
    QCoro::waitFor(sched()._tick());
    QCOMPARE(fake_.sent, QStringList{"acc2:Kept"});
    QCOMPARE(contents(), fileOf({ghost}));
  }

  // The account is removed after its entry was added but before any examination. The entry is
  // still dropped unsent, leaving "[]".
  void accountRemovedBeforeFirstExamination() {
    const AccountPtr gone = addAccount(QStringLiteral("acc1"));
    QCOMPARE(QCoro::waitFor(errorOf(sched().add(gone, MimeMessage::parse(rawMessage(QStringLiteral("G"))), kNow))),
             QString());
    QCoro::waitFor(AccountStore::instance().remove(gone));
    tick();
    QVERIFY(fake_.calls.isEmpty());
    QCOMPARE(contents(), QByteArray("[]"));
  }

  // Only the first row reaches the sender and fails. The others have a mime that is missing, not a
  // string, or empty, and never reach the sender at all.
  void unsendableEntryStays_data() {
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<bool>("reachesSender");
    QTest::newRow("send fails") << entryBytes(QStringLiteral("acc1"), kPast, QStringLiteral("F")) << true;
    QTest::newRow("no mime") << QByteArray("{\"account\":\"acc1\",\"at\":\"2026-06-10T11:00:00.000\"}") << false;
    QTest::newRow("mime not text")
        << QByteArray("{\"account\":\"acc1\",\"at\":\"2026-06-10T11:00:00.000\",\"mime\":{\"a\":1}}") << false;
    QTest::newRow("mime not a message")
        << QByteArray("{\"account\":\"acc1\",\"at\":\"2026-06-10T11:00:00.000\",\"mime\":\"\"}") << false;
  }
  void unsendableEntryStays() {
    QFETCH(QByteArray, entry);
    QFETCH(bool, reachesSender);
    addAccount(QStringLiteral("acc1"));
    const QByteArray next = entryBytes(QStringLiteral("acc1"), kPast, QStringLiteral("Next"));
    put(fileOf({entry, next}));
    fake_.fail = true;
    tick();
    // At 0 s both entries are tried (or only Next) and fail. Thirty seconds later the first wait
    // is over and they are tried again. That gives 4 calls, or 2 when the first entry never
    // reaches the sender.
    now_ = now_.addSecs(30);
    tick();
    QCOMPARE(contents(), fileOf({entry, next}));
    QCOMPARE(fake_.calls.size(), reachesSender ? 4 : 2);  // tried again once its wait is over
    fake_.fail = false;
    // At +90 s the second wait (60 s after the failure at 30 s) is over. Next is sent last because
    // it follows the first entry in the file. The first entry is sent too only when it reaches the
    // sender; otherwise it stays.
    now_ = now_.addSecs(60);
    tick();
    QCOMPARE(fake_.sent.last(), QStringLiteral("acc1:Next"));
    QCOMPARE(contents(), reachesSender ? QByteArray("[]") : fileOf({entry}));
  }

  // A message whose sending keeps failing waits 30 s, then twice as long after each failure,
  // at most 30 minutes; it stays in the file as it was, and a new start tries it at once.
  void failingSendBacksOff() {
    addAccount(QStringLiteral("acc1"));
    const QByteArray entry = entryBytes(QStringLiteral("acc1"), kPast, QStringLiteral("F"));
    const QByteArray other = entryBytes(QStringLiteral("acc1"), kFuture, QStringLiteral("Later"));
    put(fileOf({entry, other}));
    fake_.fail = true;
    // Stepping 30 s at a time lands exactly on each retry, since every wait is a multiple of 30 s.
    QList<int> triedAt;  // seconds after the first examination
    for (int t = 0; t <= 3 * 3600; t += 30) {
      now_ = kNow.addSecs(t);
      // Its back-off holds no other entry back: the later one is sent when due.
      fake_.fail = t != 3600;
      const qsizetype before = fake_.calls.size();
      tick();
      // Later is tried only at 3600, when F is not, so the last call tells whether F was attempted
      // in this tick.
      if (fake_.calls.size() > before && fake_.calls.last() == QLatin1String("acc1:F")) triedAt << t;
    }
    // The waits run 30, 60, 120, 240, 480 and 960 s. The next doubling to 1920 s is capped at
    // 1800, giving 3690, 5490, 7290 and 9090. 9090 + 1800 falls past the loop's end at 10800.
    QCOMPARE(triedAt, (QList<int>{0, 30, 90, 210, 450, 930, 1890, 3690, 5490, 7290, 9090}));
    QCOMPARE(fake_.sent, QStringList{QStringLiteral("acc1:Later")});
    QCOMPARE(contents(), fileOf({entry}));

    // A new start knows nothing of the failures.
    Scheduler::resetForTesting();
    sched().timing().now = [this] { return now_; };
    sched().setSender([this](AccountPtr a, MimeMessagePtr m) { return fakeSend(&fake_, std::move(a), std::move(m)); });
    fake_.fail = false;
    tick();
    QCOMPARE(fake_.sent.last(), QStringLiteral("acc1:F"));
    QCOMPARE(contents(), QByteArray("[]"));
  }

  // An examination with nothing to send neither creates the file nor rewrites it. Whitespace and
  // unreadable bytes stay exactly as they were.
  void nothingWrittenWithoutEntries_data() {
    QTest::addColumn<QByteArray>("bytes");  // empty: no file
    QTest::newRow("no file") << QByteArray();
    QTest::newRow("empty array") << QByteArray("[ ]\n");
    QTest::newRow("not json") << QByteArray("nonsense");
    QTest::newRow("blank") << QByteArray("  \n");
  }
  void nothingWrittenWithoutEntries() {
    QFETCH(QByteArray, bytes);
    if (!bytes.isEmpty()) put(bytes);
    tick();
    QCOMPARE(QFileInfo::exists(file()), !bytes.isEmpty());
    if (!bytes.isEmpty()) QCOMPARE(contents(), bytes);
  }

  void addDuringSendSurvives() {
    const AccountPtr a = addAccount(QStringLiteral("acc1"));
    const QByteArray first = entryBytes(QStringLiteral("acc1"), kPast, QStringLiteral("First"));
    put(fileOf({first}));
    fake_.gate = std::make_shared<QPromise<void>>();
    fake_.gate->start();
    // QTRY_COMPARE runs the event loop until the send held by the gate has recorded its attempt.
    QCoro::Task<void> running = sched()._tick();
    QTRY_COMPARE(fake_.calls.size(), 1);
    QVERIFY(sched().examining());

    // The composer does not wait for the examination.
    QCOMPARE(QCoro::waitFor(errorOf(sched().add(a, MimeMessage::parse(rawMessage(QStringLiteral("Second"))), kNow))),
             QString());
    QVERIFY(sched().examining());
    QVERIFY(contents().contains("Subject: First") && contents().contains("Subject: Second"));

    // Opening the gate lets the held send finish. Dropping the pointer makes later sends run
    // straight through.
    fake_.gate->finish();
    fake_.gate.reset();
    QCoro::waitFor(std::move(running));
    QCOMPARE(fake_.sent, QStringList{"acc1:First"});
    // The examination removes only what it sent and keeps Second, which was added after the
    // examination read the file. Second is due, but it is sent only by the next examination.
    QVERIFY(!contents().contains("Subject: First"));
    QVERIFY(contents().contains("Subject: Second"));

    tick();
    QCOMPARE(fake_.sent, (QStringList{"acc1:First", "acc1:Second"}));
    QCOMPARE(contents(), QByteArray("[]"));
  }

  // A and B are issued while the send is held, and C and D after the gate opens, racing the
  // examination's own rewrite. All four survive, in the order they were issued, and the sent entry
  // is gone.
  void writesOfTheFileTakeTurns() {
    const AccountPtr a = addAccount(QStringLiteral("acc1"));
    put(fileOf({entryBytes(QStringLiteral("acc1"), kPast, QStringLiteral("Sent"))}));
    fake_.gate = std::make_shared<QPromise<void>>();
    fake_.gate->start();
    QCoro::Task<void> running = sched()._tick();
    QTRY_COMPARE(fake_.calls.size(), 1);
    // Additions issued together, and the examination's own rewrite in the middle of them.
    std::vector<QCoro::Task<QString>> adds;
    for (const char *subject : {"A", "B"})
      adds.push_back(errorOf(sched().add(a, MimeMessage::parse(rawMessage(QLatin1String(subject))), kNow)));
    fake_.gate->finish();
    for (const char *subject : {"C", "D"})
      adds.push_back(errorOf(sched().add(a, MimeMessage::parse(rawMessage(QLatin1String(subject))), kNow)));
    // Waited in the order issued, and each must report no error.
    for (auto &t : adds) QCOMPARE(QCoro::waitFor(std::move(t)), QString());
    QCoro::waitFor(std::move(running));
    fake_.gate.reset();
    QCOMPARE(fake_.sent, QStringList{"acc1:Sent"});
    const Json now = Json::parse(contents().toStdString());
    QStringList subjects;
    for (const Json &e : now)
      subjects << MimeMessage::parse(QByteArray::fromStdString(e["mime"].get<std::string>()))->subject().value_or("");
    QCOMPARE(subjects, (QStringList{"A", "B", "C", "D"}));
  }

  void overlappingExaminationsDoNothing() {
    addAccount(QStringLiteral("acc1"));
    put(fileOf({entryBytes(QStringLiteral("acc1"), kPast, QStringLiteral("Slow"))}));
    fake_.gate = std::make_shared<QPromise<void>>();
    fake_.gate->start();
    QCoro::Task<void> running = sched()._tick();
    QTRY_COMPARE(fake_.calls.size(), 1);

    // A second examination while one is in progress returns an already completed task and sends
    // nothing.
    QCoro::Task<void> second = sched()._tick();
    QVERIFY(second.isReady());
    sched().start();  // its immediate examination does nothing either
    QVERIFY(sched().timer() && sched().timer()->isActive());
    // Firing timeout by hand stands for the timer's period elapsing. Like start's immediate
    // examination, it must not reach the sender while the first examination holds it.
    QMetaObject::invokeMethod(sched().timer(), "timeout");
    QCOMPARE(fake_.calls.size(), 1);

    fake_.gate->finish();
    fake_.gate.reset();
    QCoro::waitFor(std::move(running));
    QCOMPARE(fake_.sent, QStringList{"acc1:Slow"});
    QCOMPARE(contents(), QByteArray("[]"));
  }

  // start runs one examination at once and sets a repeating timer at tickPeriod. Missed is sent
  // right away. Soon, due 20 s after kNow, goes out on the timeout after the clock has moved 30 s.
  void startExaminesAtOnceAndPeriodically() {
    addAccount(QStringLiteral("acc1"));
    put(fileOf({entryBytes(QStringLiteral("acc1"), kPast, QStringLiteral("Missed")),
                entryBytes(QStringLiteral("acc1"), QStringLiteral("2026-06-10T12:00:20.000"), QStringLiteral("Soon"))}));
    sched().timing().tickPeriod = std::chrono::milliseconds(4321);
    QSignalSpy examined(&sched(), &Scheduler::examined);
    sched().start();
    QVERIFY(sched().timer()->isActive());
    // The odd period shows the timer takes its interval from timing().tickPeriod.
    QCOMPARE(sched().timer()->interval(), 4321);
    QVERIFY(!sched().timer()->isSingleShot());
    QVERIFY(examined.count() == 1 || examined.wait(5000));
    QCOMPARE(fake_.sent, QStringList{"acc1:Missed"});

    now_ = kNow.addSecs(30);
    QMetaObject::invokeMethod(sched().timer(), "timeout");
    QVERIFY(examined.count() == 2 || examined.wait(5000));
    QCOMPARE(fake_.sent, (QStringList{"acc1:Missed", "acc1:Soon"}));
    QCOMPARE(contents(), QByteArray("[]"));
  }
};

int main(int argc, char **argv) {
  // Before any date is made: the daylight-saving cases are for this zone.
  qputenv("TZ", "Europe/Paris");
  // tzset makes the C library reread TZ; setting the variable alone does not change the zone
  // already loaded.
  tzset();
  QCoreApplication app(argc, argv);
  TestScheduler test;
  // qExec runs each private slot in turn, calling init() before each and once per row for slots
  // that have a _data function.
  return QTest::qExec(&test, argc, argv);
}

#include "tst_scheduler.moc"
