// Accounts: the JSON form, derived values, the store's file, pictures.
#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QCoro/QCoroTask>
#include <sys/stat.h>

#include "app/mail/account.h"
#include "app/mail/secret.h"
#include "app/settings.h"
#include "platform/os/files.h"
#include "tests/support/test_support.h"

using velun::Account;
using velun::AccountPtr;
using velun::AccountStore;
using Json = nlohmann::ordered_json;
using platform::mail::SocketType;

// Registering the enum lets QTest carry SocketType in a data column, as security_data does.
Q_DECLARE_METATYPE(platform::mail::SocketType)

namespace {

Account sample(const QString &id = QStringLiteral("lx2k9ab3f")) {
  // Every field holds a non-default value, so a round trip or equality check notices any field the
  // JSON form drops; the default id is lower-case letters and digits, a form importAvatar accepts.
  Account a;
  a.id = id;
  a.email = QStringLiteral("marie@example.org");
  a.name = QString::fromUtf8("Marie Évrard");
  a.label = QStringLiteral("Work");
  a.protocol = QStringLiteral("pop");
  a.incoming = {QStringLiteral("pop.example.org"), 995, QStringLiteral("ssl")};
  a.outgoing = {QStringLiteral("smtp.example.org"), 587, QStringLiteral("starttls")};
  a.login = QStringLiteral("marie");
  a.secret = QStringLiteral("dp:AAAA");
  a.color = 0xFFE53935u;
  a.avatar = QStringLiteral("/data/avatars/lx2k9ab3f-1.png");
  a.signature = QStringLiteral("<b>M</b>");
  a.signatureDelta = QStringLiteral("[{\"insert\":\"M\\n\"}]");
  a.signatureHtml = false;
  a.signatureOnReply = false;
  return a;
}

QByteArray fileOf(const QString &path) { return testsupport::readFile(path); }

// Encoding a real 3 by 2 image gives bytes that decode as a picture in the named format; the
// avatar tests store, rename or truncate them.
QByteArray pictureBytes(const char *format) {
  QImage image(3, 2, QImage::Format_RGB32);
  image.fill(Qt::blue);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

void put(const QString &path, const QByteArray &bytes) {
  // Blocks on the platform whole-file write and fails the test if the write reports failure.
  QVERIFY(QCoro::waitFor(platform::os::writeFileWhole(path, bytes)));
}

// QCoro::waitFor does not pass exceptions on: catch them inside a coroutine of our own.
QCoro::Task<bool> failsWithRuntimeError(QCoro::Task<QString> task) {
  try {
    // Only std::runtime_error turns into true; a task that completes yields false, and any other
    // exception type still escapes the coroutine.
    co_await std::move(task);
  } catch (const std::runtime_error &) {
    co_return true;
  }
  co_return false;
}

int modeOf(const QString &path) {
  struct stat st {};
  // Masking with 0777 keeps only the permission bits, so a regular file with mode 0600 compares
  // equal to 0600; a failed stat gives -1, which matches no expected mode.
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

}  // namespace

class TestAccount : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() {
    // The store singleton and the data directory are reset and the directory removed, so each test
    // starts with no accounts file.
    AccountStore::resetForTesting();
    velun::resetDataDirForTesting();
    QVERIFY(testsupport::removeTestDataDir(velun::dataDir()));
  }

  void jsonInFieldOrder() {
    const Account a = sample();
    // ordered_json keeps insertion order, so the dump shows toJson's own key order; the colour
    // 0xFFE53935 appears as its unsigned decimal 4293212469.
    const QByteArray text = QByteArray::fromStdString(a.toJson().dump());
    QCOMPARE(text, QByteArray(
        R"({"id":"lx2k9ab3f","email":"marie@example.org","name":"Marie Évrard","label":"Work","protocol":"pop",)"
        R"("incoming":{"host":"pop.example.org","port":995,"security":"ssl"},)"
        R"("outgoing":{"host":"smtp.example.org","port":587,"security":"starttls"},)"
        R"("login":"marie","secret":"dp:AAAA","color":4293212469,"avatar":"/data/avatars/lx2k9ab3f-1.png",)"
        "\"signature\":\"<b>M</b>\",\"signatureDelta\":\"[{\\\"insert\\\":\\\"M\\\\n\\\"}]\",\"signatureHtml\":false,"
        R"("signatureOnReply":false})"));
    QCOMPARE(Account::fromJson(Json::parse(text.toStdString())), a);
    Account none = a;
    none.avatar.reset();
    // An absent avatar is written as an explicit null rather than left out, and reads back as
    // absent.
    QVERIFY(QByteArray::fromStdString(none.toJson().dump()).contains(R"("avatar":null,)"));
    QCOMPARE(Account::fromJson(none.toJson()), none);
  }

  void missingValuesTakeDefaults() {
    // A null protocol and empty server objects take the defaults checked below: imap, port 993,
    // ssl and an empty host, with both signature flags true; the colour default is compared as hex
    // and as decimal.
    const Account a = Account::fromJson(
        Json::parse(R"({"id":"x1","protocol":null,"incoming":{},"outgoing":{"host":null}})"));
    QCOMPARE(a.protocol, QString("imap"));
    QCOMPARE(a.color, 0xFF00B8E6u);
    QCOMPARE(a.color, 4278237414u);
    QVERIFY(a.signatureHtml);
    QVERIFY(a.signatureOnReply);
    QVERIFY(!a.avatar);
    for (const auto &s : {a.incoming, a.outgoing}) {
      QCOMPARE(s.host, QString());
      QCOMPARE(s.port, 993);
      QCOMPARE(s.security, QString("ssl"));
    }
    // A signed 32-bit colour is the same ARGB value.
    QCOMPARE(Account::fromJson(Json::parse(R"({"id":"x","incoming":{},"outgoing":{},"color":-1})")).color,
             0xFFFFFFFFu);
  }

  void unreadableObjects_data() {
    // Each row breaks one type rule, and all of them throw AccountFormatError rather than taking a
    // default: a port of "993" or 993.5 is refused, and 4294967296 is 2^32, one more than the
    // largest 32-bit colour. Unlike protocol, a null id is an error.
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("not an object") << QByteArray(R"(["id"])");
    QTest::newRow("no id") << QByteArray(R"({"incoming":{},"outgoing":{}})");
    QTest::newRow("id null") << QByteArray(R"({"id":null,"incoming":{},"outgoing":{}})");
    QTest::newRow("id a number") << QByteArray(R"({"id":5,"incoming":{},"outgoing":{}})");
    QTest::newRow("no incoming") << QByteArray(R"({"id":"a","outgoing":{}})");
    QTest::newRow("outgoing an array") << QByteArray(R"({"id":"a","incoming":{},"outgoing":[]})");
    QTest::newRow("port a string") << QByteArray(R"({"id":"a","incoming":{"port":"993"},"outgoing":{}})");
    QTest::newRow("port a real") << QByteArray(R"({"id":"a","incoming":{"port":993.5},"outgoing":{}})");
    QTest::newRow("email a number") << QByteArray(R"({"id":"a","email":1,"incoming":{},"outgoing":{}})");
    QTest::newRow("color a string") << QByteArray(R"({"id":"a","color":"red","incoming":{},"outgoing":{}})");
    QTest::newRow("color beyond 32 bits") << QByteArray(R"({"id":"a","color":4294967296,"incoming":{},"outgoing":{}})");
    QTest::newRow("flag a string") << QByteArray(R"({"id":"a","signatureHtml":"yes","incoming":{},"outgoing":{}})");
    QTest::newRow("avatar a number") << QByteArray(R"({"id":"a","avatar":3,"incoming":{},"outgoing":{}})");
  }
  void unreadableObjects() {
    QFETCH(QByteArray, json);
    QVERIFY_THROWS_EXCEPTION(velun::AccountFormatError, Account::fromJson(Json::parse(json.toStdString())));
  }

  void derivedValues() {
    Account a = sample();
    // The title is the label, or the email when the label is empty. colorValue reads the number as
    // ARGB: 0xFFE53935 gives alpha FF, red E5, green 39, blue 35, and 0x80102030 keeps alpha 0x80.
    QCOMPARE(a.title(), QString("Work"));
    a.label.clear();
    QCOMPARE(a.title(), QString("marie@example.org"));
    QCOMPARE(a.colorValue(), QColor(0xE5, 0x39, 0x35, 0xFF));
    a.color = 0x80102030u;
    QCOMPARE(a.colorValue().alpha(), 0x80);
    QCOMPARE(a.address(), (platform::mail::MailAddress{QString::fromUtf8("Marie Évrard"), "marie@example.org"}));
  }

  void initials_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("initials");
    // The rows show the rules: the name is used when present, otherwise the address, where a dot
    // splits words; hyphens and spaces split too, and the first letter of each of the first two
    // words is upper-cased. Letters outside the BMP stay whole, ß upper-cases to two letters, and
    // input with no words gives a question mark.
    QTest::newRow("two words") << "marie curie" << "" << "MC";
    QTest::newRow("hyphenated first word") << "Jean-Pierre Martin" << "" << "JP";
    QTest::newRow("address with a dot") << "" << "jean.dupont@example.org" << "JD";
    QTest::newRow("name wins over address") << "Zoé" << "jean.dupont@example.org" << "Z";
    QTest::newRow("nothing") << "" << "" << "?";
    QTest::newRow("only separators") << " .-_@ " << "" << "?";
    QTest::newRow("one letter") << "x" << "" << "X";
    QTest::newRow("accented") << QString::fromUtf8("élodie ñuñez") << "" << QString::fromUtf8("ÉÑ");
    QTest::newRow("outside the BMP") << QString::fromUtf8("𝒜lice 😀bob") << "" << QString::fromUtf8("𝒜😀");
    QTest::newRow("upper case may grow") << QString::fromUtf8("ßtraße") << "" << "SS";
    QTest::newRow("trimmed") << "  anna   bell  " << "" << "AB";
  }
  void initials() {
    QFETCH(QString, name);
    QFETCH(QString, email);
    QFETCH(QString, initials);
    Account a;
    a.name = name;
    a.email = email;
    QCOMPARE(a.initials(), initials);
  }

  void newIdShape() {
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const QString id = Account::newId();
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(QRegularExpression("^[0-9a-z]+$").match(id).hasMatch());
    // Today's milliseconds take 8 base-36 digits; the random part 1 to 4 more.
    QVERIFY(id.size() >= 9 && id.size() <= 12);
    bool ok = false;
    const qint64 ms = id.left(8).toLongLong(&ok, 36);
    QVERIFY(ok);
    QVERIFY(ms >= before && ms <= after);
    QVERIFY(id.mid(8).toLongLong(&ok, 36) < 0x100000);
    QVERIFY(ok);
  }

  void mailAccount_data() {
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("domain");
    // The domain is what follows the last @; an address with no @, or nothing after it, gives
    // localhost.
    QTest::newRow("plain") << "a@example.org" << "example.org";
    QTest::newRow("two @") << "a@b@mail.example.org" << "mail.example.org";
    QTest::newRow("no @") << "nodomain" << "localhost";
    QTest::newRow("nothing after @") << "a@" << "localhost";
  }
  void mailAccount() {
    QFETCH(QString, email);
    QFETCH(QString, domain);
    Account a = sample();
    a.email = email;
    // With the b64 prefix, toMailAccount decodes "cHc=" back to the password pw; the label Work
    // becomes the account name and the person's name the user name.
    a.secret = "b64:" + QString::fromLatin1(QByteArray("pw").toBase64());
    const auto m = a.toMailAccount();
    QCOMPARE(m.clientDomain, domain);
    QCOMPARE(m.name, QString("Work"));
    QCOMPARE(m.email, email);
    QCOMPARE(m.userName, a.name);
    QCOMPARE(m.login, QString("marie"));
    QCOMPARE(m.password, QString("pw"));
    // The pop protocol maps to a POP3 incoming server, ssl to TLS and starttls to STARTTLS;
    // setting protocol to imap switches the incoming type to IMAP.
    QCOMPARE(m.incoming.type, platform::mail::ServerType::Pop3);
    QCOMPARE(m.incoming.host, QString("pop.example.org"));
    QCOMPARE(m.incoming.port, quint16(995));
    QCOMPARE(m.incoming.socket, SocketType::Tls);
    QCOMPARE(m.outgoing.type, platform::mail::ServerType::Smtp);
    QCOMPARE(m.outgoing.socket, SocketType::StartTls);
    QCOMPARE(m.separator, QChar('/'));
    a.protocol = "imap";
    QCOMPARE(a.toMailAccount().incoming.type, platform::mail::ServerType::Imap);
  }

  void security_data() {
    QTest::addColumn<QString>("security");
    QTest::addColumn<SocketType>("socket");
    QTest::newRow("ssl") << "ssl" << SocketType::Tls;
    QTest::newRow("starttls") << "starttls" << SocketType::StartTls;
    QTest::newRow("none") << "none" << SocketType::Plain;
    // The match is exact and case-sensitive: only ssl and starttls select an encrypted socket, and
    // anything else, including SSL and the empty string, gives a plain one.
    QTest::newRow("capitals are not ssl") << "SSL" << SocketType::Plain;
    QTest::newRow("empty") << "" << SocketType::Plain;
  }
  void security() {
    QFETCH(QString, security);
    QFETCH(SocketType, socket);
    QCOMPARE(velun::ServerSettings::socketTypeOf(security), socket);
  }

  void securityOfDiscovered() {
    QCOMPARE(velun::ServerSettings::securityOf(SocketType::Tls), QString("ssl"));
    QCOMPARE(velun::ServerSettings::securityOf(SocketType::StartTls), QString("starttls"));
    // Both STARTTLS kinds map to starttls, so a discovered PlainUpgradable socket reads back as
    // StartTls through socketTypeOf.
    QCOMPARE(velun::ServerSettings::securityOf(SocketType::PlainUpgradable), QString("starttls"));
    QCOMPARE(velun::ServerSettings::securityOf(SocketType::Plain), QString("none"));
  }

  void noFileMeansNoAccountsAndNoFile() {
    AccountStore &store = AccountStore::instance();
    // Loading with no file leaves the list empty and must not create the file.
    QCoro::waitFor(store.load());
    QVERIFY(store.accounts().isEmpty());
    QVERIFY(!QFile::exists(store.file()));
  }

  void storeRoundTrip() {
    AccountStore &store = AccountStore::instance();
    QCoro::waitFor(store.load());
    auto a = std::make_shared<Account>(sample("aaa1"));
    auto b = std::make_shared<Account>(sample("bbb2"));
    b->email = "b@example.org";
    QSignalSpy spy(&store, &AccountStore::changed);
    // Two saves issued back to back: the file ends with both.
    auto t1 = store.add(a);
    QCOMPARE(spy.count(), 1);  // notified before anything is written
    auto t2 = store.add(b);
    QCoro::waitFor(std::move(t1));
    QCoro::waitFor(std::move(t2));
    QCOMPARE(modeOf(store.file()), 0600);
    QCOMPARE(modeOf(velun::dataDir()), 0700);
    const Json onDisk = Json::parse(fileOf(store.file()).toStdString());
    QVERIFY(onDisk.is_array());
    QCOMPARE(int(onDisk.size()), 2);
    QVERIFY(onDisk[0] == a->toJson());
    QVERIFY(onDisk[1] == b->toJson());
    QCOMPARE(store.byId("bbb2"), b);
    QVERIFY(!store.byId("zzz"));

    // Resetting the singleton and loading again reads the accounts back from disk, so they are
    // compared by value with the originals.
    AccountStore::resetForTesting();
    AccountStore &again = AccountStore::instance();
    QCoro::waitFor(again.load());
    QCOMPARE(again.accounts().size(), 2);
    QCOMPARE(*again.accounts()[0], *a);
    QCOMPARE(*again.accounts()[1], *b);

    // Removing an account that is not there still saves and notifies.
    QSignalSpy spy2(&again, &AccountStore::changed);
    // Removal goes by the shared pointer, not by id or value: a new object equal to an entry
    // leaves both entries in place, yet still saves and emits changed.
    QCoro::waitFor(again.remove(std::make_shared<Account>(sample("aaa1"))));
    QCOMPARE(spy2.count(), 1);
    QCOMPARE(again.accounts().size(), 2);
    QCoro::waitFor(again.remove(again.accounts()[0]));
    QCOMPARE(again.accounts().size(), 1);
    QCOMPARE(int(Json::parse(fileOf(again.file()).toStdString()).size()), 1);
    QVERIFY(!QFile::exists(again.file() + ".bak"));
  }

  // Loading stops at the first bad element; the whole original is kept aside before the next
  // write, so the accounts after it can still be recovered.
  void partialLoadKeepsTheOriginal() {
    AccountStore &store = AccountStore::instance();
    // The middle element has a string port, so the load keeps only the first account even though
    // the third is valid.
    const QByteArray original =
        "[" + QByteArray::fromStdString(sample("first1").toJson().dump()) +
        R"(,{"id":"second2","incoming":{"port":"993"},"outgoing":{}},)" +
        QByteArray::fromStdString(sample("third3").toJson().dump()) + "]";
    put(store.file(), original);
    QCoro::waitFor(store.load());
    QCOMPARE(store.accounts().size(), 1);
    QCOMPARE(store.accounts()[0]->id, QString("first1"));
    QVERIFY(!QFile::exists(store.file() + ".bak"));  // loading writes nothing
    // The first save after a partial load copies the untouched original to the .bak file before
    // writing the one account loaded.
    QCoro::waitFor(store.save());
    QCOMPARE(fileOf(store.file() + ".bak"), original);
    QCOMPARE(int(Json::parse(fileOf(store.file()).toStdString()).size()), 1);
    // Only once: the next save does not copy again.
    QCoro::waitFor(store.save());
    QCOMPARE(QDir(velun::dataDir()).entryList({"accounts.json.bak*"}, QDir::Files).size(), 1);
  }

  void unreadableFiles_data() {
    // The rows cover a top-level object, cut-off JSON, a 0xFF byte that is not valid UTF-8, and a
    // bad first element; each loads nothing, and the first write afterwards backs up the bytes
    // exactly.
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("an object") << QByteArray(R"({"id":"x","incoming":{},"outgoing":{}})");
    QTest::newRow("not JSON") << QByteArray("[{\"id\":\"x\", incoming");
    QTest::newRow("not UTF-8") << QByteArray("[{\"id\":\"\xff\",\"incoming\":{},\"outgoing\":{}}]");
    QTest::newRow("first element bad") << QByteArray(R"([1,{"id":"x","incoming":{},"outgoing":{}}])");
  }
  void unreadableFiles() {
    QFETCH(QByteArray, content);
    AccountStore &store = AccountStore::instance();
    put(store.file(), content);
    QCoro::waitFor(store.load());
    QVERIFY(store.accounts().isEmpty());
    QCoro::waitFor(store.add(std::make_shared<Account>(sample("new1"))));
    QCOMPARE(fileOf(store.file() + ".bak"), content);
    QCOMPARE(store.accounts().size(), 1);
  }

  // A save that cannot write the file says so; what is on disk stays as it was.
  void failedSavesAreReported_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("list too large for the file") << "large";
    QTest::newRow("a folder in place of the file") << "dir";
    QTest::newRow("a pipe in place of the file") << "fifo";
  }
  void failedSavesAreReported() {
    QFETCH(QString, kind);
    AccountStore &store = AccountStore::instance();
    const QByteArray original = "[" + QByteArray::fromStdString(sample("first1").toJson().dump()) + "]";
    // Each row blocks the write another way: the large row adds a signature of kDataFileMaxBytes
    // characters to a list already on disk, while the folder and pipe rows put a non-regular file
    // at the store path, creating the data directory first so mkfifo has a parent.
    if (kind == QLatin1String("large")) put(store.file(), original);
    if (kind == QLatin1String("dir")) QVERIFY(QDir().mkpath(store.file()));
    if (kind == QLatin1String("fifo")) {
      QVERIFY(platform::os::makePrivateDirs(velun::dataDir()));
      QCOMPARE(::mkfifo(QFile::encodeName(store.file()).constData(), 0600), 0);
    }
    QCoro::waitFor(store.load());
    auto big = std::make_shared<Account>(sample("big2"));
    if (kind == QLatin1String("large")) big->signature = QString(platform::os::kDataFileMaxBytes, QLatin1Char('s'));
    QSignalSpy spy(&store, &AccountStore::changed);
    // add reports the failed save by returning false but still emits changed; a plain save retried
    // afterwards fails too, leaving the path as it was and creating no backup.
    QVERIFY(!QCoro::waitFor(store.add(big)));
    QCOMPARE(spy.count(), 1);  // listeners still see the list as it is in memory
    QVERIFY(!QCoro::waitFor(store.save()));
    if (kind == QLatin1String("large")) QCOMPARE(fileOf(store.file()), original);
    if (kind == QLatin1String("dir")) QVERIFY(QFileInfo(store.file()).isDir());
    if (kind == QLatin1String("fifo")) QVERIFY(QFileInfo(store.file()).exists() && !QFileInfo(store.file()).isFile());
    QVERIFY(!QFile::exists(store.file() + ".bak"));
  }

  // A merely encoded password is protected when loaded, and the file no longer holds it.
  void legacyPasswordsAreProtectedOnLoad() {
    AccountStore &store = AccountStore::instance();
    Account a = sample("old1");
    a.secret = "b64:" + QString::fromLatin1(QString::fromUtf8("mot de passé").toUtf8().toBase64());
    Account b = sample("old2");
    b.secret = "b64:***";  // unreadable: left as it is
    put(store.file(), "[" + QByteArray::fromStdString(a.toJson().dump()) + "," +
                          QByteArray::fromStdString(b.toJson().dump()) + "]");
    // Loading keeps both accounts and converts the readable b64 secret later, so QTRY_VERIFY polls
    // until it carries the dp prefix.
    QCoro::waitFor(store.load());
    QCOMPARE(store.accounts().size(), 2);
    // The start-up does not wait for the keyring: they are protected once it gives the key.
    QTRY_VERIFY(store.accounts()[0]->secret.startsWith("dp:"));
    // Waiting for pending writes to the store file makes sure the save that follows the conversion
    // has finished before the file is read.
    QCoro::waitFor(platform::os::waitForWrites(store.file()));
    QCOMPARE(store.accounts()[0]->password(), QString::fromUtf8("mot de passé"));
    QCOMPARE(store.accounts()[1]->secret, QString("b64:***"));
    // The file must hold the new protected secret and no longer the old encoded one.
    const QByteArray onDisk = fileOf(store.file());
    QVERIFY(!onDisk.contains(a.secret.toLatin1()));
    QVERIFY(onDisk.contains(store.accounts()[0]->secret.toLatin1()));
  }

  void avatarNames_data() {
    QTest::addColumn<QString>("picked");
    QTest::addColumn<QString>("extension");
    // Per the rows, the extension is taken after the last dot and lower-cased; it falls back to
    // jpg when missing, empty, too long, or holding a slash, a space or non-ASCII. webp and jpeg
    // pass at four letters, while the nine-letter abcdefghi does not.
    QTest::newRow("upper-case extension") << "Photo.PNG" << "png";
    QTest::newRow("no extension") << "photo" << "jpg";
    QTest::newRow("last dot wins") << "me.tar.JPEG" << "jpeg";
    QTest::newRow("path in the name") << "/home/u/Pictures/me.webp" << "webp";
    QTest::newRow("slash after the dot") << "evil.x/../../y" << "jpg";
    QTest::newRow("too long") << "a.abcdefghi" << "jpg";
    QTest::newRow("space in extension") << "a.p ng" << "jpg";
    QTest::newRow("non-ASCII extension") << QString::fromUtf8("a.jpé") << "jpg";
    QTest::newRow("trailing dot") << "a." << "jpg";
  }
  void avatarNames() {
    QFETCH(QString, picked);
    QFETCH(QString, extension);
    auto account = std::make_shared<Account>(sample("lx2k9ab3f"));
    const QByteArray bytes = pictureBytes("PNG");
    // The two clock readings bound the number in the stored name, which has the form id, dash,
    // milliseconds, dot, extension.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const QString path = QCoro::waitFor(AccountStore::instance().importAvatar(account, picked, bytes));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    const QFileInfo info(path);
    QCOMPARE(info.absolutePath(), QDir(AccountStore::instance().avatarsDir()).absolutePath());
    const auto m = QRegularExpression("^lx2k9ab3f-(\\d+)\\.([a-z0-9]+)$").match(info.fileName());
    QVERIFY2(m.hasMatch(), qPrintable(info.fileName()));
    QVERIFY(m.captured(1).toLongLong() >= before && m.captured(1).toLongLong() <= after);
    QCOMPARE(m.captured(2), extension);
    QCOMPARE(fileOf(path), bytes);
    QCOMPARE(modeOf(path), 0600);
    // importAvatar only stores the file and returns its path; the account's avatar field keeps
    // sample's value.
    QCOMPARE(account->avatar, sample().avatar);  // the caller sets it
  }

  // Only what decodes as a picture reaches the folder, whatever its name says.
  void avatarMustBeAPicture_data() {
    QTest::addColumn<QString>("picked");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("kept");
    // The content decides, not the name: JPEG bytes named .png are kept unchanged, while text, a
    // PNG cut to 40 bytes, and empty input are refused.
    const QByteArray png = pictureBytes("PNG");
    QTest::newRow("PNG") << "me.png" << png << true;
    QTest::newRow("JPEG named .png") << "me.png" << pictureBytes("JPEG") << true;
    QTest::newRow("text named .png") << "notes.png" << QByteArray("just some text\n") << false;
    QTest::newRow("PNG signature, then nothing") << "cut.png" << png.left(40) << false;
    QTest::newRow("empty") << "empty.jpg" << QByteArray() << false;
  }
  void avatarMustBeAPicture() {
    QFETCH(QString, picked);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, kept);
    // The folder is emptied first, so the emptiness check after a refusal reflects only this row.
    QDir(AccountStore::instance().avatarsDir()).removeRecursively();
    auto account = std::make_shared<Account>(sample("lx2k9ab3f"));
    if (!kept) {
      QVERIFY(QCoro::waitFor(failsWithRuntimeError(AccountStore::instance().importAvatar(account, picked, bytes))));
      QVERIFY(QDir(AccountStore::instance().avatarsDir()).isEmpty());
      return;
    }
    const QString path = QCoro::waitFor(AccountStore::instance().importAvatar(account, picked, bytes));
    QCOMPARE(fileOf(path), bytes);
  }

  void avatarRefusesUnsafeIds_data() {
    QTest::addColumn<QString>("id");
    // The rows include a path climbing out of the folder, a slash, capitals, an empty id and a
    // dot; each must be refused with a runtime error before anything lands in the avatars folder,
    // which may not even exist.
    QTest::newRow("parent folders") << "../../.config/autostart/x";
    QTest::newRow("slash") << "a/b";
    QTest::newRow("capitals") << "ABC";
    QTest::newRow("empty") << "";
    QTest::newRow("dot") << ".";
  }
  void avatarRefusesUnsafeIds() {
    QFETCH(QString, id);
    auto account = std::make_shared<Account>(sample(id));
    QVERIFY(QCoro::waitFor(failsWithRuntimeError(AccountStore::instance().importAvatar(account, "a.png", "x"))));
    QVERIFY(!QDir(AccountStore::instance().avatarsDir()).exists() ||
            QDir(AccountStore::instance().avatarsDir()).isEmpty());
  }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, with no widgets, which the store's
// signals and coroutines need for their event loop.
QTEST_GUILESS_MAIN(TestAccount)
#include "test_account.moc"
