// The signature's HTML preview in the real web view: the code is drawn on white, and its own
// scripts do not run.
#include "app/settings.h"
#include "app/ui/account_settings.h"
#include "app/ui/theme.h"
#include "platform/plugins/testing/fake_plugins.h"
#include "platform/plugins/web_view.h"
#include "platform/plugins/native_plugins.h"
#include "tests/support/shots.h"
#include "tests/ui/account_settings/settings_fixture.h"
#include "tests/unit/hub_fake/hub_fixture.h"

#include <QApplication>
#include <QTest>

using namespace velun;
using namespace velun::ui;
using namespace settingstest;

// Each test slot shares this registrar, so the web view factory registered once in initTestCase
// stays available to every slot.
class TstAccountSettingsLook : public QObject {
  Q_OBJECT

  platform::plugins::testing::FakeRegistrar registrar_;

 private Q_SLOTS:
  void initTestCase() {
    registerFonts();
    // This fills registrar_, so the findPlugin call below returns a real web view factory and the
    // preview is rendered by the engine.
    platform::plugins::registerWebView(&registrar_);
  }

  void previewDrawsTheCodeWithoutItsScripts() {
    hubfake::resetMailState();
    // The dark theme is switched on, yet the final pixel check still expects white inside the
    // preview.
    Settings::instance().update({.lang = QStringLiteral("fr"), .dark = true});
    const AccountPtr a = storedAccount();
    // If the script ran, it would empty the page, so no dark ink would appear and the wait below
    // would time out.
    a->signature = QStringLiteral(
        "<p style=\"font-size:40px;font-weight:bold\">Ann Example</p>"
        "<script>document.body.innerHTML = '';</script>");
    FakeServices fake;
    OpenDialog d;
    d.open(a, fake.services(platform::plugins::findPlugin<platform::plugins::WebViewFactory>(&registrar_)));
    d.dialog->showTab(1);
    QCOMPARE(d.dialog->mode(), SigMode::code);
    QWidget *box = d.find<QWidget>(QStringLiteral("signaturePreview"));
    QVERIFY(box);
    QTRY_VERIFY(d.dialog->previewReady());
    // The box's origin is mapped into host coordinates because the host's whole window is what
    // gets grabbed.
    const QRect area(box->mapTo(d.host.get(), QPoint(0, 0)), box->size());
    QImage shot;
    // Each attempt grabs again into shot, so the saved image is the one that passed. The 4-pixel
    // inset skips the box edges, and the 20-second limit allows for slow rendering.
    QTRY_VERIFY_WITH_TIMEOUT(testsupport::hasDarkInk(shot = d.host->grab().toImage(), area.adjusted(4, 4, -4, -4)), 20000);
    const QString dir = qEnvironmentVariable("VELUN_SCREENSHOT_DIR");
    if (!dir.isEmpty()) shot.save(dir + QStringLiteral("/account-settings-code.png"));
    // White around the text.
    QCOMPARE(shot.pixelColor(area.right() - 8, area.bottom() - 8), QColor(Qt::white));
    // The dialog is torn down before settle, so its cleanup happens inside this test.
    d = OpenDialog{};
    settle();
  }
};

int main(int argc, char **argv) {
  // This attribute, and the scheme registration below, are done before the QApplication is built.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  platform::plugins::registerPageScheme();
  // No look-up leaves the machine.
  int appArgc = 3;
  char program[] = "tst_account_settings_look", engineArgs[] = "--webEngineArgs",
       rules[] = "--host-resolver-rules=MAP * ~NOTFOUND";
  char *appArgv[] = {program, engineArgs, rules, nullptr};
  QApplication app(appArgc, appArgv);
  TstAccountSettingsLook test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_account_settings_look.moc"
