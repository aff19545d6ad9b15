// The main window as drawn, dark and light, French and English: the folders pane with its side
// picture, a row's context menu, and the confirmations of emptying Trash and Spam and of removing
// an account, whose explanation reads under the title. With VELUN_SCREENSHOT_DIR set, each is
// also saved there as <dark|light>-<fr|en>-<what>.png to look at.
#include "app/mail_app.h"
#include "app/settings.h"
#include "app/ui/common/overlay.h"
#include "app/ui/folders_pane.h"
#include "app/ui/message_list.h"
#include "app/ui/theme.h"
#include "tests/ui/shell/fake_window_ops.h"
#include "tests/unit/hub_fake/hub_fixture.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QTest>

using namespace velun;
using namespace velun::ui;
using namespace hubfake;

namespace {

// Fixed instant shared by the filled mailbox, the fresh hub and the driven clock, so message dates
// and relative times draw the same on every run.
const QDateTime kNow(QDate(2026, 12, 15), QTime(12, 0));

}  // namespace

// Each data row builds its own fake server, hub, shell state and window from nothing; cleanup
// takes them down again before the next row.
class TstShellLook : public QObject {
  Q_OBJECT

  std::shared_ptr<FakeMailServer> server_;
  // The window holds a raw pointer to the state, and the state one to this clock, so cleanup must
  // reset them in the order window, state, clock.
  std::unique_ptr<ManualClock> clock_;
  std::unique_ptr<ShellState> state_;
  std::unique_ptr<MailApp> app_;
  // File name prefix of the current row, such as "dark-fr-" for the dark French row.
  QString prefix_;

  // With the variable unset nothing is written and nothing is checked; with it set, a failed save
  // fails the test, for example with the path <dir>/light-en-menu.png.
  void save(const QImage &shot, const QString &what) {
    const QString dir = qEnvironmentVariable("VELUN_SCREENSHOT_DIR");
    if (!dir.isEmpty()) QVERIFY(shot.save(dir + QLatin1Char('/') + prefix_ + what + QStringLiteral(".png")));
  }

  // A confirmation as drawn over the window: its title first, its explanation readable under it.
  void checkConfirmation(const QString &what) {
    Overlay *dialog = nullptr;
    // The confirmation may be opened by a coroutine after the call that starts it, so the lookup
    // retries until an Overlay child exists and is shown.
    QTRY_VERIFY((dialog = app_->findChild<Overlay *>()) != nullptr && dialog->isVisible());
    QTest::qWait(20);
    auto *title = dialog->card()->findChild<QLabel *>(QStringLiteral("overlayTitle"));
    auto *text = dialog->card()->findChild<QLabel *>(QStringLiteral("overlayText"));
    QVERIFY(title && text);
    // The explanation must begin strictly below the title's bottom edge, not beside it or
    // overlapping it.
    QVERIFY(text->geometry().top() > title->geometry().bottom());
    // A pixel near the card's left edge, halfway down, taken from the card's own grab, stands for
    // the card background.
    const QColor card = dialog->card()->grab().toImage().pixelColor(4, dialog->card()->height() / 2);
    // 4.5:1 is the WCAG AA minimum contrast for normal text.
    QVERIFY(contrastRatio(text->palette().color(QPalette::WindowText), card) >= 4.5);
    save(app_->grab().toImage(), what);
    // Answering with an empty result closes the dialog; the wait that follows makes sure the next
    // check cannot find this same overlay.
    dialog->finish(QString());
    QTRY_VERIFY(!app_->findChild<Overlay *>());
  }

 private Q_SLOTS:
  // Four rows: both themes crossed with both languages.
  void look_data() {
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("lang");
    QTest::newRow("dark fr") << true << "fr";
    QTest::newRow("dark en") << true << "en";
    QTest::newRow("light fr") << false << "fr";
    QTest::newRow("light en") << false << "en";
  }

  void look() {
    QFETCH(bool, dark);
    QFETCH(QString, lang);
    // For example, dark with "fr" gives "dark-fr-".
    prefix_ = (dark ? QStringLiteral("dark-") : QStringLiteral("light-")) + lang + QLatin1Char('-');
    server_ = std::make_shared<FakeMailServer>();
    // Special-use flags give the account Trash and Junk folders that the emptying confirmations
    // can act on.
    server_->folders << FakeFolder{QStringLiteral("Sent"), {MailboxFlag::Sent}}
                     << FakeFolder{QStringLiteral("Trash"), {MailboxFlag::Trash}}
                     << FakeFolder{QStringLiteral("Junk"), {MailboxFlag::Junk}}
                     << FakeFolder{QStringLiteral("Archive"), {MailboxFlag::Archive}};
    // Twelve inbox messages, which the wait for twelve visible rows below depends on.
    server_->fill(QStringLiteral("INBOX"), 12, kNow);
    auto s = server_;
    // Every account gets this same server; the lambda holds its own shared_ptr copy, so the server
    // lives as long as the hub keeps the factory.
    MailHub &hub = freshHub(kNow, [s](const MailAccount &, const ClientOptions &) { return s; });
    // Language and theme are set before the window is built, so it is built in this row's look.
    Settings::instance().update({.lang = lang, .dark = dark});
    const AccountPtr account = addFakeAccount(QStringLiteral("demo"));
    account->label = QStringLiteral("Démo");
    clock_ = std::make_unique<ManualClock>(kNow);
    state_ = std::make_unique<ShellState>(hub, AccountStore::instance());
    state_->setClock(clock_.get());
    app_ = std::make_unique<MailApp>(std::nullopt, std::make_unique<FakeWindowOps>(), state_.get());
    app_->resize(1440, 880);
    app_->show();
    QVERIFY(QTest::qWaitForWindowExposed(app_.get()));
    auto *list = app_->findChild<MessageList *>();
    auto *pane = app_->findChild<FoldersPane *>();
    QVERIFY(list && pane);
    QTRY_COMPARE(list->visible().size(), 12);
    QTRY_VERIFY(!hub.loading());
    state_->select(MailView{account->id, MailboxFlag::Inbox, std::nullopt});  // unfolds the account's folders
    // The row key is made of the account id "demo" and the folder name.
    QTRY_VERIFY(pane->row(QStringLiteral("box:demo:Trash")));
    // Selecting the inbox can start a new load, so loading is awaited again.
    QTRY_VERIFY(!hub.loading());
    QTest::qWait(250);  // the fades of the first frames

    // The folders pane with its picture.
    QVERIFY(pane->sidePicture()->isVisible());
    save(app_->grab().toImage(), QStringLiteral("window"));

    // A row's context menu, drawn where it opens.
    const QPoint at = list->listView()->viewport()->mapToGlobal(QPoint(120, 60));
    QMenu *menu = list->openMenu(0, at);
    QVERIFY(QTest::qWaitForWindowExposed(menu));
    // The menu is a separate top-level window that the main window's grab leaves out, so its own
    // grab is painted onto the shot at its position in window coordinates.
    QImage shot = app_->grab().toImage();
    {
      QPainter p(&shot);
      // The painter's scope closes here, so painting is finished before the image is saved.
      p.drawPixmap(app_->mapFromGlobal(menu->pos()), menu->grab());
    }
    save(shot, QStringLiteral("menu"));
    // The menu is closed before the confirmations so only one popup is shown at a time.
    menu->close();

    // The task is kept in a named variable and never awaited; checkConfirmation answers the dialog
    // it opens.
    [[maybe_unused]] QCoro::Task<void> trash = FoldersPane::emptyFolder(QPointer<FoldersPane>(pane), account, MailboxFlag::Trash);
    checkConfirmation(QStringLiteral("empty-trash"));
    [[maybe_unused]] QCoro::Task<void> junk = FoldersPane::emptyFolder(QPointer<FoldersPane>(pane), account, MailboxFlag::Junk);
    checkConfirmation(QStringLiteral("empty-spam"));
    QMenu *accountMenu = pane->openAccountMenu(account, pane->mapToGlobal(QPoint(60, 200)));
    // The remove action is picked by its data value, not by its text, so the lookup works in both
    // languages.
    for (QAction *a : accountMenu->actions())
      if (a->data() == QStringLiteral("remove")) a->trigger();
    accountMenu->close();
    checkConfirmation(QStringLiteral("remove-account"));
  }

  void cleanup() {
    // The driven clock is moved a minute on and events get 20 ms to run before the window is
    // destroyed.
    if (clock_) clock_->advance(std::chrono::seconds(60));
    QTest::qWait(20);
    // Reverse order of construction: the window, which points to the state, goes before the state,
    // which points to the clock.
    app_.reset();
    state_.reset();
    clock_.reset();
    // The hub singleton is cleared so the next row's freshHub starts without this row's accounts.
    MailHub::resetForTesting();
  }
};

QTEST_MAIN(TstShellLook)
#include "tst_shell_look.moc"
