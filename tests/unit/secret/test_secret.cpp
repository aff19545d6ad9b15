// Password protection through the real Secret Service of the test's own session.
#include <QTest>
#include <QCoro/QCoroTask>

#include "app/mail/secret.h"
#include "platform/os/data_protection.h"
#include "tests/unit/secret/keyring_probe.h"

namespace {
QByteArray blobOf(const QString &stored) {
  return QByteArray::fromBase64(stored.mid(3).toLatin1());
}
QString b64(const QByteArray &bytes) { return QStringLiteral("b64:") + QString::fromLatin1(bytes.toBase64()); }
}  // namespace

class TestSecret : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The first key of this keyring: made, since the unlocked keyring holds none.
  void initTestCase() {
    QCOMPARE(keyringprobe::masterKeyItems(), 0);
    QVERIFY(QCoro::waitFor(platform::os::obtainDataProtectionKey()).ok());
    QCOMPARE(keyringprobe::masterKeyItems(), 1);
  }

  void roundTrip_data() {
    QTest::addColumn<QString>("password");
    QTest::newRow("ascii") << "hunter2";
    QTest::newRow("accents and symbols") << QString::fromUtf8("pässwörd €✓ 𝄞 日本");
    QTest::newRow("long") << QString(5000, QLatin1Char('x'));
    QTest::newRow("empty") << "";
  }
  void roundTrip() {
    QFETCH(QString, password);
    const QString stored = velun::protectSecret(password);
    QVERIFY(stored.startsWith("dp:"));
    QVERIFY(stored.size() > 3);
    QCOMPARE(velun::unprotectSecret(stored), password);
    // version 1, 12-byte nonce, ciphertext as long as the UTF-8 text, 16-byte tag
    const QByteArray blob = blobOf(stored);
    QCOMPARE(blob.size(), 1 + 12 + password.toUtf8().size() + 16);
    QCOMPARE(blob.at(0), char(1));
    if (!password.isEmpty()) QVERIFY(!blob.contains(password.toUtf8()));
  }

  void eachProtectionIsFresh() {
    const QString a = velun::protectSecret("same");
    const QString b = velun::protectSecret("same");
    QVERIFY(a != b);  // a new nonce each time
    QCOMPARE(velun::unprotectSecret(a), velun::unprotectSecret(b));
  }

  // One key for the user, kept in the keyring: a new process (cache forgotten) reads old blobs.
  void theKeyLivesInTheKeyring() {
    const QString stored = velun::protectSecret("persist");
    QCOMPARE(keyringprobe::masterKeyItems(), 1);
    platform::os::forgetDataProtectionKeyForTesting();
    QCOMPARE(velun::unprotectSecret(stored), QString());  // the keyring is read only when asked
    QVERIFY(QCoro::waitFor(platform::os::obtainDataProtectionKey()).ok());
    QCOMPARE(velun::unprotectSecret(stored), QString("persist"));
    velun::protectSecret("again");
    QCOMPARE(keyringprobe::masterKeyItems(), 1);
  }

  void storedFormsThatGiveNothing_data() {
    QTest::addColumn<QString>("stored");
    const QString good = velun::protectSecret("secret");
    QByteArray tampered = blobOf(good);
    tampered[tampered.size() - 1] = char(tampered.at(tampered.size() - 1) ^ 1);
    QByteArray flipped = blobOf(good);
    flipped[14] = char(flipped.at(14) ^ 0x20);
    QByteArray version2 = blobOf(good);
    version2[0] = 2;
    QTest::newRow("ss: reference") << "ss:account-1";
    QTest::newRow("empty") << "";
    QTest::newRow("no prefix") << "hunter2";
    QTest::newRow("dp: not base64") << "dp:%%%not-base64%%%";
    QTest::newRow("dp: base64 with a space") << "dp:" + good.mid(3, 8) + " " + good.mid(11);
    QTest::newRow("dp: short blob") << "dp:" + QString::fromLatin1(QByteArray(20, 1).toBase64());
    QTest::newRow("dp: tag changed") << "dp:" + QString::fromLatin1(tampered.toBase64());
    QTest::newRow("dp: ciphertext changed") << "dp:" + QString::fromLatin1(flipped.toBase64());
    QTest::newRow("dp: other version") << "dp:" + QString::fromLatin1(version2.toBase64());
    QTest::newRow("prefix in capitals") << "DP:" + good.mid(3);
    QTest::newRow("b64 prefix in capitals") << "B64:" + QString::fromLatin1(QByteArray("x").toBase64());
    QTest::newRow("b64: not base64") << "b64:***";
    QTest::newRow("b64: malformed UTF-8") << b64("ab\xff\xfe");
    QTest::newRow("b64: overlong UTF-8") << b64("\xc0\xaf");
  }
  void storedFormsThatGiveNothing() {
    QFETCH(QString, stored);
    QCOMPARE(velun::unprotectSecret(stored), QString());
  }

  void legacyEncodedForm() {
    QCOMPARE(velun::unprotectSecret(b64(QString::fromUtf8("héllo wörld").toUtf8())), QString::fromUtf8("héllo wörld"));
    QCOMPARE(velun::unprotectSecret("b64:"), QString());
    const auto again = velun::reprotectLegacySecret(b64("old pass"));
    QVERIFY(again);
    QVERIFY(again->startsWith("dp:"));
    QCOMPARE(velun::unprotectSecret(*again), QString("old pass"));
    QVERIFY(!velun::reprotectLegacySecret("b64:***"));
    QVERIFY(!velun::reprotectLegacySecret(*again));
  }

  // Last: it leaves the keyring locked. A locked key is not a missing key: nothing is made
  // over it, and protection fails instead of producing a form nobody could read later.
  void aLockedKeyringIsNeverReplaced() {
    const QString before = velun::protectSecret("before lock");
    QCOMPARE(keyringprobe::masterKeyItems(), 1);
    QVERIFY(keyringprobe::lockAll());
    platform::os::forgetDataProtectionKeyForTesting();
    bool threw = false;
    try {
      velun::protectSecret("while locked");
    } catch (const std::runtime_error &e) {
      threw = true;
      QVERIFY(QString::fromUtf8(e.what()).contains("cannot be stored protected"));
    }
    QVERIFY(threw);
    QCOMPARE(velun::unprotectSecret(before), QString());
    QCOMPARE(keyringprobe::masterKeyItems(), 1);
  }
};

QTEST_GUILESS_MAIN(TestSecret)
#include "test_secret.moc"
