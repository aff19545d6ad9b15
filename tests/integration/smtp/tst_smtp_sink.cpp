// The SMTP client against a real server (the aiosmtpd sink on loopback): every way in, AUTH
// PLAIN and LOGIN, and messages that must arrive exactly as sent.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include "app/mail/smtp.h"
#include "tests/support/mail_servers.h"
#include "tests/support/test_support.h"
#include "tests/unit/smtp/smtp_outcome.h"

using smtptest::Outcome;
using testsupport::SmtpSink;
using velun::ServerSettings;
using platform::mail::ClientOptions;
using velun::SmtpSender;

namespace {

// The sink's extra port that offers AUTH LOGIN only (after STARTTLS).
constexpr int kLoginOnlyOffset = 26;

const QString kUser = QStringLiteral("test@example.org");
const QString kPassword = QStringLiteral("secret");

// An invalid metaJson yields an empty object, so each field check below then fails on its default
// value rather than crashing.
QJsonObject meta(const SmtpSink::Received &r) { return QJsonDocument::fromJson(r.metaJson).object(); }

// A message with CRLF line ends, lines that start with dots and a final line end.
QByteArray messageOf(qsizetype approxSize, const QByteArray &subject) {
  QByteArray m = "From: test@example.org\r\nTo: a@example.net\r\nSubject: " + subject +
                 "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  // The lines cover dot-stuffing (".", "..", ".leading dot"), multi-byte UTF-8, an empty line and
  // a 76-character line.
  const QList<QByteArray> lines{".", "..", ".leading dot", "plain text line with some words in it",
                                "\xc3\xa9t\xc3\xa9 \xe2\x80\x94 UTF-8", "", QByteArray(76, 'x')};
  // Whole lines are appended until the size reaches approxSize, so the result can overshoot by one
  // line plus CRLF. Every line ends in CRLF, so the message always ends with a line end.
  for (int i = 0; m.size() < approxSize; ++i) m += lines[i % lines.size()] + "\r\n";
  return m;
}

// Options that trust the test CA.
ClientOptions trusting() {
  ClientOptions o;
  o.extraCaCertificates = testsupport::caCertificates();
  return o;
}

}  // namespace

class TestSmtpSink : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // One sink serves every test, and its received() list only grows. That is why each test records
  // `before` and reads the message at that index.
  void initTestCase() { QVERIFY(sink_.start()); }

  void delivers_data() {
    QTest::addColumn<int>("offset");
    QTest::addColumn<QString>("security");
    // The offset is added to sink_.base(), so this row connects to base + 25.
    QTest::newRow("port 25, STARTTLS, PLAIN") << 25 << "starttls";
    QTest::newRow("submission, STARTTLS, PLAIN") << 587 << "starttls";
    QTest::newRow("implicit TLS, PLAIN") << 465 << "ssl";
    QTest::newRow("STARTTLS, LOGIN only") << kLoginOnlyOffset << "starttls";
  }
  void delivers() {
    QFETCH(int, offset);
    QFETCH(QString, security);
    const int before = int(sink_.received().size());
    // The data tag becomes the Subject, so each row's message differs from the others'.
    const QByteArray raw = messageOf(4000, QTest::currentDataTag());
    SmtpSender sender(ServerSettings{"localhost", sink_.base() + offset, security}, kUser, kPassword, "example.org", trusting());
    const Outcome out = smtptest::runSend(sender, QString::fromUtf8(raw), kUser, {"a@example.net", "b@example.net"});
    QVERIFY2(out.ok, qPrintable(out.text));
    // Waiting for before + 1 messages means value(before) below is the message this row sent.
    QVERIFY(sink_.waitForMessages(before + 1));
    const SmtpSink::Received got = sink_.received().value(before);
    // The bytes must arrive unchanged, so any dot-stuffing or line-end handling has to round-trip
    // exactly.
    QCOMPARE(got.raw, raw);
    const QJsonObject m = meta(got);
    QCOMPARE(m["port"].toInt(), sink_.base() + offset);
    QCOMPARE(m["mail_from"].toString(), kUser);
    QCOMPARE(m["rcpt_tos"].toArray(), QJsonArray({"a@example.net", "b@example.net"}));
    QCOMPARE(m["mail_options"].toArray(), QJsonArray());
    QCOMPARE(m["auth"].toString(), kUser);
    // TLS is expected on every row, including the STARTTLS ones, because the upgrade happens
    // before AUTH.
    QCOMPARE(m["tls"].toBool(), true);
  }

  void tenMegabytesArriveExactly() {
    const int before = int(sink_.received().size());
    // 10 MiB, sent over implicit TLS only.
    const QByteArray raw = messageOf(10 * 1024 * 1024, "large");
    SmtpSender sender(ServerSettings{"localhost", sink_.smtpsPort(), "ssl"}, kUser, kPassword, "example.org", trusting());
    const Outcome out = smtptest::runSend(sender, QString::fromUtf8(raw), kUser, {"a@example.net"});
    QVERIFY2(out.ok, qPrintable(out.text));
    // Thirty seconds instead of the default wait, to allow for the large transfer.
    QVERIFY(sink_.waitForMessages(before + 1, 30000));
    const SmtpSink::Received got = sink_.received().value(before);
    // Comparing sizes first reports a length mismatch as two numbers.
    QCOMPARE(got.raw.size(), raw.size());
    QVERIFY(got.raw == raw);
  }

  void bareLineEndsArriveAsCrLf() {
    const int before = int(sink_.received().size());
    SmtpSender sender(ServerSettings{"localhost", sink_.smtpsPort(), "ssl"}, kUser, kPassword, "example.org", trusting());
    // Bare LF and bare CR both count as line ends: "line one\rline two" must arrive as "line
    // one\r\nline two\r\n". The dot lines come out as "." after the sink removes the stuffing.
    const Outcome out = smtptest::runSend(sender, "Subject: bare\n\nline one\rline two\n.\r.\n", kUser,
                                          {"a@example.net"});
    QVERIFY2(out.ok, qPrintable(out.text));
    QVERIFY(sink_.waitForMessages(before + 1));
    QCOMPARE(sink_.received().value(before).raw, QByteArray("Subject: bare\r\n\r\nline one\r\nline two\r\n.\r\n.\r\n"));
  }

  void refusals_data() {
    QTest::addColumn<int>("offset");
    QTest::addColumn<QString>("security");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("to");
    QTest::addColumn<QString>("prefix");
    const QStringList ok{"a@example.net"};
    QTest::newRow("wrong password, PLAIN") << 587 << "starttls" << "wrong" << ok << "AUTH : 535 5.7.8";
    QTest::newRow("wrong password, LOGIN") << kLoginOnlyOffset << "starttls" << "wrong" << ok << "AUTH : 535 5.7.8";
    QTest::newRow("refused recipient after a good one")
        << 465 << "ssl" << kPassword << QStringList{"a@example.net", "x@reject.invalid", "b@example.net"}
        << "RCPT : 550 5.1.1 no such user";
    // "none" is the user's choice: nothing is upgraded, and this server will not take AUTH in clear.
    QTest::newRow("security none, AUTH in clear refused") << 25 << "none" << kPassword << ok << "AUTH : 538";
  }
  void refusals() {
    QFETCH(int, offset);
    QFETCH(QString, security);
    QFETCH(QString, password);
    QFETCH(QStringList, to);
    QFETCH(QString, prefix);
    const int before = int(sink_.received().size());
    SmtpSender sender(ServerSettings{"localhost", sink_.base() + offset, security}, kUser, password, "example.org", trusting());
    const Outcome out = smtptest::runSend(sender, "Subject: no\r\n\r\nno\r\n", kUser, to);
    QVERIFY(!out.ok && out.smtpError);
    // The prefix names the failing command and the server's code, e.g. "AUTH : 535 5.7.8".
    QVERIFY2(out.text.startsWith(prefix), qPrintable(out.text));
    // Neither the password nor its base64 form, the form AUTH PLAIN and LOGIN put on the wire, may
    // appear in the error text.
    QVERIFY(!out.text.contains(password));
    QVERIFY(!out.text.contains(QString::fromLatin1(password.toUtf8().toBase64())));
    // After a refusal the sender must have given up its socket.
    QVERIFY(!sender.socket);
    QCOMPARE(sink_.received().size(), before);
  }

  void connectionTest_data() {
    QTest::addColumn<int>("offset");
    QTest::addColumn<QString>("security");
    QTest::newRow("submission") << 587 << "starttls";
    QTest::newRow("implicit TLS") << 465 << "ssl";
    QTest::newRow("LOGIN only") << kLoginOnlyOffset << "starttls";
  }
  void connectionTest() {
    QFETCH(int, offset);
    QFETCH(QString, security);
    SmtpSender sender(ServerSettings{"localhost", sink_.base() + offset, security}, kUser, kPassword, "example.org", trusting());
    // runTest checks the connection without a message, and must likewise leave no socket behind.
    const Outcome out = smtptest::runTest(sender);
    QVERIFY2(out.ok, qPrintable(out.text));
    QVERIFY(!sender.socket);
  }

  void untrustedServerRefused_data() {
    QTest::addColumn<int>("offset");
    QTest::addColumn<QString>("security");
    QTest::newRow("implicit TLS") << 465 << "ssl";
    QTest::newRow("STARTTLS") << 587 << "starttls";
  }
  void untrustedServerRefused() {
    QFETCH(int, offset);
    QFETCH(QString, security);
    SmtpSender sender(ServerSettings{"localhost", sink_.base() + offset, security}, kUser, kPassword, "example.org",
                      ClientOptions());
    const Outcome out = smtptest::runTest(sender);
    QVERIFY(!out.ok && !out.smtpError);
    // The exact text is compared, so any change in its wording breaks this test.
    QCOMPARE(out.text, QStringLiteral("certificate verification failed: untrusted"));
  }

 private:
  // Started in initTestCase and kept for the whole run, so messages from earlier tests stay in
  // received().
  SmtpSink sink_;
};

QTEST_MAIN(TestSmtpSink)
#include "tst_smtp_sink.moc"
