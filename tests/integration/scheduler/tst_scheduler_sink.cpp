// Queued messages reaching a real SMTP server (the aiosmtpd sink on loopback) through the mail
// hub's sending: one missed while the program was not running, sent by the first examination,
// and one sent by the periodic examination once the driven clock reaches it.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QCoro/QCoroTask>

#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/mail/scheduler.h"
#include "app/mail/secret.h"
#include "app/mail/smtp.h"
#include "platform/mail/mime/mime_message.h"
#include "tests/support/mail_servers.h"
#include "tests/support/test_support.h"

using platform::mail::MimeMessage;
using platform::mail::MimeMessagePtr;
using testsupport::SmtpSink;
using velun::Account;
using velun::AccountPtr;
using velun::AccountStore;
using velun::Scheduler;

namespace {

const QString kUser = QStringLiteral("test@example.org");
const QString kPassword = QStringLiteral("secret");

// Carries a Bcc header, a Date and a Message-ID, so the test can check what sending strips,
// replaces and keeps. The body holds 8-bit UTF-8 bytes and a line that starts with a dot.
QByteArray rawMessage(const QByteArray &subject) {
  return "From: test@example.org\r\nTo: a@example.net\r\nBcc: hidden@example.net\r\nSubject: " + subject +
         "\r\nDate: Thu, 05 Mar 2026 09:07:00 +0000\r\nMessage-ID: <" + subject + "@example.org>"
         "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\n\r\n\xc3\xa9t\xc3\xa9\r\n.leading dot\r\n";
}

// The sink records each message's envelope as JSON; this returns that object so its rcpt_tos list
// can be read.
QJsonObject meta(const SmtpSink::Received &r) { return QJsonDocument::fromJson(r.metaJson).object(); }

}  // namespace

class TestSchedulerSink : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    // protectSecret takes the key in memory: read it from the keyring first.
    QVERIFY(!QCoro::waitFor(velun::prepareProtection()));
    velun::MailHub::instance().setExtraCaCertificates(testsupport::caCertificates());
    QVERIFY(sink_.start());
  }
  void cleanupTestCase() {
    // Clears the singletons so that nothing queued here outlives the test case.
    Scheduler::resetForTesting();
    AccountStore::resetForTesting();
  }

  void dueMessagesReachTheServer() {
    // A POP3 account: sending copies nothing to a Sent folder, so only the SMTP server is needed.
    auto account = std::make_shared<Account>();
    account->id = QStringLiteral("acc1");
    account->email = kUser;
    account->protocol = QStringLiteral("pop");
    account->login = kUser;
    account->secret = velun::protectSecret(kPassword);
    account->outgoing = velun::ServerSettings{QStringLiteral("localhost"), sink_.smtpsPort(), QStringLiteral("ssl")};
    QCoro::waitFor(AccountStore::instance().add(account));

    Scheduler &sched = Scheduler::instance();
    QDateTime now(QDate(2026, 6, 10), QTime(12, 0), Qt::LocalTime);
    // The lambda captures now by reference, so moving now forward later in the test moves the
    // scheduler's clock with it.
    sched.timing().now = [&now] { return now; };

    const MimeMessagePtr missed = MimeMessage::parse(rawMessage("Missed"));
    const MimeMessagePtr later = MimeMessage::parse(rawMessage("Later"));
    // Missed falls due an hour before now and Later 20 seconds after it, so the first examination
    // sends only Missed.
    QVERIFY(QCoro::waitFor(addOk(&sched, account, missed, now.addSecs(-3600))));
    QVERIFY(QCoro::waitFor(addOk(&sched, account, later, now.addSecs(20))));

    QSignalSpy examined(&sched, &Scheduler::examined);
    sched.start();
    // The first examination may already have run inside start, so a count of 1 skips the wait.
    QVERIFY(examined.count() == 1 || examined.wait(20000));
    QVERIFY(sink_.waitForMessages(1));
    QCOMPARE(sink_.received().size(), 1);

    // Thirty seconds on, Later's time (now plus 20) has passed. Emitting the timer's timeout runs
    // the periodic examination at once instead of waiting out the real interval.
    now = now.addSecs(30);
    QMetaObject::invokeMethod(sched.timer(), "timeout");
    QVERIFY(examined.count() == 2 || examined.wait(20000));
    QVERIFY(sink_.waitForMessages(2));

    const QList<SmtpSink::Received> got = sink_.received();
    QCOMPARE(got.size(), 2);
    for (int i = 0; i < 2; ++i) {
      const MimeMessagePtr sent = MimeMessage::parse(got[i].raw);
      const QByteArray subject = i == 0 ? "Missed" : "Later";
      QCOMPARE(sent->subject().value_or(QString()), QString::fromLatin1(subject));
      // Dated when it leaves, under the id it was queued with.
      QCOMPARE(sent->date().value_or(QDateTime()), QDateTime(QDate(2026, 6, 10), QTime(12, 0, i * 30), Qt::LocalTime));
      QCOMPARE(sent->messageId(), QString::fromLatin1("<" + subject + "@example.org>"));
      QCOMPARE(got[i].raw.count("\r\nDate: "), 1);
      QVERIFY(!got[i].raw.contains("Bcc:"));
      QVERIFY(got[i].raw.contains("\xc3\xa9t\xc3\xa9\r\n.leading dot\r\n"));
      // The Bcc header is gone from the sent message, yet its address is still among the envelope
      // recipients.
      QCOMPARE(meta(got[i])["rcpt_tos"].toArray(), QJsonArray({"a@example.net", "hidden@example.net"}));
    }
    // Once both messages are sent, the queue reads back empty.
    QCOMPARE(QCoro::waitFor(sched._read()).size(), std::size_t(0));
  }

 private:
  // Turns a failed add into false, so the check can fail instead of leaving waitFor on a thrown
  // task.
  static QCoro::Task<bool> addOk(Scheduler *sched, AccountPtr account, MimeMessagePtr message, QDateTime at) {
    try {
      co_await sched->add(std::move(account), std::move(message), std::move(at));
    } catch (const std::exception &) {
      co_return false;
    }
    co_return true;
  }

  SmtpSink sink_;
};

QTEST_GUILESS_MAIN(TestSchedulerSink)
#include "tst_scheduler_sink.moc"
