// The add-account dialog where no password can be stored protected (no keyring at all).
#include "app/settings.h"
#include "app/ui/common/note.h"
#include "tests/ui/account_dialog/dialog_fixture.h"
#include "tests/unit/hub_fake/hub_fixture.h"

#include <QTest>

using namespace velun;
using namespace velun::ui;
using namespace dialogtest;

// Runs with no session bus at all, so no keyring can be reached; Connect must stop before any
// server test and show why.
class TstAccountDialogNoKeyring : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void nothingIsTestedNorStored() {
    // Fails at once if a session bus is set, rather than letting a reachable keyring make the rest
    // pass for the wrong reason.
    QVERIFY(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
    hubfake::resetMailState();
    Settings::instance().update(SettingsUpdate{.lang = QStringLiteral("en")});
    FakeServices fake;
    OpenDialog d;
    d.open(fake.services());
    d.type(QStringLiteral("accountEmail"), QStringLiteral("bob@example.net"));
    d.type(QStringLiteral("accountPassword"), QStringLiteral("pw"));
    d.click(QStringLiteral("accountMode"));
    d.type(QStringLiteral("accountInHost"), QStringLiteral("imap.example.net"));
    d.click(QStringLiteral("accountConnect"));
    // Connect answers asynchronously, so the note is polled until it shows.
    QTRY_VERIFY(d.find<Note>(QStringLiteral("accountError"))->isVisible());
    QVERIFY(d.find<Note>(QStringLiteral("accountError"))->text().startsWith(
        QStringLiteral("The password cannot be stored protected")));
    QVERIFY(!d.dialog->busy());
    QVERIFY(!d.dialog->progress());
    QVERIFY(!d.find<QWidget>(QStringLiteral("accountStatus"))->isVisible());
    QVERIFY(d.button(QStringLiteral("accountConnect"))->isEnabled());
    // The refusal comes before the services are asked to test, before anything is stored, and
    // before the dialog gives an answer.
    QVERIFY(fake.tested.isEmpty());
    QVERIFY(AccountStore::instance().accounts().isEmpty());
    QVERIFY(!d.answer->has_value());
    d = OpenDialog{};
    settle();  // the wait for the dialog's answer ends
  }
};

QTEST_MAIN(TstAccountDialogNoKeyring)
#include "tst_account_dialog_nokeyring.moc"
