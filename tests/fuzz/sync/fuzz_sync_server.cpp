// libFuzzer target: the phone-sync server. The first byte picks what the rest is:
//   0: the bytes of a request, sent as they are (the head parser, lengths, limits);
//   1: the JSON a phone would seal, sent as a well-formed request under the session's key (the
//      accounts it carries are merged into the store);
//   2: a sealed text opened with a fixed key (Base64, nonce, tag, lengths), and a JSON value
//      that must come back whole from sealing then opening.
// Beside not crashing: every answer is a well-formed status line the server can give; only a
// sealed request gets 200, whose body opens to the desktop's accounts as they were before the
// merge; and a refused exchange leaves "accounts.json" as it was.
#include <QCoro/QCoroTask>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "app/mail/account.h"
#include "app/settings.h"
#include "app/sync/qr_sync.h"
#include "app/sync/sync_accounts.h"
#include "app/sync/sync_seal.h"
#include "tests/fuzz/support/fuzz_support.h"

using namespace velun;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using fuzzsupport::check;

namespace {

// One account already on the desktop, so that the merge can update as well as add.
const QByteArray kDesktopAccounts = R"([{"id":"desk1","email":"ana@home.example","name":"Ana","label":"",)"
                                    R"("protocol":"imap","incoming":{"host":"imap.home.example","port":993,)"
                                    R"("security":"ssl"},"outgoing":{"host":"smtp.home.example","port":465,)"
                                    R"("security":"ssl"},"login":"ana","secret":"","color":4278237414,)"
                                    R"("avatar":null,"signature":"","signatureDelta":"","signatureHtml":true,)"
                                    R"("signatureOnReply":true}])";

QByteArray readAll(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}

// Sends the request, returns what came back before the server closed (or a second passed).
QByteArray roundTrip(quint16 port, const QByteArray &request) {
  QTcpSocket socket;
  QByteArray response;
  QEventLoop loop;
  QObject::connect(&socket, &QTcpSocket::readyRead, [&] { response += socket.readAll(); });
  QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
  QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
  QObject::connect(&socket, &QTcpSocket::connected, [&] { socket.write(request); });
  QTimer::singleShot(1000, &loop, &QEventLoop::quit);
  socket.connectToHost(QStringLiteral("127.0.0.1"), port);
  loop.exec();
  response += socket.readAll();
  return response;
}

int statusOf(const QByteArray &response, QByteArray *body) {
  // A 100 Continue may come first.
  QByteArray rest = response;
  while (rest.startsWith("HTTP/1.1 100 ")) rest = rest.mid(rest.indexOf("\r\n\r\n") + 4);
  const qsizetype end = rest.indexOf("\r\n\r\n");
  if (body) *body = end < 0 ? QByteArray() : rest.mid(end + 4);
  if (!rest.startsWith("HTTP/1.1 ") || rest.size() < 12) return -1;
  bool ok = false;
  const int status = rest.mid(9, 3).toInt(&ok);
  return ok ? status : -1;
}

void serve(const QByteArray &input, bool sealed) {
  AccountStore::resetForTesting();
  QDir(dataDir()).removeRecursively();
  QDir().mkpath(dataDir());
  QFile seed(dataDir() + QStringLiteral("/accounts.json"));
  seed.open(QIODevice::WriteOnly);
  seed.write(kDesktopAccounts);
  seed.close();
  QCoro::waitFor(AccountStore::instance().load());
  const QByteArray before = readAll(AccountStore::instance().file());
  const json exported = QCoro::waitFor(exportAccounts());

  std::unique_ptr<SyncServer> server = QCoro::waitFor(SyncServer::start());
  const QByteArray key = QByteArray::fromBase64(
      QUrlQuery(QUrl(server->url()).query()).queryItemValue(QStringLiteral("k")).toLatin1(),
      QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  QByteArray request = input;
  if (sealed) {
    const json value = json::parse(input.constBegin(), input.constEnd(), nullptr, false);
    if (value.is_discarded()) return;
    const QByteArray body = _seal(key, value).toLatin1();
    request = "POST /sync HTTP/1.1\r\nHost: 10.0.0.2\r\nContent-Length: " + QByteArray::number(body.size()) +
              "\r\n\r\n" + body;
  }
  QByteArray body;
  const QByteArray response = roundTrip(server->port(), request);
  const int status = statusOf(response, &body);
  // No answer at all: the server was still waiting when the client gave up.
  if (response.isEmpty()) return;
  check(status == 200 || status == 400 || status == 403 || status == 404 || status == 408,
        "an answer the sync server never gives", QString::fromLatin1(response.left(200)));
  if (status == 200) {
    check(sealed, "an unsealed request was answered 200");
    const json answer = _open(key, QString::fromLatin1(body));
    check(answer.is_object() && answer.value("v", 0) == 1 && answer["accounts"] == exported,
          "the answer is not the desktop's accounts as they were", QString::fromStdString(answer.dump()));
  } else {
    check(readAll(AccountStore::instance().file()) == before, "a refused exchange changed accounts.json",
          QString::fromLatin1(response.left(200)));
  }
  QCoro::waitFor(server->stop());
}

bool finite(const json &v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const json &child : v)
      if (!finite(child)) return false;
  return true;
}

void openSealed(const QByteArray &input) {
  static const QByteArray fixedKey(kSyncKeyBytes, '\x5a');
  try {
    (void)_open(fixedKey, QString::fromLatin1(input));
  } catch (const std::exception &) {
  }
  if (const std::optional<QString> text = strictUtf8(input)) {
    try {
      (void)_open(fixedKey, *text);
    } catch (const std::exception &) {
    }
  }
  const json value = json::parse(input.constBegin(), input.constEnd(), nullptr, false);
  if (value.is_discarded()) return;
  // JSON text has no infinity: a number too large to hold is written as null.
  if (!finite(value)) return;
  json back;
  try {
    back = _open(fixedKey, _seal(fixedKey, value));
  } catch (const std::exception &e) {
    fuzzsupport::broken("a JSON value does not open after sealing", QString::fromUtf8(e.what()));
  }
  check(back == value, "sealing then opening changed a JSON value", QString::fromStdString(value.dump()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzzsupport::initApp(argc, argv);
  SyncLimits limits;
  // A request cut short waits for these: keep them short, not zero.
  limits.headTimeout = 40ms;
  limits.readTimeout = 80ms;
  limits.maxBodyBytes = 1024 * 1024;
  SyncServer::setLimitsForTesting(limits);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const QByteArray rest(reinterpret_cast<const char *>(data) + 1, qsizetype(size) - 1);
  switch (data[0] % 3) {
    case 0: serve(rest, false); break;
    case 1: serve(rest, true); break;
    default: openSealed(rest); break;
  }
  return 0;
}
