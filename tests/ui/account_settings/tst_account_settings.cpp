// The account settings dialog: the form reaching the account only on Save, closing without
// saving, the ports and other edge cases, the picture and the colour, a new password stored
// protected, the signature modes, and the connection test against Dovecot and the SMTP sink.
#include "app/mail/mail_hub.h"
#include "app/mail/secret.h"
#include "app/settings.h"
#include "app/ui/account_dialog.h"
#include "app/ui/common/elided_label.h"
#include "app/ui/common/note.h"
#include "app/ui/common/server_fields.h"
#include "app/ui/html_view.h"
#include "app/ui/common/segmented_choice.h"
#include "app/ui/shell_state.h"
#include "platform/richtext/email_html.h"
#include "platform/richtext/rich_document.h"
#include "platform/richtext/rich_text_controller.h"
#include "tests/support/mail_servers.h"
#include "tests/support/test_support.h"
#include "tests/ui/account_settings/settings_fixture.h"
#include "tests/unit/hub_fake/hub_fixture.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QCoro/QCoroTask>
#include <QTest>

using namespace velun;
using namespace velun::ui;
using namespace settingstest;
using testsupport::DovecotServer;
using testsupport::SmtpSink;
namespace rt = platform::richtext;

namespace {

// Changes only the language setting; tests call it before opening the dialog so that its texts
// come in that language.
void setLanguage(const QString &lang) { Settings::instance().update(SettingsUpdate{.lang = lang}); }

// A small picture file in the test's temporary folder.
QString writePicture(const QString &name, const char *format) {
  // The 4×4 red image is saved in the given format; an empty path comes back if the save fails.
  const QString path = testsupport::makeTempDir(QStringLiteral("pic")) + QLatin1Char('/') + name;
  QImage image(4, 4, QImage::Format_RGB32);
  image.fill(Qt::red);
  if (!image.save(path, format)) return {};
  return path;
}

// Base64 of the file's raw bytes, so expected data URLs are compared with exactly what lies on
// disk.
QString base64Of(const QString &path) { return QString::fromLatin1(testsupport::readFile(path).toBase64()); }

}  // namespace

// The mail servers start once for the whole case; each test then gets fresh fake services, an
// empty store and English, and the dialog and fakes are dropped after it.
class TstAccountSettings : public QObject {
  Q_OBJECT

  std::unique_ptr<DovecotServer> dovecot_;
  // Started against the IMAP test server's base in initTestCase, so outgoing tests have a live
  // SMTP port.
  std::unique_ptr<SmtpSink> sink_;
  // Recreated per test so that its tested and reconnected lists start empty.
  std::unique_ptr<FakeServices> fake_;
  // Handed to the dialog through the services; the preview test reads the last view it made.
  readerfakes::FakeWebViews webViews_;
  // Installed as the image dialog for the whole case; its answer is cleared before each test.
  FakePictures pictures_;
  OpenDialog d_;

  // Fake services with the fake web views; the tests that need the real hub call d_.open directly
  // instead.
  void open(const AccountPtr &a) { d_.open(a, fake_->services(&webViews_)); }

 private Q_SLOTS:
  void initTestCase() {
    // protectSecret takes the key in memory: read it from the keyring first.
    QVERIFY(!QCoro::waitFor(velun::prepareProtection()));
    // Every picture pick now answers with pictures_.answer; cleanupTestCase unsets it before this
    // object goes.
    setImageDialogs(&pictures_);
    dovecot_ = std::make_unique<DovecotServer>();
    // A server that cannot start ends the whole case here, not in each test.
    QVERIFY(dovecot_->start());
    sink_ = std::make_unique<SmtpSink>();
    QVERIFY(sink_->start(dovecot_->base()));
  }

  void cleanupTestCase() {
    setImageDialogs(nullptr);
    hubfake::resetMailState();
    settle();
  }

  // Tests below rely on the store starting empty, with its file absent.
  void init() {
    hubfake::resetMailState();
    setLanguage(QStringLiteral("en"));
    fake_ = std::make_unique<FakeServices>();
    pictures_.answer.reset();
  }

  void cleanup() {
    // The dialog and its window go first, then the fake services its lambdas point at, then
    // pending events and coroutines are let run out.
    d_ = OpenDialog{};
    fake_.reset();
    settle();
  }


  // ---- the frame ----

  void opensOnTheProfileWithTheAccountsValues() {
    // acc1, IMAP, incoming 993 with ssl, outgoing 587 with starttls, secret already set.
    const AccountPtr a = storedAccount();
    open(a);
    QCOMPARE(d_.dialog->currentTab(), 0);
    QCOMPARE(d_.find<ElidedLabel>(QStringLiteral("settingsEmail"))->text(), a->email);
    QCOMPARE(d_.field(QStringLiteral("settingsName"))->text(), a->name);
    QCOMPARE(d_.field(QStringLiteral("settingsLabel"))->text(), a->label);
    QCOMPARE(d_.field(QStringLiteral("settingsInHost"))->text(), a->incoming.host);
    QCOMPARE(d_.field(QStringLiteral("settingsInPort"))->text(), QStringLiteral("993"));
    QCOMPARE(d_.field(QStringLiteral("settingsOutPort"))->text(), QStringLiteral("587"));
    QCOMPARE(d_.find<SecurityBox>(QStringLiteral("settingsOutSecurity"))->value(), QStringLiteral("starttls"));
    QCOMPARE(d_.field(QStringLiteral("settingsLogin"))->text(), a->login);
    // The stored secret is never shown; only a typed password replaces it on Save.
    QVERIFY(d_.field(QStringLiteral("settingsPassword"))->text().isEmpty());
    QCOMPARE(d_.field(QStringLiteral("settingsPassword"))->echoMode(), QLineEdit::Password);
    // 60 % of 1200, 84 % of 860.
    QCOMPARE(d_.dialog->card()->width(), 720);
    // 860 × 0.84 is 722.4, shown as 722.
    QCOMPARE(d_.dialog->card()->height(), 722);
  }

  // 960 × 0.6 would be 576 but the card stays at 640; 1900 × 0.6 would be 1140 but it stops at
  // 860. The height follows 84 % either way.
  void cardWidthStaysWithinItsBounds_data() {
    QTest::addColumn<int>("hostWidth");
    QTest::addColumn<int>("card");
    QTest::newRow("narrow window") << 960 << 640;
    QTest::newRow("wide window") << 1900 << 860;
  }

  void cardWidthStaysWithinItsBounds() {
    QFETCH(int, hostWidth);
    QFETCH(int, card);
    open(storedAccount());
    d_.host->resize(hostWidth, 700);
    // The resize reaches the dialog through events, so the width is polled.
    QTRY_COMPARE(d_.dialog->card()->width(), card);
    // 700 × 0.84 = 588.
    QCOMPARE(d_.dialog->card()->height(), int(700 * 0.84));
  }

  void serversHeadingNamesTheProtocol_data() {
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("heading");
    // The heading names the account's protocol and is translated with the rest.
    QTest::newRow("IMAP, en") << "imap" << "en" << "Incoming (IMAP)";
    QTest::newRow("POP, fr") << "pop" << "fr" << "Réception (POP)";
  }

  void serversHeadingNamesTheProtocol() {
    QFETCH(QString, protocol);
    QFETCH(QString, lang);
    QFETCH(QString, heading);
    setLanguage(lang);
    open(storedAccount(protocol));
    QCOMPARE(d_.find<QLabel>(QStringLiteral("settingsIncomingHeading"))->text(), heading);
  }

  // ---- Save and closing ----

  void everyFieldReachesTheAccountOnlyOnSave() {
    // Every tab is edited, then the account is checked unchanged before Save and changed only
    // after it.
    const AccountPtr a = storedAccount();
    const Account before = *a;
    open(a);
    d_.type(QStringLiteral("settingsName"), QStringLiteral("  Ann B. "));
    d_.type(QStringLiteral("settingsLabel"), QStringLiteral(" Home"));
    d_.click(QStringLiteral("settingsColorff00c853"));
    // The picture and colour are on tab 0, the signature on tab 1 and the servers on tab 2.
    d_.dialog->showTab(2);
    d_.type(QStringLiteral("settingsInHost"), QStringLiteral(" mail.example.net "));
    d_.type(QStringLiteral("settingsInPort"), QStringLiteral("143"));
    d_.type(QStringLiteral("settingsOutHost"), QStringLiteral("out.example.net"));
    d_.type(QStringLiteral("settingsOutPort"), QStringLiteral("465"));
    auto *inSec = d_.find<SecurityBox>(QStringLiteral("settingsInSecurity"));
    // Setting the index in code does not raise activated, the user-choice signal, so it is emitted
    // by hand for the dialog to take the pick.
    inSec->setCurrentIndex(1);
    Q_EMIT inSec->activated(1);
    d_.type(QStringLiteral("settingsLogin"), QStringLiteral("ann.b"));
    d_.dialog->showTab(1);
    d_.dialog->findChild<QCheckBox *>(QStringLiteral("signatureOnReply"))->setChecked(false);
    settle();
    // Before Save: the account equals its copy, nothing reconnected, no file written.
    QCOMPARE(*a, before);
    QVERIFY(fake_->reconnected.isEmpty());
    QVERIFY(!QFile::exists(AccountStore::instance().file()));

    d_.save();
    // Name, label and host are trimmed on Save.
    QCOMPARE(a->name, QStringLiteral("Ann B."));
    QCOMPARE(a->label, QStringLiteral("Home"));
    QCOMPARE(a->color, 0xFF00C853u);
    // Security index 1 gave starttls in place of the stored ssl.
    QCOMPARE(a->incoming, (ServerSettings{QStringLiteral("mail.example.net"), 143, QStringLiteral("starttls")}));
    // The outgoing port changed to 465 while its security stayed starttls: a port does not pick a
    // security.
    QCOMPARE(a->outgoing, (ServerSettings{QStringLiteral("out.example.net"), 465, QStringLiteral("starttls")}));
    QCOMPARE(a->login, QStringLiteral("ann.b"));
    QCOMPARE(a->signatureOnReply, false);
    QCOMPARE(a->secret, before.secret);
    QCOMPARE(a->id, before.id);
    QCOMPARE(a->email, before.email);
    QCOMPARE(a->protocol, before.protocol);
    // That very object, written to the file, then reconnected once.
    QCOMPARE(AccountStore::instance().accounts().first(), a);
    const QByteArray file = testsupport::readFile(AccountStore::instance().file());
    // The quoted host shows the file was written with the new value.
    QVERIFY(file.contains("\"mail.example.net\""));
    QCOMPARE(fake_->reconnected.size(), 1);
    QCOMPARE(fake_->reconnected.first(), *a);
  }

  // The key column picks which account field is compared. A port that does not parse (99a) or is
  // emptied keeps the stored value; spaces and a plus sign are dropped; an emptied host is saved
  // empty; a login that is empty or only spaces falls back to the email.
  void formEdgeCases_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("key");  // what is compared
    QTest::addColumn<QString>("want");
    QTest::newRow("port with spaces") << "settingsInPort" << " 995 " << "inPort" << "995";
    QTest::newRow("port with a sign") << "settingsInPort" << "+995" << "inPort" << "995";
    QTest::newRow("port with a letter") << "settingsInPort" << "99a" << "inPort" << "993";
    QTest::newRow("port emptied") << "settingsInPort" << "" << "inPort" << "993";
    QTest::newRow("outgoing port emptied") << "settingsOutPort" << "" << "outPort" << "587";
    QTest::newRow("outgoing port with spaces") << "settingsOutPort" << " 2525" << "outPort" << "2525";
    QTest::newRow("host emptied") << "settingsInHost" << "" << "inHost" << "";
    QTest::newRow("login emptied") << "settingsLogin" << "" << "login" << "ann@example.org";
    QTest::newRow("login of spaces") << "settingsLogin" << "   " << "login" << "ann@example.org";
    QTest::newRow("login trimmed") << "settingsLogin" << " bob " << "login" << "bob";
  }

  void formEdgeCases() {
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, key);
    QFETCH(QString, want);
    const AccountPtr a = storedAccount();
    open(a);
    d_.dialog->showTab(2);
    d_.type(field, typed);
    d_.save();
    // Any key other than the three named ones reads the login.
    const QString got = key == QLatin1String("inPort")    ? QString::number(a->incoming.port)
                        : key == QLatin1String("outPort") ? QString::number(a->outgoing.port)
                        : key == QLatin1String("inHost")  ? a->incoming.host
                                                          : a->login;
    QCOMPARE(got, want);
  }

  // A port no server can have is refused by Save and by the test, with nothing changed or tried.
  void portsOutOfRangeAreRefused_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("error");
    // Zero, 65536, 70000 and an overflowing number all get this same text.
    const QString out = QStringLiteral("Invalid outgoing port: enter a number from 1 to 65535.");
    QTest::newRow("outgoing 70000") << "en" << "settingsOutPort" << "70000" << out;
    QTest::newRow("outgoing 65536") << "en" << "settingsOutPort" << "65536" << out;
    QTest::newRow("outgoing 0") << "en" << "settingsOutPort" << "0" << out;
    // Twenty digits exceed any integer, yet they are refused with the same message rather than
    // wrapping into range.
    QTest::newRow("outgoing of twenty digits") << "en" << "settingsOutPort" << "99999999999999999999" << out;
    // Unlike the +995 row above, a minus sign makes the port refused, even with the spaces
    // trimmed.
    QTest::newRow("incoming below zero") << "en" << "settingsInPort" << " -993 "
                                         << "Invalid incoming port: enter a number from 1 to 65535.";
    QTest::newRow("incoming, French") << "fr" << "settingsInPort" << "99300"
                                      << QString::fromUtf8("Port de réception invalide : indiquez un nombre de 1 à 65535.");
  }

  void portsOutOfRangeAreRefused() {
    QFETCH(QString, lang);
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, error);
    setLanguage(lang);
    const AccountPtr a = storedAccount();
    const Account before = *a;
    open(a);
    d_.dialog->showTab(2);
    d_.type(field, typed);
    // A second field is changed too, to show that no field at all reaches the account on a refused
    // Save.
    d_.type(QStringLiteral("settingsName"), QStringLiteral("Changed"));
    d_.click(QStringLiteral("settingsTest"));
    settle();
    // The test button reports the port error itself and never calls the services' test.
    QCOMPARE(d_.dialog->testMessage().value_or(QString()), error);
    QVERIFY(fake_->tested.isEmpty());
    d_.click(QStringLiteral("settingsSave"));
    settle();
    auto *note = d_.find<Note>(QStringLiteral("settingsSaveError"));
    QVERIFY(note->isVisible());
    QCOMPARE(note->text(), error);
    // The refused Save keeps the dialog open, with the account, the reconnections and the file
    // untouched.
    QVERIFY(!*d_.closed);
    QCOMPARE(*a, before);
    QVERIFY(fake_->reconnected.isEmpty());
    QVERIFY(!QFile::exists(AccountStore::instance().file()));
    // Mended, it saves.
    d_.type(field, QStringLiteral("2525"));
    d_.save();
    QCOMPARE(field == QLatin1String("settingsInPort") ? a->incoming.port : a->outgoing.port, 2525);
  }

  // Four ways of closing, each of which must drop every edit.
  void closingWithoutSaveChangesNothing_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Cancel") << "cancel";
    QTest::newRow("close button") << "close";
    QTest::newRow("click beside the card") << "outside";
    QTest::newRow("Escape") << "escape";
  }

  // Name, colour, host, password and signature mode are all edited before closing.
  void closingWithoutSaveChangesNothing() {
    QFETCH(QString, how);
    const AccountPtr a = storedAccount();
    const Account before = *a;
    open(a);
    d_.type(QStringLiteral("settingsName"), QStringLiteral("Changed"));
    d_.click(QStringLiteral("settingsColorffe91e63"));
    d_.dialog->showTab(2);
    d_.type(QStringLiteral("settingsInHost"), QStringLiteral("other.example.net"));
    d_.type(QStringLiteral("settingsPassword"), QStringLiteral("new secret"));
    d_.dialog->setMode(SigMode::none);
    if (how == QLatin1String("cancel")) d_.click(QStringLiteral("settingsCancel"));
    else if (how == QLatin1String("close")) d_.click(QStringLiteral("settingsClose"));
    else if (how == QLatin1String("outside")) QTest::mouseClick(d_.dialog.data(), Qt::LeftButton, {}, QPoint(5, 5));
    else QTest::keyClick(d_.field(QStringLiteral("settingsInHost")), Qt::Key_Escape);
    QTRY_VERIFY(*d_.closed);
    QCOMPARE(*a, before);
    QVERIFY(fake_->reconnected.isEmpty());
    QVERIFY(!QFile::exists(AccountStore::instance().file()));
  }

  // A second press while the first save runs connects nothing twice.
  void saveTwiceReconnectsOnce() {
    const AccountPtr a = storedAccount();
    open(a);
    auto *save = d_.find<QPushButton>(QStringLiteral("settingsSave"));
    // The second press comes while the first save is still running.
    QTest::mouseClick(save, Qt::LeftButton);
    QTest::mouseClick(save, Qt::LeftButton);
    QTRY_VERIFY(*d_.closed);
    settle();
    // After settling, only the first save has reconnected.
    QCOMPARE(fake_->reconnected.size(), 1);
  }

  void aFailedWriteSaysSoAndKeepsTheDialog() {
    const AccountPtr a = storedAccount();
    // A folder where the file should be: it cannot be written.
    QVERIFY(QDir().mkpath(AccountStore::instance().file()));
    open(a);
    d_.type(QStringLiteral("settingsName"), QStringLiteral("Kept"));
    d_.click(QStringLiteral("settingsSave"));
    auto *note = d_.find<Note>(QStringLiteral("settingsSaveError"));
    // The write fails asynchronously, so the note is polled.
    QTRY_VERIFY(note->isVisible());
    QVERIFY2(note->text().startsWith(QStringLiteral("Nothing was saved: the disk is full or read-only.")),
             qPrintable(note->text()));
    QVERIFY(!*d_.closed);
    // Saving is over, so Save can be pressed again.
    QVERIFY(!d_.dialog->saving());
    // The account is what the file holds, and the hub is not reconnected on the edit.
    QCOMPARE(a->name, QStringLiteral("Ann Example"));
    QVERIFY(fake_->reconnected.isEmpty());
    // The typed name stays in the form for the retry.
    QCOMPARE(d_.field(QStringLiteral("settingsName"))->text(), QStringLiteral("Kept"));
    // Written once the folder is gone.
    QVERIFY(QDir(AccountStore::instance().file()).removeRecursively());
    d_.save();
    QVERIFY(testsupport::readFile(AccountStore::instance().file()).contains("\"Kept\""));
  }

  // ---- picture and colour ----

  void colourOutsideThePaletteMarksNoDiscAndStays() {
    const AccountPtr a = storedAccount();
    // 0xFF123456 matches no disc in the palette.
    a->color = 0xFF123456;
    open(a);
    for (QAbstractButton *disc : d_.dialog->findChildren<QAbstractButton *>()) {
      if (disc->objectName().startsWith(QStringLiteral("settingsColor"))) QVERIFY(!disc->isChecked());
    }
    // Save keeps the colour outside the palette rather than taking a disc.
    d_.save();
    QCOMPARE(a->color, 0xFF123456u);
  }

  void colourDiscMarksTheChosenOne() {
    const AccountPtr a = storedAccount();
    open(a);
    // Disc names carry the lowercase ARGB value, so the stored 0xFF7C4DFF marks
    // settingsColorff7c4dff.
    QVERIFY(d_.find<QAbstractButton>(QStringLiteral("settingsColorff7c4dff"))->isChecked());
    d_.click(QStringLiteral("settingsColorffffc400"));
    QCOMPARE(d_.dialog->color(), 0xFFFFC400u);
    QVERIFY(d_.find<QAbstractButton>(QStringLiteral("settingsColorffffc400"))->isChecked());
    QVERIFY(!d_.find<QAbstractButton>(QStringLiteral("settingsColorff7c4dff"))->isChecked());
    // The choice lives in the dialog until Save.
    QCOMPARE(a->color, 0xFF7C4DFFu);
  }

  void pictureReachesTheAccountOnlyOnSave_data() {
    QTest::addColumn<bool>("save");
    QTest::newRow("then Save") << true;
    QTest::newRow("then Cancel") << false;
  }

  void pictureReachesTheAccountOnlyOnSave() {
    QFETCH(bool, save);
    const AccountPtr a = storedAccount();
    // The picker will answer with a real PNG in a temporary folder.
    pictures_.answer = writePicture(QStringLiteral("me.png"), "PNG");
    open(a);
    QVERIFY(!d_.find<QPushButton>(QStringLiteral("settingsRemoveImage"))->isVisible());
    d_.click(QStringLiteral("settingsChooseImage"));
    // The pick runs as a coroutine; the copy appears once it has finished.
    QTRY_VERIFY(d_.dialog->avatar().has_value());
    const QString copied = *d_.dialog->avatar();
    // The file is copied at pick time, into the avatars folder under the account id with an acc1-
    // prefix, keeping its extension.
    QVERIFY2(copied.startsWith(AccountStore::instance().avatarsDir() + QStringLiteral("/acc1-")), qPrintable(copied));
    QVERIFY(copied.endsWith(QStringLiteral(".png")));
    QVERIFY(QFile::exists(copied));
    QVERIFY(d_.find<QPushButton>(QStringLiteral("settingsRemoveImage"))->isVisible());
    // The account still has no picture until Save.
    QVERIFY(!a->avatar);
    if (save) {
      d_.save();
      QCOMPARE(a->avatar, std::optional<QString>(copied));
    } else {
      d_.click(QStringLiteral("settingsCancel"));
      QTRY_VERIFY(*d_.closed);
      QVERIFY(!a->avatar);
      QVERIFY(QFile::exists(copied));  // stays, unused
    }
  }

  void pickingNothingKeepsThePicture() {
    const AccountPtr a = storedAccount();
    open(a);
    // pictures_.answer was reset in init, so the picker answers with nothing.
    d_.click(QStringLiteral("settingsAvatarPicker"));
    settle();
    QVERIFY(!d_.dialog->avatar());
  }

  // A file that is no picture, whatever its name, is not copied and changes nothing.
  void aFileThatIsNoPictureIsNotTaken() {
    const AccountPtr a = storedAccount();
    // The name ends in .png, but the contents are text.
    const QString text = testsupport::makeTempDir(QStringLiteral("pic")) + QStringLiteral("/holiday.png");
    QFile f(text);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("Dear phone, this is not a picture.\n");
    f.close();
    pictures_.answer = text;
    open(a);
    // Waiting on the pick itself makes its outcome known without polling.
    QCoro::waitFor(d_.dialog->_pickAvatar());
    QVERIFY(!d_.dialog->avatar());
    // Nothing was copied into the avatars folder.
    QVERIFY(QDir(AccountStore::instance().avatarsDir()).isEmpty());
    d_.save();
    QVERIFY(!a->avatar);
  }

  void removeThenSaveDropsThePictureButNotItsFile() {
    const AccountPtr a = storedAccount();
    // A picture already in the avatars folder, set as the account's.
    const QString file = AccountStore::instance().avatarsDir() + QStringLiteral("/acc1-1.png");
    QVERIFY(QDir().mkpath(AccountStore::instance().avatarsDir()));
    QVERIFY(QImage(2, 2, QImage::Format_RGB32).save(file, "PNG"));
    a->avatar = file;
    open(a);
    d_.click(QStringLiteral("settingsRemoveImage"));
    QVERIFY(!d_.dialog->avatar());
    // Remove acts only on the dialog until Save.
    QCOMPARE(a->avatar, std::optional<QString>(file));
    d_.save();
    QVERIFY(!a->avatar);
    // Save drops the reference but keeps the file on disk.
    QVERIFY(QFile::exists(file));
  }

  // ---- password ----

  void newPasswordIsStoredProtected_data() {
    QTest::addColumn<QString>("typed");
    QTest::newRow("a password") << "n3w pass";
    QTest::newRow("spaces only") << "   ";
  }

  void newPasswordIsStoredProtected() {
    QFETCH(QString, typed);
    const AccountPtr a = storedAccount();
    open(a);
    d_.dialog->showTab(2);
    d_.type(QStringLiteral("settingsPassword"), typed);
    d_.save();
    // The dp: prefix marks the protected form, as in the fixture's stored secret.
    QVERIFY(a->secret.startsWith(QStringLiteral("dp:")));
    // The protected value decodes back to exactly what was typed.
    QCOMPARE(unprotectSecret(a->secret), typed);
    const QByteArray file = testsupport::readFile(AccountStore::instance().file());
    QVERIFY(file.contains(a->secret.toUtf8()));
    // Neither the plain bytes nor their base64 appear in the file.
    QVERIFY(!file.contains(typed.toUtf8().toBase64()));
    // Skipped for the spaces-only row, whose bytes can occur in the file anyway.
    if (typed.trimmed().size() > 0) QVERIFY(!file.contains(typed.toUtf8()));
  }

  void emptyPasswordKeepsTheStoredOne() {
    const AccountPtr a = storedAccount();
    // A real protected secret, so password() can decode it after Save.
    a->secret = protectSecret(QStringLiteral("old"));
    const QString stored = a->secret;
    open(a);
    d_.save();
    // An empty password field leaves the stored string as it was, not protected again.
    QCOMPARE(a->secret, stored);
    QCOMPARE(a->password(), QStringLiteral("old"));
  }

  // ---- the connection test ----

  void testRunsOnACopyWithTheFormsValues() {
    const AccountPtr a = storedAccount();
    const Account before = *a;
    // The held test stays running, so its in-flight state can be checked.
    fake_->holdTest = true;
    open(a);
    d_.dialog->showTab(2);
    d_.type(QStringLiteral("settingsInHost"), QStringLiteral("trial.example.net"));
    d_.type(QStringLiteral("settingsPassword"), QStringLiteral("pw"));
    d_.click(QStringLiteral("settingsTest"));
    QTRY_COMPARE(fake_->tested.size(), 1);
    QVERIFY(d_.dialog->testing());
    QVERIFY(!d_.find<QPushButton>(QStringLiteral("settingsTest"))->isVisible());
    QVERIFY(d_.find<QWidget>(QStringLiteral("settingsTestSpinner"))->isVisible());
    QCOMPARE(fake_->tested.first().incoming.host, QStringLiteral("trial.example.net"));
    // The tested copy carries the form's host and typed password under the same id.
    QCOMPARE(fake_->tested.first().password(), QStringLiteral("pw"));
    QCOMPARE(fake_->tested.first().id, a->id);
    // The release ends the test with no answer, which the dialog shows as success.
    fake_->release();
    QTRY_VERIFY(!d_.dialog->testing());
    QCOMPARE(d_.find<QLabel>(QStringLiteral("settingsTestMessage"))->text(),
             QStringLiteral("Incoming and outgoing: all good."));
    // The tested values reached neither the account nor the hub.
    QCOMPARE(*a, before);
    QVERIFY(fake_->reconnected.isEmpty());
  }

  void closingDuringATestDropsTheResult() {
    const AccountPtr a = storedAccount();
    const Account before = *a;
    fake_->holdTest = true;
    // A text answer would be shown as an error if it came back to a dialog.
    fake_->testAnswer = QStringLiteral("late");
    open(a);
    d_.dialog->showTab(2);
    d_.click(QStringLiteral("settingsTest"));
    QTRY_COMPARE(fake_->tested.size(), 1);
    d_.click(QStringLiteral("settingsCancel"));
    QTRY_VERIFY(*d_.closed);
    // After closing, the dialog itself is deleted.
    QTRY_VERIFY(!d_.dialog);
    // The test ends only after the dialog is gone; its result must change nothing.
    fake_->release();
    settle();
    QCOMPARE(*a, before);
  }

  void realServersAnswerTheTest_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("message");
    // The right password gives the success message in either language; a wrong one names the
    // incoming side.
    QTest::newRow("right password") << "en" << DovecotServer::password() << "Incoming and outgoing: all good.";
    QTest::newRow("right password, fr") << "fr" << DovecotServer::password() << "Réception et envoi : tout fonctionne.";
    QTest::newRow("wrong password") << "en" << "wrong" << "Incoming : login or password rejected.";
  }

  void realServersAnswerTheTest() {
    QFETCH(QString, lang);
    QFETCH(QString, password);
    QFETCH(QString, message);
    setLanguage(lang);
    MailHub &hub = MailHub::instance();
    // The hub trusts the test certificate authority, so TLS to the local servers can succeed.
    hub.setExtraCaCertificates(testsupport::caCertificates());
    const AccountPtr a = storedAccount();
    a->email = DovecotServer::user();
    // A stored password unlike the typed one proves that the test uses the form's value and leaves
    // the stored one alone.
    a->secret = protectSecret(QStringLiteral("stored"));
    const Account before = *a;
    // Standard services go through the real hub, not the fakes.
    AccountSettingsServices services = AccountSettingsServices::standard(hub);
    services.webViews = &webViews_;
    d_.open(a, services);
    d_.dialog->showTab(2);
    d_.type(QStringLiteral("settingsInHost"), QStringLiteral("127.0.0.1"));
    d_.type(QStringLiteral("settingsInPort"), QString::number(dovecot_->imapsPort()));
    d_.type(QStringLiteral("settingsOutHost"), QStringLiteral("localhost"));
    d_.type(QStringLiteral("settingsOutPort"), QString::number(sink_->smtpsPort()));
    auto *outSec = d_.find<SecurityBox>(QStringLiteral("settingsOutSecurity"));
    outSec->setCurrentIndex(0);
    Q_EMIT outSec->activated(0);
    d_.type(QStringLiteral("settingsLogin"), DovecotServer::user());
    d_.type(QStringLiteral("settingsPassword"), password);
    d_.click(QStringLiteral("settingsTest"));
    QTRY_VERIFY(d_.dialog->testing());
    // The first wait sees the test start; this one allows up to 30 seconds for the servers to
    // answer.
    QTRY_VERIFY_WITH_TIMEOUT(!d_.dialog->testing(), 30000);
    QCOMPARE(d_.find<QLabel>(QStringLiteral("settingsTestMessage"))->text(), message);
    // Then Cancel: the account and its connection are untouched.
    d_.click(QStringLiteral("settingsCancel"));
    QTRY_VERIFY(*d_.closed);
    QCOMPARE(*a, before);
    QCOMPARE(a->password(), QStringLiteral("stored"));
    // The test left no client behind, and the account stays offline.
    QVERIFY(!hub.clientOf(a));
    QCOMPARE(hub.stateOf(a->id), AccountState::offline);
  }

  // Save through the hub: the account comes online with its new servers.
  void saveReconnectsThroughTheHub() {
    MailHub &hub = MailHub::instance();
    hub.setExtraCaCertificates(testsupport::caCertificates());
    const AccountPtr a = storedAccount();
    a->email = DovecotServer::user();
    // The stored secret is the server's real password, so the reconnect after Save can log in.
    a->secret = protectSecret(DovecotServer::password());
    AccountSettingsServices services = AccountSettingsServices::standard(hub);
    services.webViews = &webViews_;
    d_.open(a, services);
    d_.dialog->showTab(2);
    d_.type(QStringLiteral("settingsInHost"), QStringLiteral("127.0.0.1"));
    d_.type(QStringLiteral("settingsInPort"), QString::number(dovecot_->imapsPort()));
    d_.type(QStringLiteral("settingsLogin"), DovecotServer::user());
    // No password is typed: the stored one is used.
    d_.click(QStringLiteral("settingsSave"));
    QTRY_VERIFY_WITH_TIMEOUT(*d_.closed, 30000);
    // The state is read as soon as the dialog closes, so the reconnect is already done by then.
    QCOMPARE(hub.stateOf(a->id), AccountState::online);
    QVERIFY(hub.clientOf(a));
    // Disconnects so that later tests start without a live connection.
    QCoro::waitFor(hub.disconnect(a));
  }

  // ---- signature ----

  void signatureOpensByWhatIsStored_data() {
    QTest::addColumn<QString>("signature");
    QTest::addColumn<QString>("delta");
    QTest::addColumn<bool>("html");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("editorText");
    QTest::addColumn<QString>("code");
    QTest::newRow("none") << "" << "" << true << int(SigMode::editor) << "\n" << "";
    QTest::newRow("HTML without document") << "<b>Ann</b>" << "" << true << int(SigMode::code) << "\n" << "<b>Ann</b>";
    QTest::newRow("plain text") << "Ann\nWork" << "" << false << int(SigMode::editor) << "Ann\nWork\n" << "";
    QTest::newRow("rich document") << "<p>Ann</p>" << R"([{"insert":"Ann\n"}])" << true << int(SigMode::editor)
                                   << "Ann\n" << "<p>Ann</p>";
    QTest::newRow("document that does not decode") << "<p>x</p>" << "{not json" << true << int(SigMode::editor) << "\n"
                                                   << "<p>x</p>";
    QTest::newRow("spaces only, HTML") << "   " << "" << true << int(SigMode::editor) << "\n" << "   ";
  }

  void signatureOpensByWhatIsStored() {
    QFETCH(QString, signature);
    QFETCH(QString, delta);
    QFETCH(bool, html);
    QFETCH(int, mode);
    QFETCH(QString, editorText);
    QFETCH(QString, code);
    const AccountPtr a = storedAccount();
    a->signature = signature;
    a->signatureDelta = delta;
    a->signatureHtml = html;
    open(a);
    QCOMPARE(int(d_.dialog->mode()), mode);
    QCOMPARE(d_.dialog->editor()->plainText(), editorText);
    QCOMPARE(d_.find<QPlainTextEdit>(QStringLiteral("signatureCode"))->toPlainText(), code);
  }

  // None clears the text and keeps the stored HTML flag; code is kept untrimmed with no document;
  // an empty editor, or one of blank lines, saves empty HTML with no document; editor text saves
  // HTML and its document.
  void signatureModesBecomeTheAccountsFields_data() {
    QTest::addColumn<QString>("storedSignature");
    QTest::addColumn<bool>("storedHtml");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("typed");  // into the editor or the code field
    QTest::addColumn<QString>("signature");
    QTest::addColumn<bool>("hasDelta");
    QTest::addColumn<bool>("html");
    QTest::newRow("none keeps the HTML flag") << "plain" << false << int(SigMode::none) << "" << "" << false << false;
    QTest::newRow("code, untrimmed") << "" << true << int(SigMode::code) << " <i>Ann</i> " << " <i>Ann</i> " << false
                                     << true;
    QTest::newRow("empty editor") << "" << false << int(SigMode::editor) << "" << "" << false << true;
    QTest::newRow("editor of empty lines") << "" << true << int(SigMode::editor) << "\n\n  \n" << "" << false << true;
    QTest::newRow("editor text") << "" << true << int(SigMode::editor) << "Ann" << "<p>Ann</p>" << true << true;
  }

  void signatureModesBecomeTheAccountsFields() {
    QFETCH(QString, storedSignature);
    QFETCH(bool, storedHtml);
    QFETCH(int, mode);
    QFETCH(QString, typed);
    QFETCH(QString, signature);
    QFETCH(bool, hasDelta);
    QFETCH(bool, html);
    const AccountPtr a = storedAccount();
    a->signature = storedSignature;
    a->signatureHtml = storedHtml;
    open(a);
    d_.dialog->showTab(1);
    d_.dialog->setMode(SigMode(mode));
    // Code rows go into the code field, editor rows at position 0 of the editor.
    if (mode == int(SigMode::code)) {
      d_.find<QPlainTextEdit>(QStringLiteral("signatureCode"))->setPlainText(typed);
    } else if (mode == int(SigMode::editor) && !typed.isEmpty()) {
      d_.dialog->editor()->insertPlainText(0, typed);
    }
    d_.save();
    // For editor HTML only the name is checked, since the editor's markup may add more than the
    // expected <p>Ann</p>.
    if (signature.startsWith(QLatin1Char('<')) && mode == int(SigMode::editor))
      QVERIFY2(a->signature.contains(QStringLiteral("Ann")), qPrintable(a->signature));
    else
      QCOMPARE(a->signature, signature);
    QCOMPARE(!a->signatureDelta.isEmpty(), hasDelta);
    // The saved document decodes to the typed text plus the editor's closing newline.
    if (hasDelta) QCOMPARE(rt::plainText(rt::deltaFromJson(a->signatureDelta.toUtf8())), typed + QStringLiteral("\n"));
    QCOMPARE(a->signatureHtml, html);
  }

  // A plain signature saved untouched becomes the editor's HTML.
  void plainSignatureSavedBecomesHtml() {
    const AccountPtr a = storedAccount();
    a->signature = QStringLiteral("Ann & co");
    a->signatureHtml = false;
    open(a);
    d_.save();
    QCOMPARE(a->signatureHtml, true);
    // The saved HTML is the plain text's document as HTML, with that document stored beside it.
    QCOMPARE(a->signature, rt::deltaToHtml(rt::deltaFromPlainText(QStringLiteral("Ann & co"))));
    QCOMPARE(rt::deltaFromJson(a->signatureDelta.toUtf8()), rt::deltaFromPlainText(QStringLiteral("Ann & co")));
  }

  void switchingToCodeInlinesTheEditorsPictures() {
    // A capitalised .JPG still gives image/jpeg below.
    const QString picture = writePicture(QStringLiteral("logo.JPG"), "JPEG");
    const AccountPtr a = storedAccount();
    open(a);
    d_.dialog->showTab(1);
    d_.dialog->editor()->insertPlainText(0, QStringLiteral("Ann"));
    d_.dialog->editor()->insertImage(3, picture);
    d_.dialog->setMode(SigMode::code);
    auto *code = d_.find<QPlainTextEdit>(QStringLiteral("signatureCode"));
    const QString first = code->toPlainText();
    // The picture is inlined as a data URL with a 220px width limit.
    QVERIFY2(first.contains(QStringLiteral("src=\"data:image/jpeg;base64,") + base64Of(picture) +
                            QStringLiteral("\" style=\"max-width:220px;height:auto\"")),
             qPrintable(first.left(300)));
    // No local path is left in the code.
    QVERIFY(!first.contains(picture));
    d_.dialog->setMode(SigMode::editor);
    d_.dialog->editor()->insertPlainText(0, QStringLiteral("Dr "));
    d_.dialog->setMode(SigMode::code);
    // The code made on the first switch is kept: the later edit in the editor does not rewrite it.
    QCOMPARE(code->toPlainText(), first);
  }

  void embeddingLocalImages_data() {
    QTest::addColumn<QString>("html");
    QTest::addColumn<bool>("changed");
    QTest::newRow("data URL") << R"(<img src="data:image/png;base64,AAAA">)" << false;
    QTest::newRow("remote") << R"(<img src='https://example.org/a.png'>)" << false;
    QTest::newRow("missing file") << R"(<img src="/nowhere/a.png">)" << false;
    QTest::newRow("local picture") << R"(<img src="PICTURE">)" << true;
    QTest::newRow("file URL") << R"(<img src = 'file://PICTURE'>)" << true;
    QTest::newRow("a file that is not a picture") << R"(<img src="NOTPICTURE">)" << false;
  }

  void embeddingLocalImages() {
    QFETCH(QString, html);
    QFETCH(bool, changed);
    const QString picture = writePicture(QStringLiteral("p.png"), "PNG");
    const QString other = testsupport::makeTempDir(QStringLiteral("other")) + QStringLiteral("/secret.png");
    QFile f(other);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("not a picture");
    f.close();
    // NOTPICTURE is replaced first, since PICTURE also occurs inside it.
    html.replace(QStringLiteral("NOTPICTURE"), other).replace(QStringLiteral("PICTURE"), picture);
    const QString out = AccountSettingsDialog::_embedLocalImages(html);
    if (!changed) {
      QCOMPARE(out, html);
      return;
    }
    // The rewritten tag uses double quotes and gains the width style whatever quoting it had
    // before.
    QCOMPARE(out, QStringLiteral("<img src=\"data:image/png;base64,") + base64Of(picture) +
                      QStringLiteral("\" style=\"max-width:220px;height:auto\">"));
  }

  void insertLogoCode_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("select");  // "<b>X</b>" with X selected, else no caret placed
    QTest::newRow("JPG in capitals, no caret") << "logo.JPG" << "jpeg" << false;
    QTest::newRow("PNG over a selection") << "logo.png" << "png" << true;
  }

  void insertLogoCode() {
    QFETCH(QString, file);
    QFETCH(QString, type);
    QFETCH(bool, select);
    // The type column chooses the format the file is saved in.
    const QString picture = writePicture(file, type == QLatin1String("png") ? "PNG" : "JPEG");
    pictures_.answer = picture;
    const AccountPtr a = storedAccount();
    a->signature = QStringLiteral("<b>X</b>");
    open(a);
    // HTML with no document opens in code mode.
    QCOMPARE(d_.dialog->mode(), SigMode::code);
    d_.dialog->showTab(1);
    auto *code = d_.find<QPlainTextEdit>(QStringLiteral("signatureCode"));
    if (select) {
      code->setFocus();
      QTextCursor c = code->textCursor();
      // Positions 3 to 4 select the X in <b>X</b>.
      c.setPosition(3);
      c.setPosition(4, QTextCursor::KeepAnchor);
      code->setTextCursor(c);
    }
    // A logo has alt="logo" and a 160px limit, unlike the editor's 220px pictures.
    const QString img = QStringLiteral("<img src=\"data:image/") + type + QStringLiteral(";base64,") + base64Of(picture) +
                        QStringLiteral("\" alt=\"logo\" style=\"max-width:160px;height:auto\">");
    d_.click(QStringLiteral("signatureInsertLogo"));
    // A selection is replaced by the logo; with no caret placed, it goes at the end.
    const QString want = select ? QStringLiteral("<b>") + img + QStringLiteral("</b>") : QStringLiteral("<b>X</b>") + img;
    QTRY_COMPARE(code->toPlainText(), want);
    QVERIFY(!code->textCursor().hasSelection());
    // A second one at once goes at the end.
    d_.click(QStringLiteral("signatureInsertLogo"));
    // The insert is asynchronous, so the length is polled before the text is compared.
    QTRY_COMPARE(code->toPlainText().size(), (want + img).size());
    QCOMPARE(code->toPlainText(), want + img);
  }

  void previewShowsTheCodeAsTheReaderShowsMail() {
    const AccountPtr a = storedAccount();
    // The script must reach the preview unchanged, as it does in the reader.
    a->signature = QStringLiteral("<b>Ann</b><script>alert(1)</script>");
    open(a);
    QTRY_VERIFY(d_.dialog->previewReady());
    readerfakes::FakeWebView *web = webViews_.last();
    QVERIFY(web);
    QVERIFY(!web->loads.isEmpty());
    QCOMPARE(web->loads.last().html,
             QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"></head><body style=\"margin:12px;"
                            "font:14px Segoe UI,Arial,sans-serif;color:#1b1f27\"><b>Ann</b><script>alert(1)</script>"
                            "</body></html>"));
    // Remote content stays blocked, and the link hook script is installed.
    QVERIFY(!web->loads.last().allowRemote);
    QVERIFY(web->documentScripts.contains(HtmlView::linkHook()));
    d_.find<QPlainTextEdit>(QStringLiteral("signatureCode"))->setPlainText(QStringLiteral("<i>B</i>"));
    // A code edit reloads the preview with no wait in between.
    QVERIFY(web->loads.last().html.contains(QStringLiteral("<i>B</i></body>")));
  }

  void withoutAWebViewThePreviewStaysWhite() {
    const AccountPtr a = storedAccount();
    a->signature = QStringLiteral("<b>Ann</b>");
    // No web view factory is given.
    d_.open(a, fake_->services(nullptr));
    settle();
    // The preview never becomes ready, yet the widget exists and Save still works.
    QVERIFY(!d_.dialog->previewReady());
    QVERIFY(d_.find<QWidget>(QStringLiteral("signaturePreview")));
    d_.save();
    QCOMPARE(a->signature, QStringLiteral("<b>Ann</b>"));
  }

  void modeSegmentsAndNoneText() {
    const AccountPtr a = storedAccount();
    setLanguage(QStringLiteral("fr"));
    open(a);
    d_.dialog->showTab(1);
    auto *modes = d_.find<SegmentedChoice>(QStringLiteral("signatureModes"));
    // Segment 2 is the none mode.
    QTest::mouseClick(modes->segment(2), Qt::LeftButton);
    QCOMPARE(d_.dialog->mode(), SigMode::none);
    auto *none = d_.find<QLabel>(QStringLiteral("signatureNone"));
    QVERIFY(none->isVisible());
    QCOMPARE(none->text(), QStringLiteral("Aucune signature pour ce compte."));
    // Segment 0 is the editor, with its label in French.
    QCOMPARE(modes->segment(0)->text(), QStringLiteral("Éditeur"));
  }

  // ---- the shell's seam ----

  void shellOpensTheDialogForTheAccount() {
    const AccountPtr a = storedAccount();
    auto host = std::make_unique<QWidget>();
    host->resize(1200, 860);
    host->show();
    QVERIFY(QTest::qWaitForWindowExposed(host.get()));
    // A shell state on the real hub and store, hosting its dialogs in this window.
    ShellState state(MailHub::instance(), AccountStore::instance());
    state.setHost(host.get(), host.get());
    auto done = std::make_shared<bool>(false);
    // Sets the flag once accountSettings returns, that is, once the dialog has closed.
    auto run = [](ShellState *s, AccountPtr acc, std::shared_ptr<bool> flag) -> QCoro::Task<void> {
      co_await s->accountSettings(std::move(acc));
      *flag = true;
    };
    [[maybe_unused]] QCoro::Task<void> opening = run(&state, a, done);
    QPointer<AccountSettingsDialog> dialog;
    // The dialog opens as a child of the host, given time to appear.
    QTRY_VERIFY((dialog = host->findChild<AccountSettingsDialog *>()) != nullptr);
    QCOMPARE(dialog->account, a);
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("settingsCancel")), Qt::LeftButton);
    QTRY_VERIFY(*done);
    // Cancel leaves no toast behind.
    QVERIFY(!state.currentToast());
  }
};

QTEST_MAIN(TstAccountSettings)
#include "tst_account_settings.moc"
