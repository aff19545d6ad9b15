// The quick reply: what it builds from the answered message and the typed text (read back as
// a receiver would), and how a failure to build is told.
#include <QTest>

#include "app/mail/mail_hub.h"
#include "app/settings.h"
#include "app/ui/composer/address.h"
#include "app/ui/composer/quick_reply.h"
#include "tests/unit/hub_fake/hub_fixture.h"
#include "tests/unit/net/task_wait.h"

using namespace velun;
using namespace velun::composer;
using velun::ui::ToastOptions;

namespace {

// The fixed time handed to freshHub on every init, so each test starts from the same current time.
const QDateTime kNow(QDate(2026, 12, 14), QTime(10, 0), Qt::LocalTime);

QString addresses(const QList<MailAddress> &list) {
  QStringList out;
  for (const MailAddress &a : list) out << fmtAddr(a);
  return out.join(QStringLiteral(", "));
}

// One call to the toast callback, kept so the test can check its text and options after the send
// has ended.
struct ToastSeen {
  QString text;
  ToastOptions options;
};

}  // namespace

class TestQuickReply : public QObject {
  Q_OBJECT

  std::shared_ptr<hubfake::FakeMailServer> server;
  AccountPtr account;

  // Appends a text/plain UTF-8 Content-Type and the blank line that ends the headers, so callers
  // pass only header lines, each ending in CRLF. The default body's two lines come back quoted as
  // "> hello" and "> second line", and its trailing line break leaves one more quoted line, a lone
  // "> ".
  MsgPtr msgOf(const QByteArray &headers, const QByteArray &body = "hello\r\nsecond line\r\n") {
    return std::make_shared<Msg>(account, nullptr,
                                 MimeMessage::parse(headers + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body));
  }

 private Q_SLOTS:
  // Qt Test runs init before each test function and each data row, so every row gets a new server,
  // hub and account; built then overwrites the signature settings for its row.
  void init() {
    server = std::make_shared<hubfake::FakeMailServer>();
    // The factory returns the same server for whatever it is asked, so every connection the hub
    // opens reaches this one fake.
    hubfake::freshHub(kNow, [this](const auto &, const auto &) { return server; });
    account = hubfake::addFakeAccount(QStringLiteral("me"));  // me@example.org
    account->name = QStringLiteral("Me");
    account->signatureHtml = false;
    account->signature = QStringLiteral("Best,\nMe");
  }
  void cleanup() { hubfake::resetMailState(); }

  // Without a Date header the quote header reads "On null, …".
  void built_data() {
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<bool>("signatureOnReply");
    QTest::addColumn<QString>("signature");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("inReplyTo");
    QTest::addColumn<QString>("references");
    QTest::addColumn<QString>("plain");
    // Me appears in To with other capitals, next to bob and two Cc addresses; the expected
    // recipient is Ann alone.
    const QByteArray many = "From: Ann <ann@example.org>\r\nTo: Me <ME@Example.org>, bob@example.org\r\n"
                            "Cc: cy@example.org, dee@example.org\r\nSubject: plans\r\n"
                            "Message-ID: <m1@example.org>\r\nReferences: <r0@example.org>\r\n";
    // Without a Date header the quote header reads "On null", and every quoted line, including the
    // empty last one, starts with "> ".
    const QString quote = QStringLiteral("\n\nOn null, Ann <ann@example.org> wrote :\n> hello\n> second line\n> ");
    // The typed text ends in "\n", and the signature block "\n\n-- \n..." follows it, which gives
    // three line breaks in a row; "<3 &" also checks the HTML escaping in built.
    QTest::newRow("to the sender only, never Cc")
        << many << true << "Best,\nMe" << " Thanks <3 & more\n" << "Ann <ann@example.org>"
        << "Re: plans" << "<m1@example.org>" << "<r0@example.org> <m1@example.org>"
        << QStringLiteral(" Thanks <3 & more\n\n\n-- \nBest,\nMe") + quote;
    // No Subject gives "Re: ", and with no References header the references are the Message-ID
    // alone; the empty signature adds no "-- " block.
    QTest::newRow("without subject")
        << QByteArray("From: Ann <ann@example.org>\r\nTo: me@example.org\r\nMessage-ID: <m2@example.org>\r\n") << true
        << "" << "ok" << "Ann <ann@example.org>" << "Re: " << "<m2@example.org>" << "<m2@example.org>"
        << QStringLiteral("ok") + quote;
    // signatureOnReply is false, so the signature is left out although it is set. "RE: plans" is
    // kept as it is, and with no Message-ID both threading headers are empty.
    QTest::newRow("known prefix kept")
        << QByteArray("From: Ann <ann@example.org>\r\nTo: me@example.org\r\nSubject: RE: plans\r\n") << false
        << "Best,\nMe" << "ok" << "Ann <ann@example.org>" << "RE: plans" << "" << ""
        << QStringLiteral("ok") + quote;
    QTest::newRow("reply-to wins")
        << QByteArray("Reply-To: list@example.org\r\nFrom: Ann <ann@example.org>\r\nTo: me@example.org\r\n") << false
        << "" << "ok" << "list@example.org" << "Re: " << "" << "" << QStringLiteral("ok") + quote;
    QTest::newRow("own message goes to its To list")
        << QByteArray("From: Me <me@example.org>\r\nTo: bob@example.org, Dan <dan@example.org>\r\n"
                      "Cc: cy@example.org\r\nSubject: sent by me\r\n")
        << false << "" << "ok" << "bob@example.org, Dan <dan@example.org>" << "Re: sent by me" << "" << ""
        << QStringLiteral("ok\n\nOn null, Me <me@example.org> wrote :\n> hello\n> second line\n> ");
    QTest::newRow("empty text: signature and quote only")
        << many << true << "Best,\nMe" << "" << "Ann <ann@example.org>" << "Re: plans" << "<m1@example.org>"
        << "<r0@example.org> <m1@example.org>" << QStringLiteral("\n\n-- \nBest,\nMe") + quote;
    QTest::newRow("blank signature left out")
        << many << true << " \n\t " << "ok" << "Ann <ann@example.org>" << "Re: plans" << "<m1@example.org>"
        << "<r0@example.org> <m1@example.org>" << QStringLiteral("ok") + quote;
  }
  void built() {
    QFETCH(QByteArray, headers);
    QFETCH(bool, signatureOnReply);
    QFETCH(QString, signature);
    QFETCH(QString, typed);
    QFETCH(QString, to);
    QFETCH(QString, subject);
    QFETCH(QString, inReplyTo);
    QFETCH(QString, references);
    QFETCH(QString, plain);
    // Set before the draft is built, because the signature shown in plain comes from the account,
    // not from the draft.
    account->signatureOnReply = signatureOnReply;
    account->signature = signature;
    const MsgPtr orig = msgOf(headers);

    const Draft d = quickReplyDraft(orig, typed);
    QCOMPARE(d.accountId, account->id);
    QCOMPARE(d.orig, orig);
    QCOMPARE(d.subject, subject);
    QVERIFY(!d.html && !d.forward && d.cc.isEmpty() && d.bcc.isEmpty() && d.attachments.isEmpty());

    // Rendering and then parsing the result again reads the reply as a receiver would, not as the
    // draft's fields.
    const MimeMessagePtr m = MimeMessage::parse(tasktest::await(buildMessage(d))->render());
    QCOMPARE(addresses(m->from()), QStringLiteral("Me <me@example.org>"));
    QCOMPARE(addresses(m->to()), to);
    QVERIFY(m->cc().isEmpty());
    QVERIFY(m->bcc().isEmpty());
    QCOMPARE(m->subject().value_or(QStringLiteral("none")), subject.trimmed());  // a header keeps no trailing blank
    QCOMPARE(m->inReplyTo(), inReplyTo);
    QCOMPARE(m->references(), references);
    // value_or("none") makes a missing plain part fail the check instead of matching an empty
    // expectation.
    QCOMPARE(m->textPlain().value_or(QStringLiteral("none")), plain);
    const QString html = m->textHtml().value_or(QString());
    // The HTML part must hold the typed text, escaped by escape(), inside the pre-wrap div; on
    // failure the whole HTML is printed.
    QVERIFY2(html.contains(QStringLiteral("<div style=\"white-space:pre-wrap;font-family:Segoe UI,Arial,sans-serif\">") +
                           escape(typed) + QStringLiteral("</div>")),
             qPrintable(html));
  }

  // A reply that cannot be built is told like a failed send, and is not reported as sent.
  void buildFailureIsToasted() {
    const MsgPtr orig = msgOf("From: Ann <ann@example.org>\r\nSubject: plans\r\n");
    // With the account gone, building the reply fails before anything is sent.
    tasktest::await(AccountStore::instance().remove(account));
    QList<ToastSeen> toasts;
    const bool sent = tasktest::await(sendQuickReply(
        orig, QStringLiteral("hi"), [&toasts](QString text, ToastOptions o) { toasts.append({text, o}); }));
    QVERIFY(!sent);
    // The failure must give exactly one toast: a "report" icon, shown for 8 seconds, with no
    // action.
    QCOMPARE(toasts.size(), 1);
    QCOMPARE(toasts[0].text, QStringLiteral("Sending failed: The sending account no longer exists."));
    QCOMPARE(toasts[0].options.icon, QStringLiteral("report"));
    QCOMPARE(toasts[0].options.seconds, 8);
    QVERIFY(!toasts[0].options.action);
  }
};

QTEST_GUILESS_MAIN(TestQuickReply)
#include "tst_quick_reply.moc"
