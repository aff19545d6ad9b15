// Password protection with no Secret Service at all (no session bus).
#include <QTest>

#include "app/mail/secret.h"

class TestSecretAbsent : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void protectionFailsLoudly() {
    QVERIFY(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
    bool threw = false;
    try {
      velun::protectSecret("pw");
    } catch (const std::runtime_error &e) {
      threw = true;
      QVERIFY(QString::fromUtf8(e.what()).startsWith("The password cannot be stored protected"));
    }
    QVERIFY(threw);
  }

  void unprotectionGivesNothing() {
    // A well-formed blob made elsewhere: without the key it reads as "".
    QByteArray blob(1 + 12 + 4 + 16, 0);
    blob[0] = 1;
    QCOMPARE(velun::unprotectSecret("dp:" + QString::fromLatin1(blob.toBase64())), QString());
    // The encoded form needs no keyring.
    QCOMPARE(velun::unprotectSecret("b64:" + QString::fromLatin1(QByteArray("plain").toBase64())), QString("plain"));
    QVERIFY(!velun::reprotectLegacySecret("b64:" + QString::fromLatin1(QByteArray("plain").toBase64())));
  }
};

QTEST_GUILESS_MAIN(TestSecretAbsent)
#include "test_secret_absent.moc"
