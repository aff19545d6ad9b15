// libFuzzer target: server detection. The input is an HTTPS answer (status line, headers, the
// autoconfig document), then, after a line "--srv--", SRV answers as lines of "target port
// priority weight"; its last byte holds the switches. The answer is parsed as a document on
// its own and, when the switch says so, served to the discovery, whose SRV look-ups get the
// lines; the app's detection then runs over the same discovery.
// Beside not crashing: every server found has a valid host name and port, and one outside the
// address's domain is always marked so (the user must confirm it before the password goes there).
#include <QCoro/QCoroTask>
#include <QTcpServer>
#include <cstddef>
#include <cstdint>

#include "app/mail/detect.h"
#include "platform/mail/discover/autodiscover.h"
#include "tests/fuzz/support/fuzz_support.h"

using namespace platform::mail;
using namespace std::chrono_literals;
using fuzzsupport::check;

namespace {

fuzzsupport::TlsPeer *g_peer = nullptr;
quint16 g_closedPort = 0;
const QString kEmail = QStringLiteral("jane@example.org");
const QString kDomain = QStringLiteral("example.org");

bool inside(const QString &host) { return host == kDomain || host.endsWith(QLatin1Char('.') + kDomain); }

void checkServer(const std::optional<DiscoveredServer> &d) {
  if (!d) return;
  const QString &host = d->server.host;
  check(!host.isEmpty() && host == host.toLower() && !host.contains(QLatin1Char(' ')) && !host.endsWith(u'.'),
        "a discovered host that is not a host name", host);
  check(d->server.port != 0, "a discovered server without a port", host);
  check(inside(host) || d->outsideDomain, "a server outside the address's domain is not marked so", host);
}

void checkResult(const DiscoveryResult &r) {
  for (const auto *d : {&r.imap, &r.pop3, &r.incoming, &r.smtp, &r.outgoing}) checkServer(*d);
}

QList<SrvRecord> srvRecords(const QByteArray &lines) {
  QList<SrvRecord> out;
  for (const QByteArray &line : lines.split('\n')) {
    const QList<QByteArray> f = line.simplified().split(' ');
    if (f.size() < 4) continue;
    out.append(SrvRecord{QString::fromUtf8(f[0]), quint16(f[1].toUInt()), quint16(f[2].toUInt()), quint16(f[3].toUInt())});
  }
  return out;
}

struct Input {
  QByteArray answer;
  QList<SrvRecord> srv;
};
Input g_input;

QCoro::Task<QList<SrvRecord>> resolve(QString name) {
  // Each service of the address gets the same answers; another name gets none.
  if (!name.endsWith(QLatin1Char('.') + kDomain)) co_return QList<SrvRecord>();
  co_return g_input.srv;
}

bool g_probesConnect = false;
QCoro::Task<bool> canConnect(QString, quint16) { co_return g_probesConnect; }

QCoro::Task<void> run(bool forceTls, bool serve) {
  DiscoveryOptions discovery;
  discovery.resolveSrv = resolve;
  // A TLS exchange costs a hundred times a parse: most inputs find no server to ask.
  discovery.autoconfigBase = QStringLiteral("https://127.0.0.1:%1").arg(serve ? g_peer->port() : g_closedPort);
  discovery.extraCaCertificates = {g_peer->caCertificate()};
  discovery.timeout = 2s;
  const DiscoveryResult found = co_await discover(kEmail, forceTls, discovery);
  checkResult(found);

  velun::DetectOptions options;
  options.discovery = discovery;
  options.discoveryTimeout = 2s;
  options.canConnect = canConnect;
  const std::optional<velun::Detected> detected = co_await velun::detectServers(kEmail, options);
  if (!detected) co_return;
  check(detected->protocol == QLatin1String("imap") || detected->protocol == QLatin1String("pop"),
        "detection gave an unknown protocol", detected->protocol);
  // The probes' one fixed host is a known shared service, not something a document named.
  const auto trusted = [](const QString &host) { return inside(host) || host == QLatin1String("ssl0.ovh.net"); };
  check(detected->outsideDomain || (trusted(detected->incoming.host) && trusted(detected->outgoing.host)),
        "detection proposes a server outside the domain without saying so",
        detected->incoming.host + QLatin1Char(' ') + detected->outgoing.host);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzzsupport::initApp(argc, argv);
  g_peer = new fuzzsupport::TlsPeer();
  QTcpServer closed;  // a port nothing listens on any more
  closed.listen(QHostAddress::LocalHost, 0);
  g_closedPort = closed.serverPort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
  const qsizetype cut = input.indexOf("\n--srv--\n");
  g_input.answer = cut < 0 ? input : input.left(cut);
  g_input.srv = cut < 0 ? QList<SrvRecord>() : srvRecords(input.mid(cut + 9));

  const qsizetype body = g_input.answer.indexOf("\r\n\r\n");
  checkResult(parseAutoconfig(body < 0 ? g_input.answer : g_input.answer.mid(body + 4), kEmail));

  g_peer->setReply(g_input.answer);
  const quint8 flags = size ? data[size - 1] : 0;
  g_probesConnect = flags & 2;
  QCoro::waitFor(run(flags & 1, (flags & 12) == 12));
  return 0;
}
