// Server detection: the known providers, autodiscovery (injected resolver, autoconfig from a
// loopback HTTPS server), and the probes (scripted, and through real TLS on loopback).
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QMap>
#include <QPointer>
#include <QTcpServer>
#include <QTest>
#include <memory>

#include "app/mail/detect.h"
#include "app/settings.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_support.h"

using namespace velun;
using namespace std::chrono_literals;
using platform::mail::SrvRecord;
using testsupport::ScriptedServer;

namespace {

QString describe(const std::optional<Detected> &d) {
  if (!d) return QStringLiteral("none");
  auto server = [](const ServerSettings &s) { return QStringLiteral("%1:%2:%3").arg(s.host).arg(s.port).arg(s.security); };
  return QStringList{d->protocol, server(d->incoming), server(d->outgoing), d->login, d->hint.value_or(QStringLiteral("-")),
                     d->outsideDomain ? QStringLiteral("outside") : QStringLiteral("inside")}
      .join(QLatin1Char('|'));
}

// Records every look-up and probe; answers from tables.
struct World {
  // SRV answers keyed by the full query name, such as "_imaps._tcp.half.example". A name that is
  // not in the table answers with an empty list.
  QMap<QString, QList<SrvRecord>> srv;
  QSet<QString> answering;  // "host:port" that accept TLS
  // Every SRV name asked, in call order; the known-provider rows expect this list to stay empty.
  QStringList lookups;
  // Every "host:port" probed, in call order; probing compares the exact sequence.
  QStringList probes;
};

// Records the name, then answers from the table without touching the network.
QCoro::Task<QList<SrvRecord>> lookUp(std::shared_ptr<World> world, QString name) {
  world->lookups << name;
  co_return world->srv.value(name);
}

// Records the target and reports a connection only if that exact "host:port" is in answering.
QCoro::Task<bool> fakeProbe(std::shared_ptr<World> world, QString host, quint16 port) {
  const QString target = host + QLatin1Char(':') + QString::number(port);
  world->probes << target;
  co_return world->answering.contains(target);
}

// Nothing leaves the machine: unless a test serves autoconfig, its base is plain HTTP, which
// discovery never fetches (HTTPS only), so only the injected resolver answers.
DetectOptions optionsFor(const std::shared_ptr<World> &world, const QString &autoconfigBase = QStringLiteral("http://127.0.0.1:1")) {
  DetectOptions o;
  // The lambdas capture the shared World, so the tables live as long as the options that use them.
  o.discovery.resolveSrv = [world](QString name) { return lookUp(world, std::move(name)); };
  o.discovery.autoconfigBase = autoconfigBase;
  // Lets discovery accept the certificate of the loopback HTTPS server used in
  // autoconfigLocalPartLogin.
  o.discovery.extraCaCertificates = testsupport::caCertificates();
  // Replaces the real connection test, so probes open no sockets unless a test swaps in
  // probeLoopback.
  o.canConnect = [world](QString host, quint16 port) { return fakeProbe(world, std::move(host), port); };
  return o;
}

// An SRV record for the given target and port, with its two other fields set to zero.
SrvRecord record(const char *target, quint16 port) { return SrvRecord{QString::fromLatin1(target), port, 0, 0}; }

// Turns CR, LF and backslash into two-character escapes, so the whole HTTP response becomes a
// single line of text. Doubling each backslash keeps a literal backslash from reading as the start
// of an escape.
QString escapeForScript(const QByteArray &text) {
  QByteArray escaped;
  for (const char c : text) {
    if (c == '\r') escaped += "\\r";
    else if (c == '\n') escaped += "\\n";
    else if (c == '\\') escaped += "\\\\";
    else escaped += c;
  }
  return QString::fromUtf8(escaped);
}

QStringList serveDocument(const QByteArray &body) {
  // Content-Length is the body's size in bytes, and "Connection: close" ends the exchange after
  // one document.
  const QByteArray text = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/xml\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\n\r\n" + body;
  // A three-entry script for ScriptedServer; the middle entry carries the escaped response.
  return {QStringLiteral("C?"), QStringLiteral("S~ ") + escapeForScript(text), QStringLiteral("X")};
}

// An autoconfig document with only POP3 on 110 and SMTP on 587, both STARTTLS, and the login given
// as the local part. autoconfigLocalPartLogin expects 995 and 465 with ssl, and the login
// "jo.doe".
const QByteArray kPopOnly = R"(<?xml version="1.0" encoding="UTF-8"?>
<clientConfig version="1.1">
  <emailProvider id="pop.example">
    <domain>pop.example</domain>
    <incomingServer type="pop3">
      <hostname>pop.pop.example</hostname>
      <port>110</port>
      <socketType>STARTTLS</socketType>
      <username>%EMAILLOCALPART%</username>
      <authentication>password-cleartext</authentication>
    </incomingServer>
    <outgoingServer type="smtp">
      <hostname>smtp.pop.example</hostname>
      <port>587</port>
      <socketType>STARTTLS</socketType>
      <username>%EMAILLOCALPART%</username>
    </outgoingServer>
  </emailProvider>
</clientConfig>)";

// Its one signal lets the test end every look-up that hangUntil holds back.
class Release : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void go();
};

// Counts the look-ups begun and ended, so the test can let every one of them end.
QCoro::Task<QList<SrvRecord>> hangUntil(QPointer<Release> release, std::shared_ptr<std::pair<int, int>> count, QString) {
  // The pair's first member counts look-ups begun and its second counts look-ups ended; the test
  // waits until the two are equal.
  ++count->first;
  // If the Release has been destroyed, the QPointer is null and the look-up ends at once instead
  // of waiting on a signal that can never come.
  if (release) co_await qCoro(release.data(), &Release::go);
  ++count->second;
  // The late answer names a host that no expectation contains, so the test's result shows it came
  // from the probes and not from this answer.
  co_return QList<SrvRecord>{record("late.slow.example", 993)};
}

// A real TLS probe, but to loopback: "host:port" names are mapped to local ports.
QCoro::Task<bool> probeLoopback(QMap<QString, quint16> ports, std::shared_ptr<World> world, QString host, quint16 port) {
  const QString target = host + QLatin1Char(':') + QString::number(port);
  // The probe is logged before the mapping check, so unmapped targets still show in world->probes.
  world->probes << target;
  // Targets with no local port fail at once, without any network traffic.
  if (!ports.contains(target)) co_return false;
  // A real TLS handshake against the loopback server, trusting the test CA, with a 5 s limit.
  const bool ok = co_await _canConnect(QStringLiteral("localhost"), ports.value(target), 5s, testsupport::caCertificates());
  co_return ok;
}

}  // namespace

class TestDetect : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Runs once before every other test function. Without the variable the whole class is skipped,
  // because hints and icloudHint save the language setting.
  void initTestCase() {
    // The language is a setting, saved in the data folder: only the runner's private one will do.
    if (qEnvironmentVariableIsEmpty("VELUN_TEST_TMP")) QSKIP("needs the private folders of run-isolated.sh");
  }

  void knownProviders_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("expected");
    QTest::newRow("Gmail") << "ana@gmail.com"
                           << "imap|imap.gmail.com:993:ssl|smtp.gmail.com:465:ssl|ana@gmail.com|gmail|inside";
    // The domain is matched without regard to capitals or the trailing blank, but the login keeps
    // the address exactly as typed.
    QTest::newRow("capitals and a blank") << "Ana@GoogleMail.COM "
                                          << "imap|imap.gmail.com:993:ssl|smtp.gmail.com:465:ssl|Ana@GoogleMail.COM |gmail|inside";
    QTest::newRow("Outlook row") << "bo@hotmail.fr"
                                 << "imap|outlook.office365.com:993:ssl|smtp.office365.com:587:starttls|bo@hotmail.fr|-|inside";
    QTest::newRow("Proton Bridge") << "cy@proton.me"
                                   << "imap|127.0.0.1:1143:starttls|127.0.0.1:1025:starttls|cy@proton.me|proton|inside";
    QTest::newRow("AOL shows the Yahoo advice") << "di@aol.com"
                                                << "imap|imap.aol.com:993:ssl|smtp.aol.com:465:ssl|di@aol.com|yahoo|inside";
    QTest::newRow("iCloud") << "ed@me.com" << "imap|imap.mail.me.com:993:ssl|smtp.mail.me.com:465:ssl|ed@me.com|icloud|inside";
    QTest::newRow("GMX submission host") << "fa@gmx.fr" << "imap|imap.gmx.com:993:ssl|mail.gmx.com:465:ssl|fa@gmx.fr|-|inside";
    QTest::newRow("last @ counts") << "odd@name@free.fr"
                                   << "imap|imap.free.fr:993:ssl|smtp.free.fr:465:ssl|odd@name@free.fr|-|inside";
  }
  // A known domain is answered from the built-in table alone: both the look-up list and the probe
  // list must stay empty.
  void knownProviders() {
    QFETCH(QString, address);
    QFETCH(QString, expected);
    auto world = std::make_shared<World>();
    QCOMPARE(describe(QCoro::waitFor(detectServers(address, optionsFor(world)))), expected);
    QCOMPARE(world->lookups, QStringList{});  // nothing asked of the network
    QCOMPARE(world->probes, QStringList{});
  }

  // Each key must already be lower-case and trimmed, and must appear only once. Each row needs
  // both hosts, and any hint it names must have text. The count pins the table at 24 domains.
  void knownTable() {
    QSet<QString> domains;
    for (const auto &[domain, row] : _known()) {
      QCOMPARE(domain, domain.toLower().trimmed());
      QVERIFY2(!domains.contains(domain), qPrintable(domain));
      domains.insert(domain);
      QVERIFY(!row.incomingHost.isEmpty() && !row.outgoingHost.isEmpty());
      if (row.hint) QVERIFY(hintText(row.hint));
    }
    QCOMPARE(domains.size(), 24);
  }

  void hints_data() {
    // An empty key stands for no hint and is passed as std::nullopt.
    QTest::addColumn<QString>("key");  // "" stands for none
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("expected");  // "" stands for none
    QTest::newRow("gmail fr") << "gmail" << "fr"
        << QStringLiteral("Gmail : utilisez un « mot de passe d'application » (Compte Google → Sécurité → Validation en "
                          "deux étapes → Mots de passe des applications).");
    QTest::newRow("gmail en") << "gmail" << "en"
        << QStringLiteral("Gmail: use an \"app password\" (Google Account → Security → 2-Step Verification → App passwords).");
    QTest::newRow("yahoo fr") << "yahoo" << "fr"
        << QStringLiteral("Yahoo/AOL : créez un mot de passe d'application dans la sécurité du compte.");
    QTest::newRow("yahoo en") << "yahoo" << "en"
        << QStringLiteral("Yahoo/AOL: create an app password in the account security settings.");
    QTest::newRow("proton fr") << "proton" << "fr" << QStringLiteral("Proton : Proton Mail Bridge doit être lancé sur ce PC.");
    QTest::newRow("proton en") << "proton" << "en" << QStringLiteral("Proton: Proton Mail Bridge must be running on this PC.");
    QTest::newRow("none") << "" << "fr" << "";
    // Outlook has no hint text, so hintText answers with no value.
    QTest::newRow("outlook") << "outlook" << "en" << "";
  }
  void hints() {
    QFETCH(QString, key);
    QFETCH(QString, lang);
    QFETCH(QString, expected);
    // Changing the language here writes the saved setting, which is why initTestCase needs the
    // private data folder.
    Settings::instance().update({.lang = lang});
    const std::optional<QString> text = hintText(key.isEmpty() ? std::nullopt : std::optional<QString>(key));
    QCOMPARE(text.value_or(QString()), expected);
    // Also checks has_value, so an empty string given as a hint would fail instead of matching
    // "none".
    QCOMPARE(text.has_value(), !expected.isEmpty());
  }

  // Only the prefix and the link are checked for iCloud; the French prefix puts a space before the
  // colon.
  void icloudHint() {
    Settings::instance().update({.lang = QStringLiteral("fr")});
    const QString fr = hintText(QStringLiteral("icloud")).value_or(QString());
    Settings::instance().update({.lang = QStringLiteral("en")});
    const QString en = hintText(QStringLiteral("icloud")).value_or(QString());
    QVERIFY(fr.startsWith(QLatin1String("iCloud : ")) && fr.contains(QLatin1String("appleid.apple.com")));
    QVERIFY(en.startsWith(QLatin1String("iCloud: ")) && en.contains(QLatin1String("appleid.apple.com")));
  }

  void discovery_data() {
    QTest::addColumn<QString>("address");
    // Each entry is split on spaces into the query name, the target host and the port.
    QTest::addColumn<QStringList>("records");  // "name target port"
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("probes");
    // Only plain IMAP on 143 and submission on 587: the same hosts on the TLS ports.
    QTest::newRow("plain servers become TLS") << "jo@plain.example"
        << QStringList{"_imap._tcp.plain.example mail.plain.example 143", "_submission._tcp.plain.example smtp.plain.example 587"}
        << "imap|mail.plain.example:993:ssl|smtp.plain.example:465:ssl|jo@plain.example|-|inside" << 0;
    QTest::newRow("POP3 when that is all") << "jo@pop.example"
        << QStringList{"_pop3s._tcp.pop.example pop.pop.example 995", "_submissions._tcp.pop.example smtp.pop.example 465"}
        << "pop|pop.pop.example:995:ssl|smtp.pop.example:465:ssl|jo@pop.example|-|inside" << 0;
    QTest::newRow("a host outside the domain is marked") << "jo@hosted.example"
        << QStringList{"_imaps._tcp.hosted.example imap.provider.example 993",
                       "_submissions._tcp.hosted.example smtp.provider.example 465"}
        << "imap|imap.provider.example:993:ssl|smtp.provider.example:465:ssl|jo@hosted.example|-|outside" << 0;
    // No outgoing server: on to the probes (nothing answers there).
    QTest::newRow("incoming only") << "jo@half.example" << QStringList{"_imaps._tcp.half.example imap.half.example 993"}
                                   << "none" << 6;
  }
  void discovery() {
    QFETCH(QString, address);
    QFETCH(QStringList, records);
    QFETCH(QString, expected);
    QFETCH(int, probes);
    auto world = std::make_shared<World>();
    for (const QString &r : records) {
      const QStringList p = r.split(QLatin1Char(' '));
      // Appending lets several records share one query name.
      world->srv[p[0]].append(SrvRecord{p[1], quint16(p[2].toUInt()), 0, 0});
    }
    QCOMPARE(describe(QCoro::waitFor(detectServers(address, optionsFor(world)))), expected);
    // Zero probes means discovery alone supplied both servers.
    QCOMPARE(world->probes.size(), probes);
  }

  void autoconfigLocalPartLogin() {
    ScriptedServer https;
    // listen(true) starts the scripted server with TLS, so its port can serve the HTTPS base that
    // discovery fetches.
    QVERIFY(https.listen(true));
    https.addScript(serveDocument(kPopOnly));
    auto world = std::make_shared<World>();
    const auto found = QCoro::waitFor(detectServers(QStringLiteral("jo.doe@pop.example"),
                                                    optionsFor(world, QStringLiteral("https://127.0.0.1:%1").arg(https.port()))));
    QCOMPARE(describe(found), QStringLiteral("pop|pop.pop.example:995:ssl|smtp.pop.example:465:ssl|jo.doe|-|inside"));
    // The autoconfig answer is complete, so nothing is probed.
    QCOMPARE(world->probes, QStringList{});
  }

  void discoveryTooSlowStartsProbing() {
    auto world = std::make_shared<World>();
    world->answering = {QStringLiteral("imap.slow.example:993"), QStringLiteral("smtp.slow.example:465")};
    Release release;
    DetectOptions o = optionsFor(world);
    auto count = std::make_shared<std::pair<int, int>>(0, 0);
    // The QPointer lets a look-up that starts after the local Release is gone end at once instead
    // of hanging.
    o.discovery.resolveSrv = [r = QPointer<Release>(&release), count](QString name) {
      return hangUntil(r, count, std::move(name));
    };
    // After 200 ms detection stops waiting for the held look-ups and probes instead; the probes
    // answer for imap.slow.example:993 and smtp.slow.example:465.
    o.discoveryTimeout = 200ms;
    const auto found = QCoro::waitFor(detectServers(QStringLiteral("jo@slow.example"), o));
    // At least one look-up must have started, or the timeout would prove nothing.
    QVERIFY(count->first > 0);
    Q_EMIT release.go();  // the look-ups the detection gave up on end now
    // Waits until every held look-up has ended, so none is still pending when the test function
    // returns.
    QTRY_COMPARE(count->second, count->first);
    QCOMPARE(describe(found), QStringLiteral("imap|imap.slow.example:993:ssl|smtp.slow.example:465:ssl|jo@slow.example|-|inside"));
  }

  // The rows pin the probe order: imap.<domain>:993, mail.<domain>:993, ssl0.ovh.net:993,
  // pop.<domain>:995, pop3.<domain>:995, then mail.<domain>:995. After an imap or pop3 host
  // answers, smtp.<domain>:465 is probed next. After a mail or OVH host answers, the same host on
  // 465 is probed next.
  void probing_data() {
    QTest::addColumn<QStringList>("answering");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QStringList>("probes");  // in order
    const QString in993 = QStringLiteral("imap.d.example:993"), mail993 = QStringLiteral("mail.d.example:993"),
                  ovh993 = QStringLiteral("ssl0.ovh.net:993"), pop995 = QStringLiteral("pop.d.example:995"),
                  pop3995 = QStringLiteral("pop3.d.example:995"), mail995 = QStringLiteral("mail.d.example:995"),
                  smtp465 = QStringLiteral("smtp.d.example:465");
    QTest::newRow("imap and smtp answer") << QStringList{in993, smtp465}
        << "imap|imap.d.example:993:ssl|smtp.d.example:465:ssl|me@d.example|-|inside" << QStringList{in993, smtp465};
    // When the outgoing probe fails, the incoming host on 465 is used anyway, without a probe of
    // its own.
    QTest::newRow("smtp silent: the imap host sends") << QStringList{in993}
        << "imap|imap.d.example:993:ssl|imap.d.example:465:ssl|me@d.example|-|inside" << QStringList{in993, smtp465};
    QTest::newRow("only mail answers") << QStringList{mail993}
        << "imap|mail.d.example:993:ssl|mail.d.example:465:ssl|me@d.example|-|inside"
        << QStringList{in993, mail993, QStringLiteral("mail.d.example:465")};
    QTest::newRow("the shared OVH host") << QStringList{ovh993, QStringLiteral("ssl0.ovh.net:465")}
        << "imap|ssl0.ovh.net:993:ssl|ssl0.ovh.net:465:ssl|me@d.example|-|inside"
        << QStringList{in993, mail993, ovh993, QStringLiteral("ssl0.ovh.net:465")};
    QTest::newRow("pop3 host") << QStringList{pop3995, smtp465}
        << "pop|pop3.d.example:995:ssl|smtp.d.example:465:ssl|me@d.example|-|inside"
        << QStringList{in993, mail993, ovh993, pop995, pop3995, smtp465};
    QTest::newRow("nothing answers") << QStringList{} << "none"
        << QStringList{in993, mail993, ovh993, pop995, pop3995, mail995};
  }
  void probing() {
    QFETCH(QStringList, answering);
    QFETCH(QString, expected);
    QFETCH(QStringList, probes);
    auto world = std::make_shared<World>();
    // answering is a set, so the order of the row's list does not matter.
    world->answering = QSet<QString>(answering.begin(), answering.end());
    QCOMPARE(describe(QCoro::waitFor(detectServers(QStringLiteral("me@d.example"), optionsFor(world)))), expected);
    // The exact order is compared, so any change in probe order or extra probe fails the row.
    QCOMPARE(world->probes, probes);
  }

  void probesOverRealTls() {
    ScriptedServer imaps;
    QVERIFY(imaps.listen(true));
    imaps.addScript({QStringLiteral("S: * OK ready")});
    auto world = std::make_shared<World>();
    DetectOptions o = optionsFor(world);
    // Both ports of mail.tls.example reach the same loopback server. imap.tls.example is not
    // mapped, so it fails without a connection.
    const QMap<QString, quint16> ports{{QStringLiteral("mail.tls.example:993"), imaps.port()},
                                       {QStringLiteral("mail.tls.example:465"), imaps.port()}};
    o.canConnect = [ports, world](QString host, quint16 port) { return probeLoopback(ports, world, std::move(host), port); };
    const auto found = QCoro::waitFor(detectServers(QStringLiteral("me@tls.example"), o));
    QCOMPARE(describe(found), QStringLiteral("imap|mail.tls.example:993:ssl|mail.tls.example:465:ssl|me@tls.example|-|inside"));
    // Exactly two connections are expected: the 993 probe and the 465 probe for mail.tls.example.
    QCOMPARE(imaps.connectionsSeen(), 2);
  }

  void canConnect_data() {
    QTest::addColumn<QString>("peer");
    QTest::addColumn<bool>("trustCa");
    QTest::addColumn<bool>("expected");
    QTest::newRow("TLS with a trusted certificate") << "tls" << true << true;
    QTest::newRow("certificate not trusted") << "tls" << false << false;
    QTest::newRow("refused") << "closed" << true << false;
    QTest::newRow("plain server that never speaks TLS") << "silent" << true << false;
  }
  void canConnect() {
    QFETCH(QString, peer);
    QFETCH(bool, trustCa);
    QFETCH(bool, expected);
    ScriptedServer tls;
    QTcpServer silent;
    // Stays 0 only if the peer name matches none of the three cases.
    quint16 port = 0;
    if (peer == QLatin1String("closed")) {
      // A port that was just free: nothing listens there now.
      QTcpServer probe;
      QVERIFY(probe.listen(QHostAddress::LocalHost));
      port = probe.serverPort();
      probe.close();
    } else if (peer == QLatin1String("tls")) {
      QVERIFY(tls.listen(true));
      // The script gives the TLS peer something to run, so the handshake can complete.
      tls.addScript({QStringLiteral("H")});
      port = tls.port();
    } else if (peer == QLatin1String("silent")) {
      QVERIFY(silent.listen(QHostAddress::LocalHost));
      // This server accepts the TCP connection but never answers the TLS handshake.
      port = silent.serverPort();
    }
    // With an empty list, the test certificate cannot be verified, so the handshake must fail.
    const QList<QSslCertificate> ca = trustCa ? testsupport::caCertificates() : QList<QSslCertificate>{};
    // Only the timeout ends the probe to the silent peer, so 300 ms keeps that row short; the
    // other rows end on their own well within 5 s.
    const auto timeout = peer == QLatin1String("silent") ? 300ms : 5000ms;
    QCOMPARE(QCoro::waitFor(_canConnect(QStringLiteral("localhost"), port, timeout, ca)), expected);
  }
};

// Runs the test class without a GUI application.
QTEST_GUILESS_MAIN(TestDetect)
#include "tst_detect.moc"
