// Opening and saving attachments from the reader: web documents ask first like programs, the
// real save and folder dialogs start in Downloads with their own button texts, and every
// failure (no copy of the part, a full disk, no application) is told in a toast while a full
// disk keeps no part of a file. The full disk is a real small tmpfs of this process's own.
#include "app/settings.h"
#include "app/ui/attachments.h"
#include "app/ui/reader.h"
#include "app/ui/shell_state.h"
#include "app/ui/theme.h"
#include "app/ui/toast.h"
#include "platform/plugins/native_plugins.h"
#include "platform/plugins/testing/fake_plugins.h"
#include "tests/support/small_disk.h"
#include "tests/support/test_support.h"
#include "tests/ui/reader/reader_fakes.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QUrl>

using namespace velun;
using namespace velun::ui;
using namespace readerfakes;

namespace {

// Every file in a folder, hidden ones (a write's temporary file) included.
QStringList filesIn(const QString &dir) {
  // Sorting by name lets two listings of the same folder compare equal as lists, and System adds
  // entries, such as broken symlinks, that Files alone would skip.
  return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

}  // namespace

// Fixture in which init gives each test slot a fresh window, ShellState and Reader, and cleanup
// drops them again; the fakes are members that live across all slots, so init clears what they
// recorded.
class TstAttachmentFiles : public QObject {
  Q_OBJECT

  FakeWebViews webViews_;
  // Its refuse flag is reset to false in init; only noApplicationToOpenItIsTold sets it.
  FakeUrlOpener urls_;
  // Only calls is cleared in init; saveAnswer and folderAnswer carry over between slots, so each
  // test that needs them sets them before clicking.
  FakeFileDialogs fakeFiles_;
  // Receives the native file dialogs once in initTestCase; saveDialogsStartInDownloads pulls them
  // out with findPlugin in place of the fakes.
  platform::plugins::testing::FakeRegistrar native_;
  // Parent of the reader, so destroying it also deletes the reader.
  std::unique_ptr<QWidget> window_;
  std::unique_ptr<ShellState> state_;
  // Not owned here: it dies with window_, which is why cleanup only nulls it.
  Reader *reader_ = nullptr;

  // Deletes the current reader before building one on the given dialogs; init calls it with the
  // fakes and one test calls it again with the native dialogs.
  void makeReader(platform::plugins::FileDialogs *files) {
    delete reader_;
    reader_ = new Reader(*state_, ReaderPlugins{&webViews_, &urls_, files}, window_.get());
    // Same size as the window, so the reader fills it.
    reader_->setGeometry(0, 0, 900, 760);
    reader_->show();
  }
  // Each call builds a new message, since loadedMsg hands out a fresh uid every time.
  bool show(const QByteArray &raw) { return show(loadedMsg(raw)); }
  bool show(const MsgPtr &m) {
    state_->openMsg(m);
    reader_->sync();
    // qWaitFor gives up after its default timeout and returns false, so callers wrap show in
    // QVERIFY.
    return QTest::qWaitFor([&] { return reader_->msg() && !reader_->loading(); });
  }
  // value(i) yields null when there are fewer than i + 1 chips; index 1 is the mail's second
  // attachment.
  QPushButton *openChip(int i = 0) const { return reader_->findChildren<QPushButton *>(QStringLiteral("attachmentOpen")).value(i); }
  QAbstractButton *saveChip(int i = 0) const {
    return reader_->findChildren<QAbstractButton *>(QStringLiteral("attachmentSave")).value(i);
  }
  // An empty string while no toast is up lets QTRY_COMPARE keep polling until one appears.
  QString toastText() const { return state_->currentToast() ? state_->currentToast()->text() : QString(); }
  // File dialogs are top-level windows; the first visible one found is returned.
  static QFileDialog *openDialog() {
    for (QWidget *w : QApplication::topLevelWidgets())
      if (auto *d = qobject_cast<QFileDialog *>(w); d && d->isVisible()) return d;
    return nullptr;
  }
  // About 100 ms of event processing in short steps, so a late write, open or zero-delay timer
  // would run before the test checks that nothing happened.
  static void settle() {
    for (int i = 0; i < 20; ++i) QTest::qWait(5);
  }

 private Q_SLOTS:
  void initTestCase() {
    registerFonts();
    // Registered once for the whole run; the Reader only sees these dialogs when a test passes
    // them to makeReader.
    platform::plugins::registerFileDialogs(&native_);
  }

  void init() {
    Settings::resetForTesting();
    // French is needed because the expected dialog, overlay and toast texts below are French;
    // markRead is switched off.
    Settings::instance().update({.lang = QStringLiteral("fr"), .dark = true, .markRead = false});
    window_ = std::make_unique<QWidget>();
    window_->resize(900, 760);
    state_ = std::make_unique<ShellState>(MailHub::instance(), AccountStore::instance());
    // The confirm overlays are later found as children of window_.
    state_->setHost(window_.get(), window_.get());
    // makeReader deletes whatever reader_ points at, so it must be null here rather than left
    // dangling from the previous slot.
    reader_ = nullptr;
    makeReader(&fakeFiles_);
    window_->show();
    // Clicks and dialogs below need a window that is actually shown.
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    urls_.opened.clear();
    urls_.refuse = false;
    fakeFiles_.calls.clear();
  }
  void cleanup() {
    // The window, and with it the reader, goes before the ShellState the reader was built on.
    window_.reset();
    reader_ = nullptr;
    state_.reset();
  }

  // A web page opens in the browser with its scripts and remote content: it asks first, as a
  // program does, by its name or by its type.
  void webDocumentsAskFirst_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QString>("why");  // "" for no question
    // Expected explanation for every web-document row; only the script row has another.
    const QString web = QStringLiteral(
        "Ce fichier s'ouvre dans votre navigateur, où ses scripts s'exécutent et son contenu distant se charge.");
    QTest::newRow("html") << QByteArray("invoice.html") << QByteArray("text/html") << web;
    // Asked by name alone: an upper-case extension with a generic byte type still counts.
    QTest::newRow("htm sent as bytes") << QByteArray("Invoice.HTM") << QByteArray("application/octet-stream") << web;
    QTest::newRow("xhtml") << QByteArray("page.xhtml") << QByteArray("application/xhtml+xml") << web;
    QTest::newRow("shtml") << QByteArray("page.shtml") << QByteArray("text/html") << web;
    QTest::newRow("svg") << QByteArray("logo.svg") << QByteArray("image/svg+xml") << web;
    QTest::newRow("mht") << QByteArray("archive.mht") << QByteArray("message/rfc822") << web;
    QTest::newRow("mhtml") << QByteArray("archive.mhtml") << QByteArray("application/octet-stream") << web;
    // Asked by type alone: a text/html part is a web page even under a .pdf name.
    QTest::newRow("html behind another name") << QByteArray("facture.pdf") << QByteArray("text/html") << web;
    QTest::newRow("script") << QByteArray("run.sh") << QByteArray("application/x-sh")
                            << QStringLiteral("Ce fichier peut lancer un programme sur votre ordinateur.");
    // A PDF opens at once, with no question.
    QTest::newRow("pdf") << QByteArray("report.pdf") << QByteArray("application/pdf") << QString();
  }
  void webDocumentsAskFirst() {
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, type);
    QFETCH(QString, why);
    // Every row carries the same script body, whatever its name and type.
    QVERIFY(show(mailWith("Votre facture", {{name, type, "<script>alert(1)</script>"}})));
    const QString path =
        QDir::cleanPath(qEnvironmentVariable("XDG_RUNTIME_DIR")) + QStringLiteral("/VELUN MAIL/") + QString::fromLatin1(name);
    if (why.isEmpty()) {
      openChip()->click();
      QTRY_COMPARE(urls_.opened, QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)});
      return;
    }
    // Refused: nothing is written or opened.
    QFile::remove(path);
    openChip()->click();
    QPushButton *no = nullptr;
    QTRY_VERIFY((no = window_->findChild<QPushButton *>(QStringLiteral("confirmNo"))) != nullptr);
    QCOMPARE(window_->findChild<QLabel *>(QStringLiteral("overlayTitle"))->text(),
             QStringLiteral("Ouvrir « %1 » ?").arg(QString::fromLatin1(name)));
    QCOMPARE(window_->findChild<QLabel *>(QStringLiteral("confirmWhy"))->text(), why);
    no->click();
    // Lets any late write or open happen before the two checks below.
    settle();
    QVERIFY(urls_.opened.isEmpty());
    QVERIFY(!QFileInfo::exists(path));
    // Accepted: opened.
    QTRY_VERIFY(!window_->findChild<QPushButton *>(QStringLiteral("confirmNo")));
    openChip()->click();
    QPushButton *yes = nullptr;
    QTRY_VERIFY((yes = window_->findChild<QPushButton *>(QStringLiteral("confirmYes"))) != nullptr);
    yes->click();
    QTRY_COMPARE(urls_.opened, QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)});
  }

  // The real dialogs: both start in Downloads, else in the home folder, never in the working
  // folder; the folder dialog's button says what it does.
  void saveDialogsStartInDownloads_data() {
    QTest::addColumn<bool>("all");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<bool>("downloads");  // the user has a Downloads folder
    QTest::addColumn<QString>("button");  // the folder dialog's, "" for the save dialog
    QTest::newRow("save as") << false << "fr" << true << "";
    QTest::newRow("save as, no Downloads") << false << "en" << false << "";
    QTest::newRow("save all") << true << "fr" << true << "Enregistrer ici";
    QTest::newRow("save all, no Downloads, English") << true << "en" << false << "Save here";
  }
  void saveDialogsStartInDownloads() {
    QFETCH(bool, all);
    QFETCH(QString, lang);
    QFETCH(bool, downloads);
    QFETCH(QString, button);
    Settings::instance().update({.lang = lang});
    // The test deletes this folder, then recreates it only when the row says the user has one, so
    // both start folders are exercised.
    const QString downloadsDir = QDir::homePath() + QStringLiteral("/Downloads");
    QDir(downloadsDir).removeRecursively();
    if (downloads) QVERIFY(QDir().mkpath(downloadsDir));
    const QString expected = downloads ? downloadsDir : QDir::homePath();
    // Swaps the fakes for the native dialogs registered in initTestCase.
    makeReader(platform::plugins::findPlugin<platform::plugins::FileDialogs>(&native_));
    QVERIFY(show(mailWith("Relevés", {{"report.pdf", "application/pdf", "PDF-one"}, {"notes.txt", "text/plain", "two"}})));

    if (all) {
      reader_->findChild<QPushButton *>(QStringLiteral("saveAll"))->click();
    } else {
      saveChip()->click();
    }
    QFileDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = openDialog()) != nullptr);
    // Canonical paths make the comparison hold through symlinks in the home path.
    QCOMPARE(QFileInfo(dialog->directory().absolutePath()).canonicalFilePath(), QFileInfo(expected).canonicalFilePath());
    // Guards the check above: if the working folder were the expected one, starting there would
    // pass by accident.
    QVERIFY(QDir::currentPath() != expected);
    QList<QPushButton *> accept;
    auto *box = dialog->findChild<QDialogButtonBox *>();
    QVERIFY(box);
    for (QAbstractButton *b : box->buttons())
      if (box->buttonRole(b) == QDialogButtonBox::AcceptRole) accept << qobject_cast<QPushButton *>(b);
    // Exactly one accepting button, whose text the folder case checks.
    QCOMPARE(accept.size(), 1);
    if (all) {
      // The folder dialog's title and its accept button carry the same text.
      QCOMPARE(dialog->windowTitle(), button);
      QCOMPARE(accept.first()->text(), button);
    } else {
      QCOMPARE(dialog->windowTitle(), lang == QLatin1String("fr") ? QStringLiteral("Enregistrer sous…")
                                                                  : QStringLiteral("Save as…"));
      // The attachment's own name is preselected inside the start folder.
      QCOMPARE(dialog->selectedFiles(), QStringList{expected + QStringLiteral("/report.pdf")});
    }
    // Taken as it stands: the files land there.
    static_cast<QDialog *>(dialog)->done(QDialog::Accepted);
    // The toast marks the end of the write; the files are only read after it.
    QTRY_VERIFY(state_->currentToast());
    QCOMPARE(testsupport::readFile(expected + QStringLiteral("/report.pdf")), QByteArray("PDF-one"));
    if (all) QCOMPARE(testsupport::readFile(expected + QStringLiteral("/notes.txt")), QByteArray("two"));
  }

  // A message listed while offline: its parts are known, their content is not, and nothing can
  // fetch it.
  void unreachablePartIsTold_data() {
    QTest::addColumn<bool>("open");
    QTest::addColumn<QString>("toast");
    QTest::newRow("open") << true
                          << "Impossible d'ouvrir « report.pdf » : la pièce jointe n'a pas pu être téléchargée.";
    QTest::newRow("save") << false
                          << "Impossible d'enregistrer « chosen.pdf » : la pièce jointe n'a pas pu être téléchargée.";
  }
  void unreachablePartIsTold() {
    QFETCH(bool, open);
    QFETCH(QString, toast);
    // A message structure with no bytes behind it: a text part and a base64 PDF of 4000 bytes
    // under multipart/mixed.
    platform::mail::BodyPart text{.type = QStringLiteral("text"), .subtype = QStringLiteral("plain"), .fetchId = QStringLiteral("1")};
    platform::mail::BodyPart pdf{.type = QStringLiteral("application"),
                                 .subtype = QStringLiteral("pdf"),
                                 .encoding = QStringLiteral("base64"),
                                 .size = 4000,
                                 .disposition = QStringLiteral("attachment"),
                                 .dispositionParams = {{QStringLiteral("filename"), QStringLiteral("report.pdf")}},
                                 .fetchId = QStringLiteral("2")};
    platform::mail::BodyPart mixed{.type = QStringLiteral("multipart"), .subtype = QStringLiteral("mixed"), .children = {text, pdf}};
    platform::mail::MessageMeta meta;
    meta.uid = 900001;
    // Borrowed only for its account and mailbox.
    const MsgPtr any = loadedMsg("Subject: x\r\n\r\nx");
    auto m = std::make_shared<Msg>(any->account, any->box,
                                   platform::mail::MimeMessage::fromEnvelope(meta, {.subject = QStringLiteral("Hors ligne")}, mixed));
    // Marked full so show() sees loading end even though no part holds content.
    m->full = true;
    QVERIFY(show(m));
    // An existing folder, so a missing chosen.pdf afterwards means nothing was written, not that
    // the path was unusable.
    const QString target = testsupport::makeTempDir(QStringLiteral("offline")) + QStringLiteral("/chosen.pdf");
    fakeFiles_.saveAnswer = target;
    if (open) {
      openChip()->click();
    } else {
      saveChip()->click();
    }
    // Saving names the chosen file, chosen.pdf; opening names the attachment, report.pdf.
    QTRY_COMPARE(toastText(), toast);
    QVERIFY(urls_.opened.isEmpty());
    QVERIFY(!QFileInfo::exists(target));
  }

  void noApplicationToOpenItIsTold() {
    // openUrl still records the URL but returns false.
    urls_.refuse = true;
    QVERIFY(show(mailWith("Relevé", {{"report.pdf", "application/pdf", "PDF"}})));
    openChip()->click();
    QTRY_COMPARE(toastText(), QStringLiteral("Impossible d'ouvrir « report.pdf » : aucune application n'a pu l'ouvrir."));
    // One attempt was made before the failure was told.
    QCOMPARE(urls_.opened.size(), 1);
  }

  // A real full disk: each way of writing an attachment says it failed and leaves nothing of
  // the new file; a file that was there stays whole.
  void fullDiskIsToldAndKeepsNoPart_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("fill");  // else there is room for part of the attachment
    QTest::addColumn<QString>("toast");
    const QString full = QStringLiteral("le disque est plein ou protégé en écriture.");
    QTest::newRow("save as") << "save" << true << "Impossible d'enregistrer « report.pdf » : " + full;
    QTest::newRow("save as over a file, room for part") << "save-over" << false
                                                        << "Impossible d'enregistrer « report.pdf » : " + full;
    QTest::newRow("open") << "open" << true << "Impossible d'ouvrir « report.pdf » : " + full;
    QTest::newRow("open, room for part") << "open" << false << "Impossible d'ouvrir « report.pdf » : " + full;
    // The 5-byte notes.txt fits and the 1 MiB report does not, hence one saved and one not.
    QTest::newRow("save all, room for the small one") << "all" << false
                                                      << "1 pièce(s) jointe(s) enregistrée(s), 1 non enregistrée(s)";
  }
  void fullDiskIsToldAndKeepsNoPart() {
    QFETCH(QString, how);
    QFETCH(bool, fill);
    QFETCH(QString, toast);
    // Without a private mount namespace no tmpfs can be mounted, so the slot is skipped.
    if (!testsupport::privateMounts()) QSKIP("a private tmpfs needs root");
    // Opening writes into the runtime VELUN MAIL folder, so the small disk is mounted there; the
    // saves get a new temporary folder.
    const QString dir = how == QLatin1String("open")
                            ? QDir::cleanPath(qEnvironmentVariable("XDG_RUNTIME_DIR")) + QStringLiteral("/VELUN MAIL")
                            : testsupport::makeTempDir(QStringLiteral("small")) + QStringLiteral("/disk");
    // A 256 KiB disk: the 1 MiB report never fits, so rows without fill begin writing and fail
    // midway.
    testsupport::SmallDisk disk(dir, 256 * 1024);
    QVERIFY(disk.mounted());
    QByteArray large(1024 * 1024, 'L');
    // One differing byte, so the content is not a single repeated byte.
    large[777] = 'M';
    // notes.txt comes first, so chip index 1 is report.pdf.
    QVERIFY(show(mailWith("Pièces", {{"notes.txt", "text/plain", "small"}, {"report.pdf", "application/pdf", large}})));
    const QString target = dir + QStringLiteral("/report.pdf");
    if (how == QLatin1String("save-over")) {
      // Written before any fill, so the user's file exists on the disk in the save-over row.
      QFile old(target);
      QVERIFY(old.open(QIODevice::WriteOnly));
      old.write("the user's own report");
      old.close();
    }
    if (fill) QVERIFY(disk.fill());
    // Taken after the fill and the old file, including hidden entries, so a leftover temporary
    // file or partial report would change the listing.
    const QStringList before = filesIn(dir);

    if (how == QLatin1String("all")) {
      fakeFiles_.folderAnswer = dir;
      reader_->findChild<QPushButton *>(QStringLiteral("saveAll"))->click();
    } else if (how == QLatin1String("open")) {
      openChip(1)->click();
    } else {
      fakeFiles_.saveAnswer = target;
      saveChip(1)->click();
    }
    QTRY_COMPARE(toastText(), toast);
    QVERIFY(urls_.opened.isEmpty());
    if (how == QLatin1String("all")) {
      // Neither a partial report.pdf nor a hidden temporary file may remain beside notes.txt.
      QCOMPARE(filesIn(dir), QStringList{"notes.txt"});
      QCOMPARE(testsupport::readFile(dir + QStringLiteral("/notes.txt")), QByteArray("small"));
    } else {
      // For save-over this listing still holds the old report.pdf, whose content is checked next.
      QCOMPARE(filesIn(dir), before);
    }
    if (how == QLatin1String("save-over"))
      QCOMPARE(testsupport::readFile(target), QByteArray("the user's own report"));
  }
};

int main(int argc, char **argv) {
  testsupport::enterPrivateMountNamespace();  // before Qt starts a thread
  QApplication app(argc, argv);
  // Run by hand rather than through QTEST_MAIN, so the namespace is entered before QApplication
  // exists.
  TstAttachmentFiles test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_attachment_files.moc"
