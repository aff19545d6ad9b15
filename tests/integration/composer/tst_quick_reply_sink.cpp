// Quick replies reaching a real SMTP server (the aiosmtpd sink on loopback) through the hub:
// what the server received, and a refused recipient told by toast.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/settings.h"
#include "app/ui/composer/quick_reply.h"
#include "tests/support/mail_servers.h"
#include "tests/support/test_support.h"
#include "tests/unit/hub_fake/hub_fixture.h"
#include "tests/unit/net/task_wait.h"

using namespace velun;
using platform::mail::MimeMessage;
using testsupport::SmtpSink;
using velun::ui::ToastOptions;

namespace {

// One call of the toast callback that send hands to sendQuickReply, kept so a test can check how
// many toasts came, their wording, icon, seconds and whether an action was offered.
struct ToastSeen {
  QString text;
  ToastOptions options;
};

// The message being answered, addressed to the test account with carol and dan in Cc and a
// References chain. The from bytes are pasted raw after "From: ", so a caller can append further
// header lines (listMessageGoesToItsAuthor adds a Sender line this way).
QByteArray answered(const QByteArray &from) {
  return "From: " + from + "\r\nTo: Test <test@example.org>\r\nCc: carol@example.net, dan@example.net\r\n"
         "Subject: Plans\r\nDate: Thu, 05 Mar 2026 09:07:00 +0000\r\nMessage-ID: <plans-2@example.net>\r\n"
         "References: <plans-1@example.net>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
         "Shall we meet?\r\n";
}

}  // namespace

class TestQuickReplySink : public QObject {
  Q_OBJECT

  SmtpSink sink_;
  AccountPtr account_;
  QList<ToastSeen> toasts_;

  // Wraps the raw message in a Msg of account_, runs sendQuickReply until it finishes and returns
  // its result; every toast it raises is appended to toasts_.
  bool send(const QByteArray &raw, const QString &text) {
    const MsgPtr m = std::make_shared<Msg>(account_, nullptr, MimeMessage::parse(raw));
    return tasktest::await(composer::sendQuickReply(
        m, text, [this](QString t, ToastOptions o) { toasts_.append({t, o}); }));
  }

 private Q_SLOTS:
  // The sink is started once for the whole class and keeps everything it receives, so each test
  // notes the count before sending and reads the message at that index.
  void initTestCase() {
    QVERIFY(sink_.start());
  }

  void init() {
    hubfake::resetMailState();
    // Lets the hub accept the test certificates the sink presents after STARTTLS.
    MailHub::instance().setExtraCaCertificates(testsupport::caCertificates());
    // POP3: no Sent copy, so the SMTP server is all there is.
    account_ = std::make_shared<Account>();
    account_->id = Account::newId();
    account_->email = QStringLiteral("test@example.org");
    account_->name = QStringLiteral("Test");
    account_->protocol = QStringLiteral("pop");
    account_->login = account_->email;
    // The stored secret is "b64:" followed by the Base64 of the password, the same form the
    // Dovecot tests use.
    account_->secret = QStringLiteral("b64:") + QString::fromLatin1(QByteArray("secret").toBase64());
    // Outgoing mail goes to the sink's submission port, upgraded by STARTTLS.
    account_->outgoing = ServerSettings{QStringLiteral("localhost"), sink_.submissionPort(), QStringLiteral("starttls")};
    account_->signatureHtml = false;
    account_->signature = QStringLiteral("Test");
    QVERIFY(tasktest::await(AccountStore::instance().add(account_)));
    toasts_.clear();
  }
  void cleanup() { hubfake::resetMailState(); }

  // Sent at once, even with an undo delay set for the composer.
  void sentToTheSenderOnly() {
    // An undo delay of ten seconds is set, yet waitForMessages must still see the message, so a
    // quick reply does not wait for it.
    Settings::instance().update({.lang = QStringLiteral("en"), .undoSend = 10});
    const int before = int(sink_.received().size());
    QVERIFY(send(answered("Bob <bob@example.net>"), QStringLiteral("Yes, at 10.\n")));
    QVERIFY(sink_.waitForMessages(before + 1));
    const SmtpSink::Received got = sink_.received().at(before);
    const QJsonObject meta = QJsonDocument::fromJson(got.metaJson).object();
    QCOMPARE(meta.value("mail_from").toString(), QStringLiteral("test@example.org"));
    // Only the sender is a recipient: neither the Cc addresses nor the account itself is added.
    QCOMPARE(meta.value("rcpt_tos").toArray(), QJsonArray({"bob@example.net"}));
    QCOMPARE(meta.value("auth").toString(), QStringLiteral("test@example.org"));

    const MimeMessagePtr m = MimeMessage::parse(got.raw);
    QCOMPARE(m->header("From").value_or(QString()), QStringLiteral("Test <test@example.org>"));
    QCOMPARE(m->header("To").value_or(QString()), QStringLiteral("Bob <bob@example.net>"));
    QVERIFY(!m->header("Cc") && !m->header("Bcc"));
    QCOMPARE(m->subject().value_or(QString()), QStringLiteral("Re: Plans"));
    QCOMPARE(m->inReplyTo(), QStringLiteral("<plans-2@example.net>"));
    QCOMPARE(m->references(), QStringLiteral("<plans-1@example.net> <plans-2@example.net>"));
    QVERIFY(got.raw.contains("Content-Type: multipart/alternative"));
    const QString plain = m->textPlain().value_or(QString());
    // The plain part is the typed text, blank lines, the "-- " signature separator and "Test",
    // then a line starting "On " that attributes the quote.
    QVERIFY2(plain.startsWith(QStringLiteral("Yes, at 10.\n\n\n-- \nTest\n\nOn ")), qPrintable(plain));
    // The quote ends with "> " lines built from the original body "Shall we meet?".
    QVERIFY2(plain.endsWith(QStringLiteral(", Bob <bob@example.net> wrote :\n> Shall we meet?\n> ")), qPrintable(plain));
    QVERIFY(m->textHtml().value_or(QString()).contains(QStringLiteral("Yes, at 10.\n</div>")));

    // Exactly one toast on success: "Reply sent", check_circle, four seconds, no action.
    QCOMPARE(toasts_.size(), 1);
    QCOMPARE(toasts_[0].text, QStringLiteral("Reply sent"));
    QCOMPARE(toasts_[0].options.icon, QStringLiteral("check_circle"));
    QCOMPARE(toasts_[0].options.seconds, 4);
    QVERIFY(!toasts_[0].options.action);
  }

  // The reply goes to the one address the sender line names, whatever its display name holds;
  // the name travels quoted, and RFC 2047 encoded where it is not ASCII.
  void recipientOfAHostileName_data() {
    // Each row gives the From header to answer, the display name the sent To must parse back to,
    // and bytes that must appear in the raw sent message.
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("address and comma in the name")
        << QByteArray("\"boss@corp.fr, Jean\" <jean@ex.org>") << "boss@corp.fr, Jean"
        << QByteArray("To: \"boss@corp.fr, Jean\" <jean@ex.org>\r\n");
    // Here only the address and line end are required on the wire, leaving the quoting of the
    // embedded quotes open; the next row only requires an RFC 2047 encoded word right after "To:
    // ".
    QTest::newRow("semicolon and quotes") << QByteArray("\"a@b.org; \\\"Q\\\"\" <jean@ex.org>")
                                          << "a@b.org; \"Q\"" << QByteArray("<jean@ex.org>\r\n");
    QTest::newRow("not ASCII") << QByteArray("=?utf-8?q?L=C3=A9a=2C_boss=40corp=2Efr?= <jean@ex.org>")
                               << QString::fromUtf8("Léa, boss@corp.fr") << QByteArray("To: =?");
  }
  void recipientOfAHostileName() {
    QFETCH(QByteArray, from);
    QFETCH(QString, name);
    QFETCH(QByteArray, wire);
    const int before = int(sink_.received().size());
    QVERIFY(send(answered(from), QStringLiteral("Ok")));
    QVERIFY(sink_.waitForMessages(before + 1));
    const SmtpSink::Received got = sink_.received().at(before);
    QCOMPARE(QJsonDocument::fromJson(got.metaJson).object().value("rcpt_tos").toArray(), QJsonArray({"jean@ex.org"}));
    QVERIFY2(got.raw.contains(wire), got.raw.constData());
    const MimeMessagePtr m = MimeMessage::parse(got.raw);
    QCOMPARE(m->to(), (QList<platform::mail::MailAddress>{{name, QStringLiteral("jean@ex.org")}}));
  }

  // Typed text never names a file to send.
  void localFileStaysHome() {
    // A file of known bytes is planted on disk and named in an img tag of the typed text; neither
    // those bytes nor their Base64 may appear in what the sink received.
    const QByteArray secret = "planted secret: id_rsa 0123456789";
    const QString planted = testsupport::makeTempDir(QStringLiteral("planted")) + QStringLiteral("/key.png");
    QFile f(planted);
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(secret) == secret.size());
    f.close();
    const int before = int(sink_.received().size());
    QVERIFY(send(answered("Bob <bob@example.net>"), QStringLiteral("Ok\n<img src=\"%1\">").arg(planted)));
    QVERIFY(sink_.waitForMessages(before + 1));
    const QByteArray got = sink_.received().at(before).raw;
    QVERIFY(!got.contains(secret.toBase64()) && !got.contains(secret));
    QVERIFY(got.contains("Content-Type: multipart/alternative"));
  }

  // A list message (Sender, no Reply-To) is answered to its author, never to the list's bounces.
  void listMessageGoesToItsAuthor() {
    const int before = int(sink_.received().size());
    // The Sender line rides in through the from argument, and the envelope still goes to bob
    // alone.
    QVERIFY(send(answered("Bob <bob@example.net>\r\nSender: list-bounces@lists.example.net"), QStringLiteral("Ok")));
    QVERIFY(sink_.waitForMessages(before + 1));
    QCOMPARE(QJsonDocument::fromJson(sink_.received().at(before).metaJson).object().value("rcpt_tos").toArray(),
             QJsonArray({"bob@example.net"}));
  }

  // A message without a subject is answered as "Re: ", the blank after the colon included.
  void replyToNoSubject() {
    QByteArray raw = answered("Bob <bob@example.net>");
    // The answered message loses its Subject line entirely.
    raw.replace("Subject: Plans\r\n", "");
    const int before = int(sink_.received().size());
    QVERIFY(send(raw, QStringLiteral("Ok")));
    QVERIFY(sink_.waitForMessages(before + 1));
    const QByteArray got = sink_.received().at(before).raw;
    QVERIFY2(got.contains("\r\nSubject: Re: \r\n"), got.constData());
  }

  void refusedRecipientIsToasted() {
    // In French, a recipient the sink refuses gives a single toast holding the failing SMTP
    // command and its 550 code, shown with the report icon for eight seconds, and the sink
    // receives nothing.
    Settings::instance().update({.lang = QStringLiteral("fr")});
    const int before = int(sink_.received().size());
    QVERIFY(!send(answered("nobody@reject.invalid"), QStringLiteral("Bonjour")));
    QCOMPARE(toasts_.size(), 1);
    QVERIFY2(toasts_[0].text.startsWith(QString::fromUtf8("Échec de l'envoi : RCPT")), qPrintable(toasts_[0].text));
    QVERIFY2(toasts_[0].text.contains(QStringLiteral("550")), qPrintable(toasts_[0].text));
    QCOMPARE(toasts_[0].options.icon, QStringLiteral("report"));
    QCOMPARE(toasts_[0].options.seconds, 8);
    QVERIFY(!toasts_[0].options.action);
    QCOMPARE(int(sink_.received().size()), before);
  }
};

QTEST_GUILESS_MAIN(TestQuickReplySink)
#include "tst_quick_reply_sink.moc"
