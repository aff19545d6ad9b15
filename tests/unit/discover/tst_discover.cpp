/*
 * Tests mail-server discovery for an address: `parseAutoconfig` turns an autoconfig XML document
 * into IMAP, POP3 and SMTP choices, and `discover` gathers those choices from HTTPS documents and
 * SRV look-ups. Each network test starts a local HTTPS `ScriptedServer` and hands it one script
 * per expected connection, in order. Each test also swaps in a resolver that answers from a fixed
 * table. `describe` flattens a result into a short string, so each expectation is one readable
 * line. The tests check which source wins, what is refused, how deadlines end slow sources, and
 * that bad addresses cause no network traffic.
 */
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QMap>
#include <QPointer>
#include <QScopeGuard>
#include <QTest>

#include "platform/mail/discover/autodiscover.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_support.h"

using namespace platform::mail;
using testsupport::ScriptedServer;

namespace {

// The local part `jane.doe` and domain `example.org` are what the `%EMAILLOCALPART%` and
// `%EMAILDOMAIN%` placeholders and the SRV names below are checked against.
const QString kEmail = QStringLiteral("jane.doe@example.org");

// A script line that sends one HTTP response and then closes the connection.
QString respond(int status, const QByteArray &body, const QByteArray &extraHeaders = {}) {
  // Content-Length is taken from the body alone, so the extra headers may hold any number of
  // lines, each ending in CRLF.
  QByteArray text = "HTTP/1.1 " + QByteArray::number(status) + " X\r\nConnection: close\r\nContent-Type: text/xml\r\n" +
                    extraHeaders + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
  // CR, LF and backslash are written as two-character escapes so the whole response fits on one
  // script line; the backslash is escaped too, so a literal one in a body is not read as the start
  // of an escape.
  QByteArray escaped;
  for (const char c : text) {
    if (c == '\r') escaped += "\\r";
    else if (c == '\n') escaped += "\\n";
    else if (c == '\\') escaped += "\\\\";
    else escaped += c;
  }
  return QStringLiteral("S~ ") + QString::fromUtf8(escaped);
}

// Wraps the response line in a three-step script for a single connection; tests add one such
// script per connection they expect.
QStringList serve(int status, const QByteArray &body = {}, const QByteArray &extraHeaders = {}) {
  return {QStringLiteral("C?"), respond(status, body, extraHeaders), QStringLiteral("X")};
}

// The IMAP host `imap.%EMAILDOMAIN%` becomes `imap.example.org`, and its `%EMAILLOCALPART%` user
// name shows as "local". The SMTP host lies under `provider.net`, so it shows as "outside".
const QByteArray kDocument = R"(<?xml version="1.0" encoding="UTF-8"?>
<clientConfig version="1.1">
  <emailProvider id="example.org">
    <domain>example.org</domain>
    <displayName>Example</displayName>
    <incomingServer type="imap">
      <hostname>imap.%EMAILDOMAIN%</hostname>
      <port>143</port>
      <socketType>STARTTLS</socketType>
      <authentication>password-cleartext</authentication>
      <username>%EMAILLOCALPART%</username>
    </incomingServer>
    <incomingServer type="pop3">
      <hostname>pop.example.org</hostname>
      <port>995</port>
      <socketType>SSL</socketType>
      <username>%EMAILADDRESS%</username>
    </incomingServer>
    <outgoingServer type="smtp">
      <hostname>smtp.provider.net</hostname>
      <port>587</port>
      <socketType>STARTTLS</socketType>
      <authentication>password-cleartext</authentication>
      <username>%EMAILADDRESS%</username>
    </outgoingServer>
  </emailProvider>
</clientConfig>)";

// Both parameters are taken by value, so the coroutine frame holds its own copies after the caller
// returns; a name missing from the table yields an empty list.
QCoro::Task<QList<SrvRecord>> answerFrom(QMap<QString, QList<SrvRecord>> table, QString name) {
  co_return table.value(name);
}

// The table is captured by copy, so each call of the resolver works on the same fixed answers.
std::function<QCoro::Task<QList<SrvRecord>>(QString)> resolverOf(QMap<QString, QList<SrvRecord>> table) {
  return [table](QString name) { return answerFrom(table, std::move(name)); };
}

// Lets a resolver hang until the test releases it (so no coroutine outlives the test).
class Release : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void go();
};

// With no `Release` object the look-up answers at once; otherwise it waits for `go` and only then
// returns its single record.
QCoro::Task<QList<SrvRecord>> hangUntil(QPointer<Release> release, QString) {
  if (release) co_await qCoro(release.data(), &Release::go);
  co_return QList<SrvRecord>{{QStringLiteral("late.example.org"), 993, 0, 0}};
}

// Output looks like "imap.example.org:143 starttls local". Any socket type other than the three
// named ones prints as "plain", and an absent server prints as "none".
QString describe(const std::optional<DiscoveredServer> &s) {
  if (!s) return QStringLiteral("none");
  const char *socket = s->server.socket == SocketType::Tls               ? "tls"
                       : s->server.socket == SocketType::StartTls        ? "starttls"
                       : s->server.socket == SocketType::PlainUpgradable ? "upgradable"
                                                                         : "plain";
  return QStringLiteral("%1:%2 %3%4%5")
      .arg(s->server.host)
      .arg(s->server.port)
      .arg(QLatin1String(socket))
      .arg(s->userName == DiscoveredServer::UserName::LocalPart ? QStringLiteral(" local") : QString())
      .arg(s->outsideDomain ? QStringLiteral(" outside") : QString());
}

// Counts request lines that begin with "GET " plus the prefix. A prefix ending in a space, as used
// for the main document, matches only that exact target and query.
int requestsFor(const ScriptedServer &server, const QByteArray &pathPrefix) {
  int n = 0;
  for (const QByteArray &line : server.received())
    if (line.startsWith("GET " + pathPrefix)) ++n;
  return n;
}

}  // namespace

class TestDiscover : public QObject {
  Q_OBJECT

  DiscoveryOptions localOptions(const ScriptedServer &server) {
    DiscoveryOptions o;
    // Both autoconfig sources are fetched from this local server rather than from the address's
    // domain.
    o.autoconfigBase = QStringLiteral("https://127.0.0.1:%1").arg(server.port());
    // The test CA makes the server's certificate acceptable; clearing this list is how the
    // untrusted case is produced.
    o.extraCaCertificates = testsupport::caCertificates();
    // An empty table means no SRV answers, so by default only the documents can supply servers.
    o.resolveSrv = resolverOf({});
    o.timeout = std::chrono::milliseconds(10000);
    return o;
  }

 private Q_SLOTS:
  // Without the test CA, every HTTPS test below would fail for a reason that has nothing to do
  // with discovery.
  void initTestCase() { QVERIFY(!testsupport::caCertificates().isEmpty()); }

  void parsesDocument_data() {
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<QString>("imap");
    QTest::addColumn<QString>("pop3");
    QTest::addColumn<QString>("smtp");

    QTest::newRow("full") << kDocument << "imap.example.org:143 starttls local"
                          << "pop.example.org:995 tls"
                          << "smtp.provider.net:587 starttls outside";
    // The first IMAP entry allows OAuth2 only and is skipped. The second also allows a password
    // and wins, with "IMAP.Example.ORG." lowered and its trailing dot dropped. The third is never
    // reached. The SMTP entry has no port and a plain socket, and is expected as 587 upgradable.
    QTest::newRow("first of a kind wins, oauth-only skipped")
        << QByteArray(R"(<clientConfig><emailProvider>
             <incomingServer type="imap"><hostname>oauth.example.org</hostname><port>993</port>
               <socketType>SSL</socketType><authentication>OAuth2</authentication></incomingServer>
             <incomingServer type="imap"><hostname>IMAP.Example.ORG.</hostname><port>993</port>
               <socketType>SSL</socketType><authentication>OAuth2</authentication>
               <authentication>password-cleartext</authentication></incomingServer>
             <incomingServer type="imap"><hostname>second.example.org</hostname><port>993</port>
               <socketType>SSL</socketType></incomingServer>
             <outgoingServer type="smtp"><hostname>smtp.example.org</hostname><socketType>plain</socketType>
             </outgoingServer></emailProvider></clientConfig>)")
        << "imap.example.org:993 tls" << "none" << "smtp.example.org:587 upgradable";
    // Each entry here is expected to be rejected, including those whose type or element does not
    // fit the kind of server, so all three kinds come out as none.
    QTest::newRow("bad entries skipped")
        << QByteArray(R"(<clientConfig><emailProvider>
             <incomingServer type="imap"><hostname>imap.example.org</hostname><port>99999</port></incomingServer>
             <incomingServer type="imap"><hostname>evil host\r\n</hostname><port>993</port></incomingServer>
             <incomingServer type="imap"><hostname>%EMAILLOCALPART%.example.org</hostname></incomingServer>
             <incomingServer type="pop3"><hostname>pop.example.org</hostname><socketType>TLS1.0</socketType>
             </incomingServer>
             <incomingServer type="exchange"><hostname>ews.example.org</hostname></incomingServer>
             <outgoingServer type="imap"><hostname>wrong.example.org</hostname></outgoingServer>
             </emailProvider></clientConfig>)")
        << "none" << "none" << "none";
    // Removing the closing provider tag makes the XML ill-formed; no partial result may survive.
    QTest::newRow("malformed") << QByteArray(kDocument).replace("</emailProvider>", "") << "none"
                               << "none" << "none";
    QTest::newRow("truncated") << kDocument.left(kDocument.size() / 2) << "none" << "none" << "none";
    QTest::newRow("wrong root") << QByteArray("<html><incomingServer type=\"imap\"><hostname>a.example.org"
                                              "</hostname></incomingServer></html>")
                                << "none" << "none" << "none";
    // A document with an internal DTD and entities is expected to give nothing at all, not a host
    // built from the expanded text.
    QTest::newRow("entity expansion refused")
        << QByteArray(R"(<?xml version="1.0"?><!DOCTYPE c [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]>
             <clientConfig><emailProvider><incomingServer type="imap"><hostname>&b;.example.org</hostname>
             </incomingServer></emailProvider></clientConfig>)")
        << "none" << "none" << "none";
    // `sizeof` counts the literal's terminating NUL, hence the minus one. The explicit length
    // keeps the embedded `\x00` instead of ending the data there.
    QTest::newRow("not xml") << QByteArray("\x00\xff garbage <<<", sizeof("\x00\xff garbage <<<") - 1) << "none" << "none" << "none";
  }
  void parsesDocument() {
    QFETCH(QByteArray, xml);
    QFETCH(QString, imap);
    QFETCH(QString, pop3);
    QFETCH(QString, smtp);
    const DiscoveryResult r = parseAutoconfig(xml, kEmail);
    QCOMPARE(describe(r.imap), imap);
    QCOMPARE(describe(r.pop3), pop3);
    QCOMPARE(describe(r.smtp), smtp);
    // `incoming` is expected to be the IMAP server when there is one and the POP3 server
    // otherwise; `outgoing` always mirrors SMTP.
    QCOMPARE(describe(r.incoming), r.imap ? describe(r.imap) : describe(r.pop3));
    QCOMPARE(describe(r.outgoing), describe(r.smtp));
  }

  // The main document is missing; the .well-known one answers.
  void fetchesDocumentOverHttps_data() {
    QTest::addColumn<bool>("forceTls");
    QTest::addColumn<QString>("imap");
    QTest::addColumn<QString>("pop3");
    QTest::addColumn<QString>("smtp");
    QTest::newRow("as listed") << false << "imap.example.org:143 starttls local"
                               << "pop.example.org:995 tls"
                               << "smtp.provider.net:587 starttls outside";
    // Forcing TLS turns 143 STARTTLS into 993 TLS and 587 STARTTLS into 465 TLS; POP3 is already
    // on 995 TLS and is unchanged. The user-name and outside-domain flags carry over.
    QTest::newRow("tls forced") << true << "imap.example.org:993 tls local"
                                << "pop.example.org:995 tls"
                                << "smtp.provider.net:465 tls outside";
  }
  void fetchesDocumentOverHttps() {
    QFETCH(bool, forceTls);
    QFETCH(QString, imap);
    QFETCH(QString, pop3);
    QFETCH(QString, smtp);
    ScriptedServer server;
    QVERIFY(server.listen(true));
    // The scripts are consumed in order: the main document request gets 404, and the .well-known
    // request that follows gets the document.
    server.addScript(serve(404));
    server.addScript(serve(200, kDocument));
    const DiscoveryResult r = QCoro::waitFor(discover(kEmail, forceTls, localOptions(server)));
    QCOMPARE(describe(r.imap), imap);
    QCOMPARE(describe(r.pop3), pop3);
    QCOMPARE(describe(r.smtp), smtp);
    QCOMPARE(describe(r.incoming), describe(r.imap));
    QCOMPARE(describe(r.outgoing), describe(r.smtp));
    // The `@` of the address is sent percent-encoded as `%40` in the query.
    QCOMPARE(requestsFor(server, "/mail/config-v1.1.xml?emailaddress=jane.doe%40example.org "), 1);
    QCOMPARE(requestsFor(server, "/.well-known/autoconfig/mail/config-v1.1.xml?emailaddress="), 1);
  }

  void refusesWhatIsUnsafe_data() {
    QTest::addColumn<QStringList>("first");
    QTest::addColumn<bool>("trustCa");
    QTest::addColumn<int>("movedRequests");
    QTest::addColumn<int>("wellKnownRequests");
    QTest::addColumn<QString>("imap");
    // This is what `kDocument` yields, so it shows that the second script's document was the one
    // used.
    const QString fromSecond = QStringLiteral("imap.example.org:143 starttls local");
    QTest::newRow("same-host redirect followed")
        << serve(302, {}, "Location: /moved/config.xml\r\n") << true << 1 << 0 << fromSecond;
    QTest::newRow("redirect to another host")
        << serve(302, {}, "Location: https://localhost:%PORT%/moved/config.xml\r\n") << true << 0 << 1 << fromSecond;
    QTest::newRow("redirect to http")
        << serve(301, {}, "Location: http://127.0.0.1:%PORT%/moved/config.xml\r\n") << true << 0 << 1 << fromSecond;
    // About 300 KiB of padding pushes the document over the size limit. The IMAP host is renamed
    // so that, had this copy been used, the result would read `big.example.org`.
    QTest::newRow("oversized document")
        << serve(200, QByteArray(kDocument).replace("imap.%EMAILDOMAIN%", "big.example.org")
                          .replace("<domain>", QByteArray(300 * 1024, ' ') + "<domain>"))
        << true << 0 << 1 << fromSecond;
    // Without the CA no TLS session is set up, so no request line is ever seen and both sources
    // give nothing.
    QTest::newRow("untrusted certificate") << serve(200, kDocument) << false << 0 << 0 << "none";
  }
  void refusesWhatIsUnsafe() {
    QFETCH(QStringList, first);
    QFETCH(bool, trustCa);
    QFETCH(int, movedRequests);
    QFETCH(int, wellKnownRequests);
    QFETCH(QString, imap);
    ScriptedServer server;
    QVERIFY(server.listen(true));
    // The port is known only after `listen`, so redirect targets are filled in here.
    first.replaceInStrings(QStringLiteral("%PORT%"), QString::number(server.port()));
    server.addScript(first);
    // The next connection, from a followed redirect or from the second source, gets a valid document.
    server.addScript(serve(200, kDocument));
    // Any third connection is answered with 404.
    server.addScript(serve(404));
    DiscoveryOptions o = localOptions(server);
    if (!trustCa) o.extraCaCertificates.clear();
    const DiscoveryResult r = QCoro::waitFor(discover(kEmail, false, o));
    QCOMPARE(describe(r.imap), imap);
    QCOMPARE(requestsFor(server, "/moved/"), movedRequests);
    QCOMPARE(requestsFor(server, "/.well-known/"), wellKnownRequests);
  }

  void readsSrvRecords_data() {
    QTest::addColumn<bool>("forceTls");
    QTest::addColumn<QString>("imap");
    QTest::addColumn<QString>("pop3");
    QTest::addColumn<QString>("smtp");
    QTest::newRow("as published") << false << "imap.example.org:143 upgradable"
                                  << "none"
                                  << "mail.hoster.net:465 tls outside";
    QTest::newRow("tls forced") << true << "imap.example.org:993 tls"
                                << "none"
                                << "mail.hoster.net:465 tls outside";
  }
  void readsSrvRecords() {
    QFETCH(bool, forceTls);
    QFETCH(QString, imap);
    QFETCH(QString, pop3);
    QFETCH(QString, smtp);
    ScriptedServer server;
    QVERIFY(server.listen(true));
    // Both autoconfig sources answer 404, leaving the SRV records as the only source.
    server.addScript(serve(404));
    server.addScript(serve(404));
    DiscoveryOptions o = localOptions(server);
    // From the three `_imap` records, `imap.example.org` is expected, with its trailing dot
    // dropped. A lone "." target, the SRV way of saying a service is not offered, gives no POP3.
    // "bad host" is skipped for `mail.hoster.net`, and `_submissions` is expected to win over
    // `_submission` even when TLS is not forced.
    o.resolveSrv = resolverOf({
        {"_imap._tcp.example.org",
         {{"backup.example.org.", 143, 20, 0}, {"imap.example.org.", 143, 10, 5}, {"other.example.org", 143, 10, 1}}},
        {"_pop3s._tcp.example.org", {{".", 0, 0, 0}}},
        {"_submissions._tcp.example.org", {{"bad host", 465, 0, 0}, {"mail.hoster.net", 465, 1, 0}}},
        {"_submission._tcp.example.org", {{"smtp.example.org", 587, 0, 0}}},
    });
    const DiscoveryResult r = QCoro::waitFor(discover(kEmail, forceTls, o));
    QCOMPARE(describe(r.imap), imap);
    QCOMPARE(describe(r.pop3), pop3);
    QCOMPARE(describe(r.smtp), smtp);
    QCOMPARE(describe(r.incoming), describe(r.imap));
  }

  // DNS fills in what the document leaves out, and overrides nothing; a complete document
  // is used alone.
  void documentWinsDnsFillsIn_data() {
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<QString>("pop3");
    QTest::addColumn<QString>("smtp");
    // Retyping the SMTP and POP3 entries to "none" leaves a document with IMAP only, so DNS must
    // supply the other two.
    QByteArray noSmtp = kDocument;
    noSmtp.replace("type=\"smtp\"", "type=\"none\"").replace("type=\"pop3\"", "type=\"none\"");
    QTest::newRow("no outgoing server") << noSmtp << "pop3.example.org:995 tls"
                                        << "smtp.example.org:465 tls";
    // With IMAP and SMTP present the document counts as complete, so the DNS POP3 record is not
    // used and POP3 stays none.
    QTest::newRow("complete") << QByteArray(kDocument).replace("type=\"pop3\"", "type=\"none\"") << "none"
                              << "smtp.provider.net:587 starttls outside";
  }
  void documentWinsDnsFillsIn() {
    QFETCH(QByteArray, xml);
    QFETCH(QString, pop3);
    QFETCH(QString, smtp);
    ScriptedServer server;
    QVERIFY(server.listen(true));
    // The main document answers, so the .well-known source is never asked.
    server.addScript(serve(200, xml));
    DiscoveryOptions o = localOptions(server);
    o.resolveSrv = resolverOf({{"_pop3s._tcp.example.org", {{"pop3.example.org", 995, 0, 0}}},
                               {"_imaps._tcp.example.org", {{"dns-imap.example.org", 993, 0, 0}}},
                               {"_submissions._tcp.example.org", {{"smtp.example.org", 465, 0, 0}}}});
    const DiscoveryResult r = QCoro::waitFor(discover(kEmail, false, o));
    // The `_imaps` record for `dns-imap.example.org` is present in both rows but never replaces
    // the document's IMAP entry.
    QCOMPARE(describe(r.imap), QStringLiteral("imap.example.org:143 starttls local"));
    QCOMPARE(describe(r.pop3), pop3);
    QCOMPARE(describe(r.smtp), smtp);
  }

  void silentWebServerTimesOut() {
    ScriptedServer server;
    QVERIFY(server.listen(true));
    // These scripts never answer, so each fetch can end only through the deadline.
    server.addScript({QStringLiteral("C?"), QStringLiteral("H")});
    server.addScript({QStringLiteral("C?"), QStringLiteral("H")});
    DiscoveryOptions o = localOptions(server);
    o.timeout = std::chrono::milliseconds(2000);
    o.resolveSrv = resolverOf({{"_imaps._tcp.example.org", {{"imap.example.org", 993, 0, 0}}}});
    const DiscoveryResult r = QCoro::waitFor(discover(kEmail, true, o));
    QCOMPARE(describe(r.incoming), QStringLiteral("imap.example.org:993 tls"));
    QVERIFY(!r.outgoing);
    // Two connections within the 2000 ms budget show that the second source was still tried after
    // the first one stalled.
    QCOMPARE(server.connectionsSeen(), 2);  // the first source did not use up the whole budget
  }

  void silentResolverTimesOut() {
    ScriptedServer server;
    QVERIFY(server.listen(true));
    server.addScript(serve(200, QByteArray(kDocument).replace("type=\"smtp\"", "type=\"none\"")));
    Release release;
    // The hanging look-ups end when the test does, after the discovery gave up on them.
    const auto letGo = qScopeGuard([&release] {
      // Releasing the hanging look-ups and then processing events lets their coroutines finish
      // before `release` goes out of scope.
      Q_EMIT release.go();
      QCoreApplication::processEvents();
    });
    DiscoveryOptions o = localOptions(server);
    o.timeout = std::chrono::milliseconds(2000);
    // The lambda holds a `QPointer` rather than a raw pointer, so `hangUntil` can see whether the
    // `Release` object still exists before it waits.
    const QPointer<Release> handle(&release);
    o.resolveSrv = [handle](QString name) { return hangUntil(handle, std::move(name)); };
    // The document lacks an outgoing server, so DNS is waited for, up to the deadline.
    const DiscoveryResult r = QCoro::waitFor(discover(kEmail, false, o));
    // The document's IMAP result is kept even though the look-ups never answered before the
    // deadline.
    QCOMPARE(describe(r.imap), QStringLiteral("imap.example.org:143 starttls local"));
    QVERIFY(!r.outgoing);
  }

  void rejectsUnusableAddresses_data() {
    QTest::addColumn<QString>("email");
    QTest::newRow("no at") << "example.org";
    QTest::newRow("empty local part") << "@example.org";
    QTest::newRow("no domain") << "jane@";
    QTest::newRow("single label") << "jane@localhost";
    QTest::newRow("line break") << "jane\r\n@example.org";
    QTest::newRow("bad host") << "jane@exa mple.org";
  }
  void rejectsUnusableAddresses() {
    QFETCH(QString, email);
    ScriptedServer server;
    QVERIFY(server.listen(true));
    DiscoveryOptions o = localOptions(server);
    // The resolver would answer for `example.org`, so an empty result with no connections shows
    // that each address is refused before any look-up or fetch.
    o.resolveSrv = resolverOf({{"_imaps._tcp.example.org", {{"imap.example.org", 993, 0, 0}}}});
    const DiscoveryResult r = QCoro::waitFor(discover(email, true, o));
    QVERIFY(r.empty());
    QCOMPARE(server.connectionsSeen(), 0);
  }
};

QTEST_GUILESS_MAIN(TestDiscover)
#include "tst_discover.moc"
