// The phone-sync exchange end to end. The test plays the phone: it reads the QR text, seals its
// request with the key (its own AES-256-GCM code, not the server's), posts it to 127.0.0.1 over
// a raw socket and opens the sealed answer.
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>
#include <QtTest>
#include <QCoro/QCoroAbstractSocket>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/mail/secret.h"
#include "app/sync/qr_sync.h"
#include "platform/os/files.h"
#include "tests/integration/sync/fake_phone.h"
#include "tests/support/test_support.h"
#include "tests/unit/hub_fake/fake_mail.h"

using namespace velun;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using namespace fakephone;

namespace {

// A client that waits for "100 Continue" before it sends the body.
QCoro::Task<QByteArray> postAfterContinue(quint16 port, QByteArray body) {
  QTcpSocket socket;
  const bool connected = co_await qCoro(socket).connectToHost(QStringLiteral("127.0.0.1"), port, QIODevice::ReadWrite,
                                                              QAbstractSocket::AnyIPProtocol, 5s);
  if (!connected) co_return QByteArray();
  // Only the head goes out at first. The body follows once the interim answer has arrived, so the
  // server must send that answer unprompted.
  socket.write("POST /sync HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " +
               QByteArray::number(body.size()) + "\r\n\r\n");
  // Waits up to 5 s for the first data. The interim answer must be the very first bytes read;
  // otherwise the returned text starts with "no 100 Continue: " and carries what came, for the
  // test's message.
  const auto interim = co_await qCoro(&socket, &QIODevice::readyRead, 5s);
  QByteArray all = socket.readAll();
  if (!interim || !all.startsWith("HTTP/1.1 100 Continue\r\n\r\n")) co_return "no 100 Continue: " + all;
  socket.write(body);
  const bool closed = co_await qCoro(socket).waitForDisconnected(10s);
  Q_UNUSED(closed);
  // The interim answer stays in front of the final one, so the caller finds the final status line
  // right after the interim's blank line.
  co_return all + socket.readAll();
}

// Sends the request in pieces, each flushed before the next, then reads the answer.
QCoro::Task<Reply> exchangeInPieces(quint16 port, QList<QByteArray> pieces) {
  QTcpSocket socket;
  const bool connected = co_await qCoro(socket).connectToHost(QStringLiteral("127.0.0.1"), port, QIODevice::ReadWrite,
                                                              QAbstractSocket::AnyIPProtocol, 5s);
  Reply reply;
  if (!connected) co_return reply;
  // Turns off Nagle's delay so that each small piece leaves as its own segment instead of being
  // merged with the next one.
  socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
  for (const QByteArray &piece : pieces) {
    socket.write(piece);
    // Each piece is handed to the network before the next is written, so the server sees the
    // request arrive in several reads.
    const auto written = co_await qCoro(socket).waitForBytesWritten(5s);
    Q_UNUSED(written);
  }
  if (socket.state() == QAbstractSocket::ConnectedState) {
    const bool closed = co_await qCoro(socket).waitForDisconnected(10s);
    Q_UNUSED(closed);
  }
  const QByteArray all = socket.readAll();
  // Unlike exchange, this skips no interim answer: bytes 9 to 11 of the first line are taken as
  // the status.
  reply.status = all.mid(9, 3).toInt();
  reply.body = all.mid(all.indexOf("\r\n\r\n") + 4);
  co_return reply;
}

QCoro::Task<std::pair<Reply, Reply>> twoAtOnce(quint16 port, QByteArray a, QByteArray b) {
  // Calling a QCoro task runs it up to its first suspension, so both connections are opened and
  // written before either reply is awaited, and the two requests reach the server side by side.
  QCoro::Task<Reply> first = exchange(port, a);
  QCoro::Task<Reply> second = exchange(port, b);
  Reply ra = co_await first;
  Reply rb = co_await second;
  co_return std::make_pair(ra, rb);
}

// Builds an account in the shape the phone sends, full enough to be taken. Its id "phone-id" holds
// a hyphen, which the merge test uses to show that a new account gets an id made on the desktop.
json phoneAccount(const char *email, const char *password) {
  json a;
  a["id"] = "phone-id";
  a["email"] = email;
  a["name"] = "From the phone";
  a["label"] = "";
  a["protocol"] = "imap";
  a["incoming"] = server("imap.phone.example", 993, "ssl");
  a["outgoing"] = server("smtp.phone.example", 465, "ssl");
  a["login"] = email;
  a["color"] = 4278190335u;
  a["password"] = password;
  return a;
}

// A small picture in one of the formats Qt writes.
QByteArray pictureBytes(const char *format) {
  // A 3 x 2 blue image is saved into memory, and the bytes stay empty if Qt cannot write the
  // format.
  QImage image(3, 2, QImage::Format_RGB32);
  image.fill(Qt::blue);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

json requestWith(json accounts) {
  json r;
  // ordered_json keeps insertion order, so the dump puts "v" before "accounts".
  r["v"] = 1;
  r["accounts"] = std::move(accounts);
  return r;
}

QStringList storeSnapshot() {
  QStringList out;
  for (const AccountPtr &a : AccountStore::instance().accounts())
    out << QString::fromStdString(a->toJson().dump()) + QStringLiteral(" pw=") + a->password();
  return out;
}

// Every message logged during the test, to prove the key is never among them.
QStringList g_log;
// This is the handler that was in place before capture; each message is passed on to it so that
// the test output still shows.
QtMessageHandler g_previous = nullptr;
void capture(QtMsgType type, const QMessageLogContext &context, const QString &message) {
  g_log << message;
  if (g_previous) g_previous(type, context, message);
}

}  // namespace

// Each test function runs against a fresh store holding Ana and Bo and a fresh sync session
// started in init. cleanup stops the session and checks the log for any trace of a key.
class TestSync : public QObject {
  Q_OBJECT

  std::unique_ptr<SyncServer> server_;
  // Holds the 32-byte session key decoded from the QR text, used to seal requests and open
  // answers.
  QByteArray key_;
  // Holds the key text and full URL of every session started in the whole run. The list is never
  // cleared, so cleanup checks each log line against the keys of all earlier sessions too.
  QStringList keyTexts_;
  // Counts how often the server reported a finished exchange; init resets it, and no test expects
  // more than 1.
  int done_ = 0;
  SyncOutcome outcome_;
  AccountPtr ana_, bo_;

  void startServer() {
    // waitFor runs the event loop until the coroutine ends, so the server is listening once this
    // returns.
    server_ = QCoro::waitFor(SyncServer::start());
    QVERIFY(server_);
    key_ = keyOf(server_->url());
    QCOMPARE(key_.size(), 32);
    // Both the bare key text and the whole URL are recorded, since either one in the log would
    // show the key.
    keyTexts_ << QUrlQuery(QUrl(server_->url()).query()).queryItemValue(QStringLiteral("k")) << server_->url();
    server_->onDone = [this](const SyncOutcome &o) {
      ++done_;
      outcome_ = o;
    };
  }

  // Blocking wrapper over exchange, with its default 10 s wait.
  Reply send(const QByteArray &request) { return QCoro::waitFor(exchange(server_->port(), request)); }

 private Q_SLOTS:
  void initTestCase() {
    // protectSecret takes the key in memory: read it from the keyring first.
    QVERIFY(!QCoro::waitFor(velun::prepareProtection()));
    // The store is written to the data folder: only the runner's private one will do.
    if (qEnvironmentVariableIsEmpty("VELUN_TEST_TMP")) QSKIP("needs the private folders of run-isolated.sh");
    // Installed only after the skip check has passed, and it stays for all test functions.
    g_previous = qInstallMessageHandler(capture);
  }

  void init() {
    g_log.clear();
    // Empty limits bring back the defaults that earlier tests changed.
    SyncServer::setLimitsForTesting({});
    AccountStore::resetForTesting();
    AccountStore &store = AccountStore::instance();
    // Ana has a picture whose file holds the text "JPEG-BYTES", not an image, and the answer hands
    // those bytes out as they are.
    ana_ = std::make_shared<Account>();
    ana_->id = QStringLiteral("aaa1");
    ana_->email = QStringLiteral("ana@home.example");
    ana_->name = QStringLiteral("Ana");
    ana_->incoming = {QStringLiteral("imap.home.example"), 993, QStringLiteral("ssl")};
    ana_->outgoing = {QStringLiteral("smtp.home.example"), 465, QStringLiteral("ssl")};
    ana_->login = QStringLiteral("ana");
    ana_->secret = protectSecret(QStringLiteral("ana-pass"));
    const QString picture = store.avatarsDir() + QStringLiteral("/aaa1-1.jpg");
    QVERIFY(QCoro::waitFor(platform::os::writeFileWhole(picture, "JPEG-BYTES")));
    ana_->avatar = picture;
    // Bo is a POP account with no picture, so the answer carries no picture fields for him.
    bo_ = std::make_shared<Account>();
    bo_->id = QStringLiteral("bbb2");
    bo_->email = QStringLiteral("bo@work.example");
    bo_->protocol = QStringLiteral("pop");
    bo_->incoming = {QStringLiteral("pop.work.example"), 995, QStringLiteral("ssl")};
    bo_->outgoing = {QStringLiteral("smtp.work.example"), 587, QStringLiteral("starttls")};
    bo_->login = QStringLiteral("bo");
    bo_->secret = protectSecret(QStringLiteral("bo-pass"));
    // They are added in this order because the tests rely on Ana at index 0 and Bo at 1.
    QCoro::waitFor(store.add(ana_));
    QCoro::waitFor(store.add(bo_));
    // These are reset before startServer so that a count from the previous test cannot carry over.
    done_ = 0;
    outcome_ = {};
    startServer();
  }

  void cleanup() {
    // The server is stopped before the log is scanned, so no message from this session can arrive
    // after the check.
    if (server_) QCoro::waitFor(server_->stop());
    server_.reset();
    for (const QString &line : std::as_const(g_log))
      for (const QString &secret : std::as_const(keyTexts_))
        QVERIFY2(!line.contains(secret), qPrintable(QStringLiteral("logged: ") + line));
    // The QR text's scheme must not appear in any message, whatever session it belonged to.
    QVERIFY(!g_log.join(QLatin1Char('\n')).contains(QLatin1String("velunmail://")));
    // Waits for pending writes of the store file, so that the next init does not reset the store
    // while this test's save is still under way.
    QCoro::waitFor(platform::os::waitForWrites(AccountStore::instance().file()));
  }

  void qrText() {
    // The host list may be empty, and each item must be an IPv4 address. k must be 43 URL-safe
    // characters, the unpadded Base64 of 32 bytes.
    static const QRegularExpression shape(
        QStringLiteral("^velunmail://sync\\?v=1&h=([0-9.,]*)&p=([0-9]+)&k=([A-Za-z0-9_-]{43})$"));
    const auto m = shape.match(server_->url());
    QVERIFY2(m.hasMatch(), qPrintable(server_->url()));
    QCOMPARE(m.captured(2).toInt(), int(server_->port()));
    const QStringList hosts = m.captured(1).split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &h : hosts) {
      QHostAddress ip;
      // The QR text may list only addresses other hosts can reach, so loopback and 169.254
      // link-local addresses fail.
      QVERIFY2(ip.setAddress(h) && ip.protocol() == QAbstractSocket::IPv4Protocol, qPrintable(h));
      QVERIFY(!ip.isLoopback());
      QVERIFY(!h.startsWith(QLatin1String("169.254")));
    }
    QVERIFY(!server_->expired());
    // Each session has its own key.
    auto other = QCoro::waitFor(SyncServer::start());
    QVERIFY(keyOf(other->url()) != key_);
    // Both sessions listen at once, so they must not share a port.
    QVERIFY(other->port() != server_->port());
  }

  void exchangeMergesAndAnswers() {
    // Ana's email comes in other case, so the merge must match it to Ana. Its id, secret, avatar
    // path and extension are forged and must not be taken over.
    json first = phoneAccount("ANA@home.example", "ana-new");
    first["id"] = "../../hacker";
    first["secret"] = "dp:forged";
    first["avatar"] = "/etc/passwd";
    first["avatarExt"] = "/../../evil.sh";
    const QByteArray png = pictureBytes("PNG"), jpeg = pictureBytes("JPEG");
    first["avatarData"] = png.toBase64().toStdString();
    // Cy is new. Its outgoing server on port 25 with security "none" makes it the only account in
    // plainTextIds, and its ".JPG" extension is kept as sent.
    json second = phoneAccount("cy@phone.example", "cy-pass");
    second["outgoing"] = server("smtp.phone.example", 25, "none");
    second["avatarExt"] = ".JPG";
    second["avatarData"] = jpeg.toBase64().toStdString();
    // An entry with no email is counted in received but not added.
    json third;
    third["name"] = "no address";
    const json request = requestWith(json::array({first, second, third}));
    const QByteArray body = phoneSeal(key_, request);

    QSignalSpy saved(&AccountStore::instance(), &AccountStore::changed);
    const Reply reply = send(post(body));
    QCOMPARE(reply.status, 200);
    // The head is lower-cased before the check because HTTP header names are not case-sensitive.
    QVERIFY2(reply.head.toLower().contains("\r\ncontent-type: text/plain; charset=utf-8"), reply.head.constData());

    // The answer: the desktop's accounts as they were, with clear passwords and pictures.
    const std::optional<json> answer = phoneOpen(key_, reply.body);
    QVERIFY(answer);
    QCOMPARE(QString::fromStdString(answer->dump()).left(6), QStringLiteral("{\"v\":1"));
    const json &sent = (*answer)["accounts"];
    QCOMPARE(sent.size(), size_t(2));
    QStringList keys;
    for (auto it = sent[0].begin(); it != sent[0].end(); ++it) keys << QString::fromStdString(it.key());
    // Checks the exact fields, and their order, for an account that has a picture.
    QCOMPARE(keys, (QStringList{"id", "email", "name", "label", "protocol", "incoming", "outgoing", "login", "color",
                                "signature", "signatureDelta", "signatureHtml", "signatureOnReply", "password",
                                "avatarExt", "avatarData"}));
    QCOMPARE(sent[0]["email"], "ana@home.example");
    QCOMPARE(sent[0]["incoming"]["host"], "imap.home.example");
    // The answer shows the store as it was before the merge: Ana keeps her old password and
    // picture bytes, and the extension comes from the old file name.
    QCOMPARE(sent[0]["password"], "ana-pass");
    QCOMPARE(sent[0]["avatarExt"], ".jpg");
    QCOMPARE(sent[0]["avatarData"], QByteArray("JPEG-BYTES").toBase64().toStdString());
    QCOMPARE(sent[1]["password"], "bo-pass");
    // An account without a picture gets no picture fields, and no account carries its protected
    // secret or a local path.
    QVERIFY(!sent[1].contains("avatarExt") && !sent[1].contains("secret") && !sent[1].contains("avatar"));

    // The merge: Ana updated in place, Cy appended, Bo untouched; saved once.
    const QList<AccountPtr> &now = AccountStore::instance().accounts();
    QCOMPARE(now.size(), 3);
    // Ana is the same object, updated in place, so other holders of the pointer see the change.
    QVERIFY(now[0] == ana_);
    QCOMPARE(ana_->id, QStringLiteral("aaa1"));
    QCOMPARE(ana_->email, QStringLiteral("ANA@home.example"));
    QCOMPARE(ana_->incoming.host, QStringLiteral("imap.phone.example"));
    QCOMPARE(ana_->password(), QStringLiteral("ana-new"));
    // The phone's password was protected on the desktop, and the sent "dp:forged" is ignored even
    // though it has the same prefix.
    QVERIFY(ana_->secret.startsWith(QLatin1String("dp:")) && ana_->secret != QLatin1String("dp:forged"));
    const QString avatars = AccountStore::instance().avatarsDir();
    QVERIFY(ana_->avatar);
    // The new picture is named after Ana's id, a number and ".png", taken from the PNG data rather
    // than the sent "/../../evil.sh", and it lies in the avatars folder itself.
    QVERIFY2(QRegularExpression(QStringLiteral("^aaa1-[0-9]+\\.png$")).match(QFileInfo(*ana_->avatar).fileName()).hasMatch(),
             qPrintable(*ana_->avatar));
    QCOMPARE(QFileInfo(*ana_->avatar).absolutePath(), QFileInfo(avatars).absoluteFilePath());
    QCOMPARE(testsupport::readFile(*ana_->avatar), png);
    QVERIFY(QFile::exists(avatars + QStringLiteral("/aaa1-1.jpg")));  // the old picture stays
    QVERIFY(now[1] == bo_);
    QCOMPARE(bo_->password(), QStringLiteral("bo-pass"));
    const AccountPtr cy = now[2];
    QCOMPARE(cy->email, QStringLiteral("cy@phone.example"));
    // The sent id "phone-id" has a hyphen, so a match here shows that the desktop made its own id.
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-z]+$")).match(cy->id).hasMatch(), qPrintable(cy->id));
    QCOMPARE(cy->password(), QStringLiteral("cy-pass"));
    QVERIFY(cy->avatar && cy->avatar->endsWith(QLatin1String(".JPG")));
    QCOMPARE(testsupport::readFile(*cy->avatar), jpeg);
    // The whole merge emits changed once.
    QCOMPARE(saved.count(), 1);

    QCOMPARE(done_, 1);
    // received counts all three entries, including the one without an email.
    QCOMPARE(outcome_.received, 3);
    QCOMPARE(outcome_.added, 1);
    QCOMPARE(outcome_.changedIds, QStringList{QStringLiteral("aaa1")});
    QCOMPARE(outcome_.addedIds, QStringList{cy->id});
    QCOMPARE(outcome_.plainTextIds, QStringList{cy->id});
    // A successful exchange uses up the session.
    QVERIFY(server_->expired());

    // On disk too.
    QCoro::waitFor(platform::os::waitForWrites(AccountStore::instance().file()));
    const json file = json::parse(testsupport::readFile(AccountStore::instance().file()).toStdString());
    QCOMPARE(file.size(), size_t(3));
    QCOMPARE(file[2]["email"], "cy@phone.example");

    // A replay of the same request: refused, nothing changes, nothing handed out.
    const QStringList before = storeSnapshot();
    // The seal is still valid, but the session was spent by the first exchange.
    const Reply replay = send(post(body));
    QCOMPARE(replay.status, 403);
    QVERIFY(replay.body.isEmpty());
    QCOMPARE(storeSnapshot(), before);
    QCOMPARE(done_, 1);
  }

  void aChangedAccountConnectsAgain() {
    // The hub's clients talk to a fake server; Ana is connected with her old settings.
    MailHub::resetForTesting();
    MailHub &hub = MailHub::instance();
    auto mailServer = std::make_shared<hubfake::FakeMailServer>();
    QStringList hostsConnected;
    // Every client the hub makes is a fake one, and the incoming host of each is recorded to show
    // which settings it used.
    hub.setClientFactory([mailServer, &hostsConnected](QString, platform::mail::MailAccount account,
                                                       platform::mail::ClientOptions options) {
      hostsConnected << account.incoming.host;
      auto *c = new hubfake::FakeMailClient(mailServer, std::move(account), std::move(options));
      // The client is deleted with deleteLater, so it is freed by the event loop rather than at
      // the moment its last pointer goes.
      return ClientPtr(c, [](platform::mail::MailClient *p) { p->deleteLater(); });
    });
    const ClientPtr before = QCoro::waitFor(hub.connect(ana_));
    QVERIFY(before && before->isConnected());

    // The phone sends Ana with its own server and a new password.
    const Reply reply = send(post(phoneSeal(key_, requestWith(json::array({phoneAccount("ana@home.example", "new")})))));
    QCOMPARE(reply.status, 200);
    QCOMPARE(outcome_.changedIds, QStringList{QStringLiteral("aaa1")});
    // The old session is closed and a new one is made with the phone's server.
    QTRY_VERIFY(hub.clientOf(ana_) && hub.clientOf(ana_) != before);
    QVERIFY(!before->isConnected());
    // There are exactly two clients, in order: the old one with Ana's first host and the new one
    // with the phone's host.
    QCOMPARE(hostsConnected, (QStringList{QStringLiteral("imap.home.example"), QStringLiteral("imap.phone.example")}));
    QCOMPARE(hub.clientOf(bo_), ClientPtr());  // an account that was not connected stays so
    // The hub is reset so that its fake factory does not reach later tests.
    MailHub::resetForTesting();
  }

  void unchangedAccountIsNotReported() {
    // Everything Bo connects with stays as stored, and only the name differs.
    json same = phoneAccount("bo@work.example", "bo-pass");
    same["protocol"] = "pop";
    same["incoming"] = server("pop.work.example", 995, "ssl");
    same["outgoing"] = server("smtp.work.example", 587, "starttls");
    same["login"] = "bo";
    same["name"] = "Bo renamed";
    const Reply reply = send(post(phoneSeal(key_, requestWith(json::array({same})))));
    QCOMPARE(reply.status, 200);
    QCOMPARE(bo_->name, QStringLiteral("Bo renamed"));
    // A name change alone is applied but not reported as a change.
    QCOMPARE(outcome_.changedIds, QStringList{});
    QCOMPARE(outcome_.added, 0);
    QVERIFY(!bo_->avatar);
  }

  // A picture that does not decode is dropped: the account is taken all the same, a new one
  // without picture, a known one with the picture it had; nothing reaches the avatars folder.
  void undecodablePictureIsDropped_data() {
    QTest::addColumn<QString>("email");
    QTest::addColumn<QByteArray>("bytes");
    // The rows send text, a PNG cut after 40 bytes, and text for a known account, all under the
    // extension ".png".
    QTest::newRow("new account, text") << "cy@phone.example" << QByteArray("<?php system($_GET['c']); ?>\n");
    QTest::newRow("new account, PNG signature then nothing") << "cy@phone.example" << pictureBytes("PNG").left(40);
    QTest::newRow("known account, text") << "ana@home.example" << QByteArray("just some text\n");
  }
  void undecodablePictureIsDropped() {
    QFETCH(QString, email);
    QFETCH(QByteArray, bytes);
    const QString avatars = AccountStore::instance().avatarsDir();
    // The folder is listed first, so that any file the exchange writes shows up in the comparison.
    const QStringList filesBefore = QDir(avatars).entryList(QDir::Files);
    const std::optional<QString> anaPicture = ana_->avatar;
    json account = phoneAccount(email.toUtf8().constData(), "from-the-phone");
    account["avatarExt"] = ".png";
    account["avatarData"] = bytes.toBase64().toStdString();
    const Reply reply = send(post(phoneSeal(key_, requestWith(json::array({account})))));
    QCOMPARE(reply.status, 200);
    QCOMPARE(done_, 1);
    AccountPtr taken;
    for (const AccountPtr &a : AccountStore::instance().accounts())
      if (a->email == email) taken = a;
    QVERIFY(taken);
    QCOMPARE(taken->password(), QStringLiteral("from-the-phone"));
    // Ana keeps the picture she had, and a new account gets none.
    QCOMPARE(taken->avatar, taken == ana_ ? anaPicture : std::nullopt);
    QCOMPARE(QDir(avatars).entryList(QDir::Files), filesBefore);
  }

  void noAccountsKey() {
    json request;
    request["v"] = 1;
    // A request without "accounts" is still a valid exchange: nothing is received, and both
    // desktop accounts are handed out.
    const Reply reply = send(post(phoneSeal(key_, request)));
    QCOMPARE(reply.status, 200);
    QCOMPARE(outcome_.received, 0);
    QCOMPARE((*phoneOpen(key_, reply.body))["accounts"].size(), size_t(2));
  }

  // Rows up to "not HTTP" fail before a seal is opened, so the session stays usable. The last
  // three open correctly but carry contents that cannot be merged, which spends the session while
  // still merging nothing.
  void refused_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("spent");  // the session can no longer be used afterwards
    QTest::addColumn<QString>("kind");  // the request is built in refused(), from the key
    auto row = [](const char *name, const char *kind, int status, bool spent) {
      QTest::newRow(name) << status << spent << QString::fromLatin1(kind);
    };
    row("wrong key", "wrong-key", 403, false);
    row("altered text", "altered", 403, false);
    row("not Base64", "not-base64", 403, false);
    row("Base64 without padding", "unpadded", 403, false);
    row("shorter than nonce and tag", "short", 403, false);
    row("sealed text that is not JSON", "not-json", 403, false);
    row("sealed text that is not UTF-8", "not-utf8", 403, false);
    row("sealed JSON that is not an object", "array", 403, false);
    row("body over the limit", "huge", 403, false);
    row("no length", "no-length", 403, false);
    row("chunked body", "chunked", 403, false);
    row("wrong path", "wrong-path", 404, false);
    row("wrong method", "get", 404, false);
    row("headers over the limit", "huge-head", 400, false);
    row("not HTTP", "garbage", 400, false);
    row("accounts that are not a list", "accounts-not-list", 403, true);
    row("an unreadable account merges nothing", "bad-account", 403, true);
    row("a picture that is not Base64 merges nothing", "bad-picture", 403, true);
  }
  void refused() {
    QFETCH(int, status);
    QFETCH(bool, spent);
    QFETCH(QString, kind);
    // A valid request is built first. It is sent after each refused one to check whether the
    // session was spent.
    const QByteArray good = phoneSeal(key_, requestWith(json::array({phoneAccount("new@phone.example", "x")})));
    QByteArray request;
    if (kind == QLatin1String("wrong-key")) {
      // Thirty-two bytes that are not the session key, so the tag check fails.
      QByteArray other(32, 'k');
      request = post(phoneSeal(other, requestWith(json::array({phoneAccount("new@phone.example", "x")}))));
    } else if (kind == QLatin1String("altered")) {
      QByteArray raw = QByteArray::fromBase64(good);
      // Byte 20 lies past the 12-byte nonce, inside the ciphertext, so one flipped bit makes the
      // tag check fail.
      raw[20] = char(raw[20] ^ 1);
      request = post(raw.toBase64());
    } else if (kind == QLatin1String("not-base64")) {
      request = post("this is not base64!");
    } else if (kind == QLatin1String("unpadded")) {
      QByteArray text = phoneSealBytes(key_, "{\"v\":1}");  // 7 bytes: 47 bytes sealed, padded
      // The sealed bytes number 12 + 7 + 16 = 35, not a multiple of 3, so the Base64 text ends in
      // one '='. The check makes sure there is padding to strip.
      QVERIFY(text.endsWith('='));
      while (text.endsWith('=')) text.chop(1);
      request = post(text);
    } else if (kind == QLatin1String("short")) {
      // Twenty-seven bytes in valid Base64, one short of the 28 that the nonce and tag need.
      request = post(QByteArray(27, 'a').toBase64());
    } else if (kind == QLatin1String("not-json")) {
      request = post(phoneSealBytes(key_, "{\"v\":1,"));
    } else if (kind == QLatin1String("not-utf8")) {
      // The bytes 0xFF and 0xFE cannot occur in UTF-8.
      request = post(phoneSealBytes(key_, "{\"v\":\"\xff\xfe\"}"));
    } else if (kind == QLatin1String("array")) {
      request = post(phoneSealBytes(key_, "[{\"accounts\":[]}]"));
    } else if (kind == QLatin1String("huge")) {
      // The header declares 64 MiB, yet only the small body follows, so the refusal must come from
      // the header alone.
      request = "POST /sync HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n" + good;
    } else if (kind == QLatin1String("no-length")) {
      // With no Content-Length at all, the body cannot be delimited.
      request = "POST /sync HTTP/1.1\r\nHost: x\r\n\r\n" + good;
    } else if (kind == QLatin1String("chunked")) {
      // Builds a chunked body: the length in hex, the data, then the zero chunk.
      request = "POST /sync HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                QByteArray::number(good.size(), 16) + "\r\n" + good + "\r\n0\r\n\r\n";
    } else if (kind == QLatin1String("wrong-path")) {
      request = post(good, "/sync/other");
    } else if (kind == QLatin1String("get")) {
      request = post(good, "/sync", "GET");
    } else if (kind == QLatin1String("huge-head")) {
      // A single header line of 20000 bytes.
      request = "POST /sync HTTP/1.1\r\nX-Filler: " + QByteArray(20000, 'x') + "\r\nContent-Length: 4\r\n\r\nabcd";
    } else if (kind == QLatin1String("garbage")) {
      request = "\x16\x03\x01 hello\r\n\r\n";
    } else if (kind == QLatin1String("accounts-not-list")) {
      json r;
      // Not a list, and with no "v" either.
      r["accounts"] = "everything";
      request = post(phoneSeal(key_, r));
    } else if (kind == QLatin1String("bad-account")) {
      json broken = phoneAccount("broken@phone.example", "x");
      broken["incoming"] = "not an object";
      // A valid account comes before the broken one, and the merge must take neither.
      request = post(phoneSeal(key_, requestWith(json::array({phoneAccount("first@phone.example", "x"), broken}))));
    } else if (kind == QLatin1String("bad-picture")) {
      json pictured = phoneAccount("ana@home.example", "changed");
      // '*' is not in the Base64 alphabet.
      pictured["avatarData"] = "not*base64";
      request = post(phoneSeal(key_, requestWith(json::array({phoneAccount("first@phone.example", "x"), pictured}))));
    }
    QVERIFY(!request.isEmpty());

    const QStringList before = storeSnapshot();
    const QStringList avatarsBefore = QDir(AccountStore::instance().avatarsDir()).entryList(QDir::Files);
    QSignalSpy saved(&AccountStore::instance(), &AccountStore::changed);
    const Reply reply = send(request);
    QCOMPARE(reply.status, status);
    QVERIFY(reply.body.isEmpty());  // no account handed out
    QCOMPARE(storeSnapshot(), before);
    QCOMPARE(saved.count(), 0);
    QCOMPARE(done_, 0);
    QCOMPARE(QDir(AccountStore::instance().avatarsDir()).entryList(QDir::Files), avatarsBefore);
    // Ana's password must stay as well, which matters for the row that sends her with a new one.
    QCOMPARE(ana_->password(), QStringLiteral("ana-pass"));

    // Garbage from anyone on the network does not use up the code; an opened request does.
    QCOMPARE(server_->expired(), spent);
    // A spent session refuses the good request with 403, and an unspent one takes it.
    const Reply after = send(post(good));
    QCOMPARE(after.status, spent ? 403 : 200);
    QCOMPARE(done_, spent ? 0 : 1);
  }

  void requestInPieces() {
    const QByteArray request = post(phoneSeal(key_, requestWith(json::array({phoneAccount("new@phone.example", "x")}))));
    // head is where the blank line begins, so head + 2 falls between its two CRLFs. The pieces are
    // the head with its first CRLF, then the second CRLF with 3 body bytes, then 10 body bytes,
    // then the rest.
    const qsizetype head = request.indexOf("\r\n\r\n");
    // Split inside the blank line that ends the head, and inside the body.
    const QList<QByteArray> pieces = {request.left(head + 2), request.mid(head + 2, 5), request.mid(head + 7, 10),
                                      request.mid(head + 17)};
    const Reply reply = QCoro::waitFor(exchangeInPieces(server_->port(), pieces));
    QCOMPARE(reply.status, 200);
    QVERIFY(phoneOpen(key_, reply.body));
    // The store now holds Ana, Bo and the new account.
    QCOMPARE(AccountStore::instance().accounts().size(), 3);
  }

  void expectContinue() {
    // An empty account list is enough, since only the handling of Expect is under test.
    const QByteArray all = QCoro::waitFor(postAfterContinue(server_->port(), phoneSeal(key_, requestWith(json::array()))));
    // The final status must follow the interim answer's blank line.
    QVERIFY2(all.contains("\r\n\r\nHTTP/1.1 200 OK\r\n"), all.constData());
    QCOMPARE(done_, 1);
  }

  void expiredSession() {
    // Setting the validity after the start expires the running session at once, so the limit is
    // applied when checked, not when the session began.
    SyncServer::setLimitsForTesting({.validity = 0ms});
    QVERIFY(server_->expired());
    const Reply reply = send(post(phoneSeal(key_, requestWith(json::array({phoneAccount("new@phone.example", "x")})))));
    QCOMPARE(reply.status, 403);
    QVERIFY(reply.body.isEmpty());
    QCOMPARE(AccountStore::instance().accounts().size(), 2);
    QCOMPARE(done_, 0);
  }

  void twoRequestsAtOnce() {
    json withPicture = phoneAccount("first@phone.example", "one");
    // 200000 bytes of picture data make the first request much longer, so either request may
    // finish arriving first. Those bytes do not decode as an image, so the picture is dropped but
    // the account is still taken.
    withPicture["avatarData"] = QByteArray(200000, 'p').toBase64().toStdString();
    const QByteArray a = post(phoneSeal(key_, requestWith(json::array({withPicture}))));
    const QByteArray b = post(phoneSeal(key_, requestWith(json::array({phoneAccount("second@phone.example", "two")}))));
    const auto [ra, rb] = QCoro::waitFor(twoAtOnce(server_->port(), a, b));
    // Whichever is opened first wins; the other gets nothing.
    QCOMPARE(QSet<int>({ra.status, rb.status}), QSet<int>({200, 403}));
    const Reply &refused = ra.status == 403 ? ra : rb;
    QVERIFY(refused.body.isEmpty());
    QCOMPARE(AccountStore::instance().accounts().size(), 3);
    // The winner's account is the one appended last.
    QCOMPARE(AccountStore::instance().accounts().last()->email,
             ra.status == 200 ? QStringLiteral("first@phone.example") : QStringLiteral("second@phone.example"));
    QCOMPARE(done_, 1);
  }

  void slowClientIsCut() {
    SyncServer::setLimitsForTesting({.readTimeout = 200ms});
    // The server is restarted so that the new session runs under the short read time-out.
    QCoro::waitFor(server_->stop());
    startServer();
    // Headers that never end: answered with a time-out and closed.
    const Reply reply = send("POST /sync HTTP/1.1\r\nContent-Length: 10\r\n");
    // The head never ends, so only the time-out can answer, with 408.
    QCOMPARE(reply.status, 408);
    // A time-out does not spend the session.
    QVERIFY(!server_->expired());
  }

  // Peers that open connections and send nothing cannot lock the phone out: a newer connection
  // takes the place of the oldest one that is still sending its request.
  void idleConnectionsGiveWay() {
    // Long time-outs keep the idle connections from being cut by time, so only the limit of 2 can
    // free a place.
    SyncServer::setLimitsForTesting({.headTimeout = 60s, .readTimeout = 60s, .maxConnections = 2});
    QTcpSocket idle1, idle2;
    for (QTcpSocket *s : {&idle1, &idle2}) {
      s->connectToHost(QHostAddress::LocalHost, server_->port());
      QVERIFY(s->waitForConnected(5000));
      // Waits until the server has taken each connection before opening the next, so idle1 is
      // known to be the oldest.
      QTRY_COMPARE(server_->findChildren<QTcpSocket *>().size(), s == &idle1 ? 1 : 2);
    }
    QCOMPARE(send(post(phoneSeal(key_, requestWith(json::array())))).status, 200);
    QCOMPARE(done_, 1);
    // The phone's connection took idle1's place, and idle2 is left alone.
    QTRY_COMPARE_WITH_TIMEOUT(idle1.state(), QAbstractSocket::UnconnectedState, 5000);
    QCOMPARE(idle2.state(), QAbstractSocket::ConnectedState);
  }

  // A connection must send its head within a few seconds, however long a whole request may take.
  void lateHeadIsCut() {
    // Only the head time-out is short. The 60 s read time-out cannot fire within send's 10 s wait,
    // so a 408 here comes from the head time-out.
    SyncServer::setLimitsForTesting({.headTimeout = 300ms, .readTimeout = 60s});
    QCoro::waitFor(server_->stop());
    startServer();
    const Reply reply = send("POST /sync HTTP/1.1\r\nContent-Length: 10\r\n");
    QCOMPARE(reply.status, 408);
    QVERIFY(!server_->expired());
  }

  void connectionsBeingHandledKeepTheirPlace() {
    // The limit allows one connection at most.
    SyncServer::setLimitsForTesting({.maxConnections = 1});
    // The exchange waits in the store's save; meanwhile a newcomer does not cut it.
    QTcpSocket extra;
    QObject context;
    bool refused = false;
    // The slot runs while the exchange is inside the store's save. The context object ends the
    // connection when the function returns.
    connect(&AccountStore::instance(), &AccountStore::changed, &context, [&] {
      extra.connectToHost(QHostAddress::LocalHost, server_->port());
      // QTRY spins the event loop here, so the server can close the newcomer while the exchange
      // waits in the save.
      QTRY_COMPARE_WITH_TIMEOUT(extra.state(), QAbstractSocket::UnconnectedState, 5000);
      refused = true;
    });
    const Reply reply = send(post(phoneSeal(key_, requestWith(json::array({phoneAccount("new@phone.example", "x")})))));
    // The newcomer was closed, and the exchange still finished.
    QVERIFY(refused);
    QCOMPARE(reply.status, 200);
    QCOMPARE(done_, 1);
  }

  // The phone hangs up while its accounts are being stored: they are stored all the same, and
  // what follows an exchange still happens.
  void phoneGoneDuringTheImport() {
    MailHub::resetForTesting();
    MailHub &hub = MailHub::instance();
    auto mailServer = std::make_shared<hubfake::FakeMailServer>();
    hub.setClientFactory([mailServer](QString, platform::mail::MailAccount account, platform::mail::ClientOptions options) {
      auto *c = new hubfake::FakeMailClient(mailServer, std::move(account), std::move(options));
      return ClientPtr(c, [](platform::mail::MailClient *p) { p->deleteLater(); });
    });
    const ClientPtr before = QCoro::waitFor(hub.connect(ana_));
    QVERIFY(before && before->isConnected());

    QTcpSocket phone;
    QObject context;
    // On the save, the phone aborts and the slot waits until the server has dropped its socket, so
    // the rest of the exchange runs with no one left to answer.
    connect(&AccountStore::instance(), &AccountStore::changed, &context, [&] {
      phone.abort();
      QTRY_VERIFY(server_->findChildren<QTcpSocket *>().isEmpty());  // the server saw it go
    });
    phone.connectToHost(QHostAddress::LocalHost, server_->port());
    QVERIFY(phone.waitForConnected(5000));
    // The request is written without waiting for an answer, because the connection is dropped in
    // the slot above.
    phone.write(post(phoneSeal(key_, requestWith(json::array({phoneAccount("ana@home.example", "new")})))));
    QTRY_COMPARE(done_, 1);
    QCOMPARE(outcome_.changedIds, QStringList{QStringLiteral("aaa1")});
    QCOMPARE(ana_->password(), QStringLiteral("new"));
    QTRY_VERIFY(hub.clientOf(ana_) && hub.clientOf(ana_) != before);
    QVERIFY(!before->isConnected());
    MailHub::resetForTesting();
  }

  // When "accounts.json" cannot take the phone's accounts, the phone is told so, and neither
  // the store nor the file changes.
  void accountsThatCannotBeStoredAreRefused() {
    // Pending writes finish first, so the bytes read are the settled file.
    QCoro::waitFor(platform::os::waitForWrites(AccountStore::instance().file()));
    const QByteArray onDisk = testsupport::readFile(AccountStore::instance().file());
    const QStringList before = storeSnapshot();
    json huge = phoneAccount("ana@home.example", "changed");
    // A signature of kDataFileMaxBytes characters alone makes the store file too large to write.
    huge["signature"] = std::string(platform::os::kDataFileMaxBytes, 's');
    // Megabytes to read, open and check: more time than a small request on a busy machine.
    const QByteArray request = post(phoneSeal(key_, requestWith(json::array({huge, phoneAccount("new@phone.example", "x")}))));
    const Reply reply = QCoro::waitFor(exchange(server_->port(), request, 60s));
    QCOMPARE(reply.status, 403);
    QVERIFY(reply.body.isEmpty());
    QCOMPARE(done_, 0);
    // Neither account was taken, including the small new one.
    QCOMPARE(storeSnapshot(), before);
    QCOMPARE(ana_->password(), QStringLiteral("ana-pass"));
    QCoro::waitFor(platform::os::waitForWrites(AccountStore::instance().file()));
    QCOMPARE(testsupport::readFile(AccountStore::instance().file()), onDisk);
    // The request was opened, so the session is spent even though nothing was stored.
    QVERIFY(server_->expired());
  }

  void stopCutsEverything() {
    QTcpSocket open;
    open.connectToHost(QHostAddress::LocalHost, server_->port());
    QVERIFY(open.waitForConnected(5000));
    // The port is read before stop, so the later check targets the port that was listening.
    const quint16 port = server_->port();
    QCoro::waitFor(server_->stop());
    QVERIFY(server_->url().isEmpty());
    QVERIFY(server_->expired());
    // stop also closes a connection that was already open.
    QTRY_COMPARE_WITH_TIMEOUT(open.state(), QAbstractSocket::UnconnectedState, 5000);
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    // Nothing listens on the port any more, so the connection is refused rather than left waiting.
    QVERIFY(!late.waitForConnected(5000));
    QCOMPARE(late.error(), QAbstractSocket::ConnectionRefusedError);
  }

  void sealRoundTrip() {
    // The server's own sealing opens with the phone's code and the other way round.
    json value;
    // Non-ASCII text in both the key and the value checks the UTF-8 path through both codes.
    value["é"] = "ünïcode";
    value["n"] = 5.0;
    // _seal returns text that the phone's code reads as Latin-1 bytes.
    QCOMPARE(*phoneOpen(key_, _seal(key_, value).toLatin1()), value);
    // _open must accept the phone's Base64 text even with a trailing space and CRLF after it.
    QCOMPARE(_open(key_, QString::fromLatin1(phoneSeal(key_, value)) + QStringLiteral(" \r\n")), value);
    QVERIFY(_seal(key_, value) != _seal(key_, value));  // a fresh nonce each time
  }
};

QTEST_GUILESS_MAIN(TestSync)
#include "tst_sync.moc"
