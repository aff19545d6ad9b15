// The folders pane: no accounts, the unified views and their badge, account states (connecting,
// online, error), folding, folder selection, the broom under the pointer, and emptying Trash,
// which asks first: on fake servers, and for real on a loopback Dovecot; the apps button at its foot.
#include <QApplication>
#include <QEnterEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/settings.h"
#include "app/ui/common/overlay.h"
#include "app/ui/common/round_button.h"
#include "app/ui/common/style.h"
#include "app/ui/folders_pane.h"
#include "app/ui/shell_state.h"
#include "app/ui/theme.h"
#include "app/ui/toast.h"
#include "app/ui/velun_apps.h"
#include "tests/support/mail_servers.h"
#include "tests/support/test_support.h"
#include "tests/unit/hub_fake/hub_fixture.h"

using namespace velun;
using namespace velun::ui;
using hubfake::FakeFolder;
using hubfake::FakeMailServer;
using testsupport::DovecotServer;

namespace {

// A fixed clock handed to `freshHub` and `fill`, so the dates of fake mail don't depend on when
// the test runs; `plainMessage` dates its mail the day before.
const QDateTime kNow(QDate(2026, 12, 16), QTime(10, 0));

// Raw message used to seed Dovecot. The Message-ID is the hex of the subject, so each distinct
// subject gives a distinct ID: "old one" and "old two" are stored as two separate messages.
QByteArray plainMessage(const QString &subject) {
  return "From: Bob <bob@example.net>\r\nTo: test@example.org\r\nSubject: " + subject.toUtf8() +
         "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0100\r\nMessage-ID: <" + subject.toUtf8().toHex() +
         "@example.net>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello\r\n";
}

}  // namespace

// Qt Test runs `init` before and `cleanup` after every private slot; each test adds its accounts
// and then calls `start`.
class TstFoldersPane : public QObject {
  Q_OBJECT

 private:
  // The one fake server that the hub's client factory returns for every account, so accounts "a"
  // and "b" share its folders, gates and failures.
  std::shared_ptr<FakeMailServer> server_;
  // Owns the pane as a Qt child; resetting it destroys `pane_`, which is why `cleanup` clears that
  // raw pointer.
  std::unique_ptr<QWidget> window_;
  std::unique_ptr<ShellState> state_;
  FoldersPane *pane_ = nullptr;

  // A process-wide singleton, rebuilt by `freshHub` in `init` and reset in `cleanup`, so no test
  // sees another's accounts or connections.
  MailHub &hub() { return MailHub::instance(); }

  // Builds the window, the shell state and the pane, in that order, because the pane is given the
  // state. Accounts must already be in the store when this runs. Linking `changed` to `sync` is
  // what makes the pane redraw after each `select`, connect or setting change. Waiting for
  // exposure is needed before any clicks or `grab()`.
  void start() {
    window_ = std::make_unique<QWidget>();
    window_->resize(700, 800);
    state_ = std::make_unique<ShellState>(hub(), AccountStore::instance());
    state_->setHost(window_.get(), window_.get());
    pane_ = new FoldersPane(*state_, window_.get());
    // The pane is not in a layout, so its 260 px width and full height are set by hand.
    pane_->setGeometry(0, 0, 260, 800);
    connect(state_.get(), &ShellState::changed, pane_, &FoldersPane::sync);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
  }

  // Rows are keyed "account:<id>" and "box:<id>:<path>", plus "all" for the unified inboxes; a
  // missing row gives null, which the tests check for.
  FolderRow *accountRow(const QString &id = QStringLiteral("a")) { return pane_->row(QStringLiteral("account:") + id); }
  FolderRow *boxRow(const QString &path, const QString &id = QStringLiteral("a")) {
    return pane_->row(QStringLiteral("box:") + id + QLatin1Char(':') + path);
  }
  // Clicks 30 px left of the centre; on a 260 px row that is x = 100.
  void click(QWidget *w) { QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2 - 30, w->height() / 2)); }
  // Null while no empty-folder confirmation is open, which is how tests wait for it to close.
  Overlay *dialog() { return window_->findChild<Overlay *>(QStringLiteral("emptyDialog")); }
  // An empty string when no toast is showing, so "nothing was said" can be checked.
  QString toastText() { return state_->currentToast() ? state_->currentToast()->text() : QString(); }

 private Q_SLOTS:
  // Five folders: Junk and Trash carry the flags that give a row a broom, and Parent is NoSelect
  // so that it goes unlisted while its child is still shown.
  void init() {
    server_ = std::make_shared<FakeMailServer>();
    server_->folders = {FakeFolder{QStringLiteral("INBOX"), {}}, FakeFolder{QStringLiteral("Junk"), {MailboxFlag::Junk}},
                        FakeFolder{QStringLiteral("Trash"), {MailboxFlag::Trash}},
                        FakeFolder{QStringLiteral("Parent"), {MailboxFlag::NoSelect}},
                        FakeFolder{QStringLiteral("Parent/Child"), {}}};
    // The lambda keeps its own copy of the pointer and ignores the account and options, so every
    // connect gets this server.
    auto s = server_;
    hubfake::freshHub(kNow, [s](const platform::mail::MailAccount &, const platform::mail::ClientOptions &) { return s; });
  }
  // Opens any gate a test left closed, so suspended hub coroutines can finish within the 50 ms
  // wait before the hub is reset. The window goes before the state, so the pane that was given the
  // state is destroyed first.
  void cleanup() {
    for (const auto &gate : std::as_const(server_->gates)) gate->open();
    QTest::qWait(50);
    window_.reset();
    state_.reset();
    pane_ = nullptr;
    MailHub::resetForTesting();
  }

  // With an empty store, the only row is "all", and it is selected by default.
  void noAccounts() {
    start();
    QCOMPARE(pane_->rowIds(), QStringList{QStringLiteral("all")});
    QVERIFY(pane_->addAccountButton()->isVisible());
    QCOMPARE(pane_->addAccountButton()->text(), QStringLiteral("Add an account"));
    QCOMPARE(pane_->row(QStringLiteral("all"))->look().label, QStringLiteral("All inboxes"));
    QVERIFY(pane_->row(QStringLiteral("all"))->look().selected);
    QCOMPARE(pane_->unifiedButton(MailboxFlag::Trash)->toolTip(), QStringLiteral("Trash (all accounts)"));
  }

  // The pane ends with the apps button, which follows the language and opens the apps page
  // over the window.
  void appsButtonAtTheFoot() {
    start();
    AppsButton *apps = pane_->appsButton();
    QVERIFY(apps && apps->isVisible());
    QVERIFY(apps->english());
    // The apps button must sit lower in the pane than the add-account button.
    QVERIFY(apps->y() > pane_->addAccountButton()->y());
    // The language change reaches the widgets later, hence `QTRY_VERIFY` rather than an immediate
    // check.
    Settings::instance().update({.lang = QStringLiteral("fr")});
    QTRY_VERIFY(!apps->english());
    QTest::mouseClick(apps, Qt::LeftButton);
    QTRY_VERIFY(window_->findChild<AppsPage *>());
    QVERIFY(!window_->findChild<AppsPage *>()->english());
  }

  // The side picture of the language, as wide as the pane's rows, its height in proportion and
  // its corners rounded over the panel; it follows a change of language.
  void sidePicture() {
    // Set before `start`, so the pane is built in French and shows "side.jpg"; English switches
    // the file to "side_en.jpg".
    Settings::instance().update({.lang = QStringLiteral("fr")});
    start();
    SidePicture *side = pane_->sidePicture();
    QVERIFY(side);
    QTRY_VERIFY(side->isVisible());
    QCOMPARE(QFileInfo(side->path()).fileName(), QStringLiteral("side.jpg"));
    QVERIFY(!side->picture().isNull());
    QCOMPARE(side->width(), pane_->row(QStringLiteral("all"))->width());
    QCOMPARE(side->height(), side->heightForWidth(side->width()));
    // The picture must be taller than a third of its width: at 240 px wide it needs more than 80
    // px.
    QVERIFY(side->height() > side->width() / 3);
    const QImage shot = pane_->grab().toImage();
    const QPoint corner = side->mapTo(pane_, QPoint(0, 0));
    const QPoint centre = side->mapTo(pane_, side->rect().center());
    const QColor panel = Accent::panel(themeColors());
    // The top-left pixel has the panel colour because the rounded corner leaves the panel showing;
    // the centre is the picture itself.
    QCOMPARE(shot.pixelColor(corner), panel);
    QVERIFY(shot.pixelColor(centre) != panel);
    Settings::instance().update({.lang = QStringLiteral("en")});
    QTRY_COMPARE(QFileInfo(side->path()).fileName(), QStringLiteral("side_en.jpg"));
    QVERIFY(!side->picture().isNull());
    // The English picture must really differ from the French file, not just be loaded from a
    // different path.
    QVERIFY(side->picture().toImage() != QPixmap(assetsDir() + QStringLiteral("/side.jpg")).toImage());
  }

  void accountStates() {
    hubfake::addFakeAccount(QStringLiteral("a"));
    start();
    QVERIFY(accountRow());
    // Offline means an invalid colour: no dot is drawn.
    QVERIFY(!accountRow()->look().dot.isValid());  // offline: no dot
    // Connecting: amber.
    server_->gate(QStringLiteral("connect"))->close();
    const AccountPtr a = AccountStore::instance().byId(QStringLiteral("a"));
    // The task is kept only so the connection runs; the test watches its effect on the row.
    [[maybe_unused]] QCoro::Task<ClientPtr> c = hub().connect(a);
    QTRY_COMPARE(accountRow()->look().dot, QColor(0xFF, 0xC4, 0x00));
    QVERIFY(accountRow()->look().error.isEmpty());
    // Online: green, its folders listed once it is unfolded.
    server_->gate(QStringLiteral("connect"))->open();
    QTRY_COMPARE(accountRow()->look().dot, QColor(0x00, 0xE6, 0x76));
    // Error: red, with the short error text under the name.
    [[maybe_unused]] QCoro::Task<void> d = hub().disconnect(a);
    QTRY_VERIFY(!accountRow()->look().dot.isValid());
    // The failure is set after disconnecting, so the next connect fails. "AUTHENTICATIONFAILED" is
    // turned into a short message instead of the server's text.
    server_->failures[QStringLiteral("connect")] = QStringLiteral("AUTHENTICATIONFAILED <b>bad</b> password");
    [[maybe_unused]] QCoro::Task<ClientPtr> e = hub().connect(a);
    QTRY_COMPARE(accountRow()->look().dot, QColor(0xFF, 0x52, 0x52));
    QCOMPARE(accountRow()->look().error, QStringLiteral("login or password rejected."));
    // An account row showing an error is 52 px tall.
    QCOMPARE(accountRow()->height(), 52);
  }

  // Both the label and the error hold markup, and both must come back verbatim, neither escaped
  // nor stripped.
  void errorTextIsPlain() {
    hubfake::addFakeAccount(QStringLiteral("a"));
    AccountStore::instance().byId(QStringLiteral("a"))->label = QStringLiteral("<i>Work</i> & co");
    start();
    server_->failures[QStringLiteral("connect")] = QStringLiteral("<a href='x'>server said no</a>");
    [[maybe_unused]] QCoro::Task<ClientPtr> e = hub().connect(AccountStore::instance().byId(QStringLiteral("a")));
    // A reply that isn't recognised is shown exactly as the server sent it.
    QTRY_COMPARE(accountRow()->look().error, QStringLiteral("<a href='x'>server said no</a>"));
    QCOMPARE(accountRow()->look().label, QStringLiteral("<i>Work</i> & co"));
    // Drawn with QPainter::drawText: no widget of the row interprets markup.
    for (QLabel *l : accountRow()->findChildren<QLabel *>()) QCOMPARE(l->textFormat(), Qt::PlainText);
  }

  // Five messages in INBOX with one marked seen leaves 4 unread for the badge.
  void unifiedBadge() {
    hubfake::addFakeAccount(QStringLiteral("a"));
    server_->fill(QStringLiteral("INBOX"), 5, kNow);
    server_->mail[QStringLiteral("INBOX")][0].flags << QStringLiteral("\\Seen");
    start();
    state_->select(MailView::allInboxes());
    QTRY_COMPARE(pane_->row(QStringLiteral("all"))->look().count, 4);
    state_->select(MailView{QStringLiteral("a"), MailboxFlag::Inbox, std::nullopt});
    QTRY_VERIFY(!pane_->row(QStringLiteral("all"))->look().selected);
    // Once another view is selected, the unified row's badge reads 0.
    QCOMPARE(pane_->row(QStringLiteral("all"))->look().count, 0);
  }

  void foldingAndSelection() {
    hubfake::addFakeAccount(QStringLiteral("a"));
    hubfake::addFakeAccount(QStringLiteral("b"));
    start();
    QVERIFY(!pane_->unfolded(QStringLiteral("a")));
    // A click on the account row selects its inbox and unfolds it.
    click(accountRow());
    QTRY_VERIFY(hub().view() == (MailView{QStringLiteral("a"), MailboxFlag::Inbox, std::nullopt}));
    QTRY_VERIFY(boxRow(QStringLiteral("INBOX")));
    QVERIFY(accountRow()->look().selected);
    QVERIFY(boxRow(QStringLiteral("INBOX"))->look().selected);
    // Parent is NoSelect in `init`, so it gets no row, while Parent/Child still does.
    QVERIFY(!boxRow(QStringLiteral("Parent")));  // cannot be selected: not listed
    QVERIFY(boxRow(QStringLiteral("Parent/Child")));
    QCOMPARE(boxRow(QStringLiteral("INBOX"))->look().indent, 22);
    // The chevron folds it, even though it is the current view's account, and unfolds it again.
    pane_->chevron(QStringLiteral("a"))->click();
    QTRY_VERIFY(!pane_->unfolded(QStringLiteral("a")));
    QVERIFY(!pane_->rowIds().contains(QStringLiteral("box:a:INBOX")));
    QCOMPARE(pane_->chevron(QStringLiteral("a"))->iconName(), QStringLiteral("keyboard_arrow_down"));
    pane_->chevron(QStringLiteral("a"))->click();
    QTRY_VERIFY(pane_->unfolded(QStringLiteral("a")));
    QCOMPARE(pane_->chevron(QStringLiteral("a"))->iconName(), QStringLiteral("keyboard_arrow_up"));
    // The Spam folder: its row is selected, not the account row.
    click(boxRow(QStringLiteral("Junk")));
    // A chosen folder is the account's Inbox view with the folder path as its third member.
    QTRY_VERIFY(hub().view() == (MailView{QStringLiteral("a"), MailboxFlag::Inbox, QStringLiteral("Junk")}));
    QTRY_VERIFY(boxRow(QStringLiteral("Junk"))->look().selected);
    QVERIFY(!accountRow()->look().selected);
    QVERIFY(!boxRow(QStringLiteral("INBOX"))->look().selected);
    // Another account's folders unfold by its chevron without changing the view.
    pane_->chevron(QStringLiteral("b"))->click();
    QTRY_VERIFY(pane_->unfolded(QStringLiteral("b")));
    // Unfolding account "b" leaves the current view on account "a".
    QVERIFY(hub().view().account == QStringLiteral("a"));
    // Rows are kept across syncs: the same widget, not a new one.
    FolderRow *junk = boxRow(QStringLiteral("Junk"));
    // Calling `sync` directly proves rows are reused by id and not rebuilt.
    pane_->sync();
    QCOMPARE(boxRow(QStringLiteral("Junk")), junk);
  }

  // Only Trash and Junk have a broom. Enter and Leave are sent straight to the row, so the test
  // doesn't depend on where the real cursor is.
  void broomOnlyUnderThePointer() {
    hubfake::addFakeAccount(QStringLiteral("a"));
    start();
    click(accountRow());
    QTRY_VERIFY(boxRow(QStringLiteral("Trash")));
    RoundButton *broom = pane_->broom(QStringLiteral("a"), QStringLiteral("Trash"));
    QVERIFY(broom);
    QVERIFY(!pane_->broom(QStringLiteral("a"), QStringLiteral("INBOX")));
    QCOMPARE(broom->toolTip(), QStringLiteral("Empty trash"));
    QCOMPARE(pane_->broom(QStringLiteral("a"), QStringLiteral("Junk"))->toolTip(), QStringLiteral("Empty spam"));
    QVERIFY(!broom->isVisible());
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(boxRow(QStringLiteral("Trash")), &enter);
    QVERIFY(broom->isVisible());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(boxRow(QStringLiteral("Trash")), &leave);
    QVERIFY(!broom->isVisible());
  }

  // The confirmations read title first, then the explanation in the dialogs' body text.
  void confirmationsPutTheTitleFirst_data() {
    // The account is labelled "Work" in the test, so that name appears in the emptying texts.
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty trash") << "trash" << "Empty the trash?" << "Messages of Work will be permanently deleted.";
    QTest::newRow("empty spam") << "junk" << "Empty spam?" << "Messages of Work will be permanently deleted.";
    QTest::newRow("remove account") << "remove" << "Remove a@example.org?"
                                    << "Messages stay on the server; only VELUN MAIL forgets this account.";
  }
  void confirmationsPutTheTitleFirst() {
    QFETCH(QString, action);
    QFETCH(QString, title);
    QFETCH(QString, text);
    hubfake::addFakeAccount(QStringLiteral("a"))->label = QStringLiteral("Work");
    // The app style sheet is applied, so the font and palette checks below see the real styling;
    // it is cleared at the end so later tests don't inherit it.
    qApp->setStyleSheet(appStyleSheet(theme()));
    start();
    const AccountPtr a = AccountStore::instance().byId(QStringLiteral("a"));
    if (action == QLatin1String("remove")) {
      QMenu *menu = pane_->openAccountMenu(a, window_->mapToGlobal(QPoint(40, 40)));
      // The remove entry is found by its action data, not its visible text.
      for (QAction *entry : menu->actions())
        if (entry->data() == QStringLiteral("remove")) entry->trigger();
      menu->close();
    } else {
      [[maybe_unused]] QCoro::Task<void> t = FoldersPane::emptyFolder(
          QPointer<FoldersPane>(pane_), a, action == QLatin1String("trash") ? MailboxFlag::Trash : MailboxFlag::Junk);
    }
    Overlay *shown = nullptr;
    // The assignment inside the macro keeps the overlay once it is found and visible.
    QTRY_VERIFY((shown = window_->findChild<Overlay *>()) != nullptr && shown->isVisible());
    auto *titleLabel = shown->card()->findChild<QLabel *>(QStringLiteral("overlayTitle"));
    QLabel *textLabel = nullptr;
    for (QLabel *l : shown->card()->findChildren<QLabel *>())
      if (l->text() == text) textLabel = l;
    QVERIFY(titleLabel && textLabel);
    QCOMPARE(titleLabel->text(), title);
    QCOMPARE(shown->body()->indexOf(titleLabel), 0);
    QCOMPARE(shown->body()->indexOf(textLabel), 1);
    // The title starts inside the body's top margin, and the text starts below the title's bottom
    // edge.
    QVERIFY(titleLabel->geometry().top() >= shown->body()->contentsMargins().top());
    QVERIFY(textLabel->geometry().top() > titleLabel->geometry().bottom());
    // Body text: 14 px, the text colour at 80 %, plain.
    QCOMPARE(textLabel->font().pointSizeF(), fontPt(14));
    QCOMPARE(textLabel->palette().color(QPalette::WindowText), withOpacity(Accent::text(themeColors()), 0.80));
    QCOMPARE(textLabel->textFormat(), Qt::PlainText);
    // Ends the dialog with an empty answer, so nothing is left open.
    shown->finish(QString());
    qApp->setStyleSheet(QString());
  }

  // The account was never connected: confirming must end in "Not connected." and no `deleteAll` in
  // the server log.
  void emptyingAnOfflineAccountSaysSo() {
    hubfake::addFakeAccount(QStringLiteral("a"));
    start();
    [[maybe_unused]] QCoro::Task<void> t =
        FoldersPane::emptyFolder(QPointer<FoldersPane>(pane_), AccountStore::instance().byId(QStringLiteral("a")),
                                 MailboxFlag::Trash);
    QTRY_VERIFY(dialog());
    QCOMPARE(dialog()->findChild<QPushButton *>(QStringLiteral("confirmYes"))->text(), QStringLiteral("Empty"));
    dialog()->findChild<QPushButton *>(QStringLiteral("confirmYes"))->click();
    QTRY_COMPARE(toastText(), QStringLiteral("Not connected."));
    QVERIFY(!server_->log.join(QLatin1Char('\n')).contains(QStringLiteral("deleteAll")));
  }

  void emptyTrashOnDovecot() {
    DovecotServer dovecot;
    QVERIFY(dovecot.start());
    QVERIFY(dovecot.seed(QStringLiteral("Trash"), {{plainMessage("old one"), {}}, {plainMessage("old two"), {}}}));
    // Replaces the fake factory with the real client, and trusts the test CA so TLS to localhost
    // verifies.
    hub().setClientFactory(MailHub::defaultClientFactory());
    hub().setExtraCaCertificates(testsupport::caCertificates());
    auto a = std::make_shared<Account>();
    a->id = QStringLiteral("dove");
    a->email = DovecotServer::user();
    a->login = DovecotServer::user();
    // The secret is stored as "b64:" followed by the base64 of the password.
    a->secret = QStringLiteral("b64:") + QString::fromLatin1(DovecotServer::password().toUtf8().toBase64());
    a->incoming.host = QStringLiteral("localhost");
    a->incoming.port = dovecot.imapsPort();
    a->incoming.security = QStringLiteral("ssl");
    // Blocks until the account is stored, so `start` can build its row.
    QCoro::waitFor(AccountStore::instance().add(a));
    start();
    // `doveadm search` prints one line per message, so two seeded messages count as 2.
    auto trashCount = [&] {
      return dovecot.doveadm({"search", "-u", DovecotServer::user(), "mailbox", "Trash", "ALL"}).count('\n');
    };
    QCOMPARE(trashCount(), 2);
    click(accountRow(QStringLiteral("dove")));
    // A real TLS login can be slow, so this waits up to 20 s for the online colour.
    QTRY_COMPARE_WITH_TIMEOUT(accountRow(QStringLiteral("dove"))->look().dot, QColor(0x00, 0xE6, 0x76), 20000);
    QTRY_VERIFY(boxRow(QStringLiteral("Trash"), QStringLiteral("dove")));

    // It asks first: Cancel leaves the folder as it was.
    pane_->broom(QStringLiteral("dove"), QStringLiteral("Trash"))->click();
    QTRY_VERIFY(dialog());
    QCOMPARE(dialog()->findChild<QLabel *>()->text().isEmpty(), false);
    dialog()->findChild<QPushButton *>(QStringLiteral("confirmNo"))->click();
    QTRY_VERIFY(!dialog());
    // Gives a wrongly started deletion time to reach the server before the count is checked.
    QTest::qWait(200);
    QCOMPARE(trashCount(), 2);
    QVERIFY(toastText().isEmpty());

    // Confirmed: emptied on the server, and said so.
    pane_->broom(QStringLiteral("dove"), QStringLiteral("Trash"))->click();
    QTRY_VERIFY(dialog());
    dialog()->findChild<QPushButton *>(QStringLiteral("confirmYes"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(toastText(), QStringLiteral("Emptied."), 20000);
    QCOMPARE(trashCount(), 0);
    // Closes the real connection while Dovecot is still running; it stops when `dovecot` goes out
    // of scope.
    QCoro::waitFor(hub().disconnect(a));
  }
};

int main(int argc, char **argv) {
  // Widgets need a `QApplication` to exist before `qExec` runs the slots.
  QApplication app(argc, argv);
  TstFoldersPane t;
  return QTest::qExec(&t, argc, argv);
}

#include "tst_folders_pane.moc"
