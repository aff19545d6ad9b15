// The account settings where no password can be stored protected (no keyring at all).
#include "app/settings.h"
#include "app/ui/account_dialog.h"
#include "app/ui/common/note.h"
#include "tests/ui/account_settings/settings_fixture.h"
#include "tests/unit/hub_fake/hub_fixture.h"

#include <QFile>
#include <QLabel>
#include <QTest>

using namespace velun;
using namespace velun::ui;
using namespace settingstest;

class TstAccountSettingsNoKeyring : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() {
    // With no session bus address no keyring can be reached. If one is set, the test fails here
    // instead of running in the wrong setup.
    QVERIFY(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
    hubfake::resetMailState();
    // English is fixed because the error texts below are matched by their English start.
    Settings::instance().update(SettingsUpdate{.lang = QStringLiteral("en")});
  }

  void saveWritesNothing() {
    const AccountPtr a = storedAccount();
    // A full copy is kept, so the comparison after the refused save covers every field of the
    // account.
    const Account before = *a;
    FakeServices fake;
    OpenDialog d;
    d.open(a, fake.services());
    d.type(QStringLiteral("settingsName"), QStringLiteral("Changed"));
    d.dialog->showTab(2);
    d.type(QStringLiteral("settingsInHost"), QStringLiteral("other.example.net"));
    d.type(QStringLiteral("settingsPassword"), QStringLiteral("pw"));
    d.click(QStringLiteral("settingsSave"));
    auto *note = d.find<Note>(QStringLiteral("settingsSaveError"));
    QTRY_VERIFY(note->isVisible());
    QVERIFY(note->text().startsWith(QStringLiteral("The password cannot be stored protected")));
    // After the refused save the dialog stays open, the account is unchanged, nothing reconnects
    // and no account file is written.
    QVERIFY(!*d.closed);
    QCOMPARE(*a, before);
    QVERIFY(fake.reconnected.isEmpty());
    QVERIFY(!QFile::exists(AccountStore::instance().file()));
    // Without a new password the rest is saved.
    d.type(QStringLiteral("settingsPassword"), QString());
    // Once the password field is empty the save goes through: the name changes and the stored
    // secret is kept as before.
    d.save();
    QCOMPARE(a->name, QStringLiteral("Changed"));
    QCOMPARE(a->secret, before.secret);
    settle();
  }

  void testTriesNoServer() {
    const AccountPtr a = storedAccount();
    FakeServices fake;
    OpenDialog d;
    d.open(a, fake.services());
    d.dialog->showTab(2);
    d.type(QStringLiteral("settingsPassword"), QStringLiteral("pw"));
    d.click(QStringLiteral("settingsTest"));
    // The test button with a new password gives the same error, without any fake server test and
    // with the testing state already cleared.
    QTRY_VERIFY(d.dialog->testMessage().has_value());
    QVERIFY(d.dialog->testMessage()->startsWith(QStringLiteral("The password cannot be stored protected")));
    // The visible label shows exactly the dialog's test message.
    QCOMPARE(d.find<QLabel>(QStringLiteral("settingsTestMessage"))->text(), *d.dialog->testMessage());
    QVERIFY(!d.dialog->testing());
    QVERIFY(fake.tested.isEmpty());
    d = OpenDialog{};
    settle();
  }
};

// QTEST_MAIN supplies main and the application object for this test class.
QTEST_MAIN(TstAccountSettingsNoKeyring)
#include "tst_account_settings_nokeyring.moc"
