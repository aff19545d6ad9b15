// The shell: what it opens at start, the welcome loop, the window shortcuts, the undoable
// actions on a driven clock, confirmations, splitters, and settings switches in place.
#include "app/mail_app.h"
#include "app/settings.h"
#include "app/ui/common/elided_label.h"
#include "app/ui/common/overlay.h"
#include "app/ui/folders_pane.h"
#include "app/ui/message_list.h"
#include "app/ui/shell.h"
#include "app/ui/theme.h"
#include "app/ui/theme_fade.h"
#include "app/ui/title_bar.h"
#include "app/ui/toast.h"
#include "app/ui/welcome_dialog.h"
#include "tests/support/timer_ticks.h"
#include "tests/ui/shell/fake_window_ops.h"
#include "tests/unit/hub_fake/hub_access.h"
#include "tests/unit/hub_fake/hub_fixture.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace velun;
using namespace velun::ui;
using namespace hubfake;

namespace {

// Drives the mail window through its shell state, with fakes standing in for the mail server, the
// dialogs and the window operations, and checks what the user sees. Before each test, init builds
// a fresh hub whose accounts all talk to one fake server. makeApp then builds the window on a
// ManualClock fixed at kNow. Timed behaviour such as undo windows, toast lifetimes and fades is
// stepped by advancing that clock and pumping events with settle, so results never depend on wall
// time. FakeDialogs records each dialog request in its log, and tests compare whole sequences
// against it. cleanup runs the clock a minute ahead before destroying the window and the state.
const QDateTime kNow(QDate(2026, 12, 15), QTime(12, 0));

// Pumps the event queue a fixed number of times without waiting on time, so work that posts
// further work gets several rounds to run; 30 rounds is the default depth.
void settle(int rounds = 30) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents();
}

// Dialogs that are not built here answer from a script.
class FakeDialogs : public Dialogs {
 public:
  // Names of the dialogs asked for, in order. The account settings entry carries the account id,
  // so tests can compare whole sequences.
  QStringList log;
  QStringList welcomeAnswers;  // empty: the real welcome dialog
  // Called each time the add-account dialog is asked for. The default returns an empty pointer,
  // meaning the dialog closed without an account, which keeps the welcome loop going.
  std::function<AccountPtr()> addAnswer = [] { return AccountPtr{}; };
  // Every compose request, in order, so tests can check replyTo, replyAll, forward and the mailto
  // text as they were passed on.
  QList<ComposeRequest> composed;

  // Scripted answers are used front to back, each once. When the script is empty the base class
  // builds the real welcome dialog on host, which is how the welcome loop test clicks real tiles.
  QCoro::Task<QString> welcome(QWidget *host) override {
    log << QStringLiteral("welcome");
    if (welcomeAnswers.isEmpty()) {
      const QString a = co_await Dialogs::welcome(host);
      co_return a;
    }
    co_return welcomeAnswers.takeFirst();
  }
  // Logs before calling addAnswer, so the log shows the request even when the answer adds an
  // account that ends the loop.
  QCoro::Task<AccountPtr> addAccount(QWidget *, ShellState &) override {
    log << QStringLiteral("add");
    co_return addAnswer();
  }
  QCoro::Task<void> sync(QWidget *, ShellState &) override {
    log << QStringLiteral("sync");
    co_return;
  }
  QCoro::Task<void> settings(QWidget *, ShellState &) override {
    log << QStringLiteral("settings");
    co_return;
  }
  QCoro::Task<void> accountSettings(QWidget *, ShellState &, AccountPtr account) override {
    log << QStringLiteral("account settings ") + account->id;
    co_return;
  }
  QCoro::Task<void> composer(QWidget *, ShellState &, ComposeRequest request) override {
    log << QStringLiteral("compose");
    composed << request;
    co_return;
  }
};

}  // namespace

// Fixture members are rebuilt for each test by init and makeApp. The raw pointers dialogs and ops
// point into objects whose ownership was handed to state and app, so they are usable only while
// those exist.
class TstShell : public QObject {
  Q_OBJECT

  std::shared_ptr<FakeMailServer> server;
  // Points at the hub returned by freshHub in init; it is not owned here.
  MailHub *hub = nullptr;
  // Drives every timed behaviour under test. makeApp creates it anew at kNow, so each test starts
  // from the same time.
  std::unique_ptr<ManualClock> clock;
  // Owns the dialogs fake once makeApp hands it over. MailApp receives it as a raw pointer, so
  // cleanup destroys app first.
  std::unique_ptr<ShellState> state;
  FakeDialogs *dialogs = nullptr;
  FakeWindowOps *ops = nullptr;
  std::unique_ptr<MailApp> app;

  // The window as the start-up builds it, with fakes; `show` runs its after-first-frame step.
  void makeApp(std::optional<QString> mailto = std::nullopt, bool show = true) {
    // The state is created before the app because MailApp takes a raw pointer to it. The clock and
    // dialogs are installed before the app is built, so the window sees the fakes from
    // construction on.
    state = std::make_unique<ShellState>(*hub, AccountStore::instance());
    clock = std::make_unique<ManualClock>(kNow);
    state->setClock(clock.get());
    // Ownership moves into the state; the raw pointer kept in dialogs is how tests read the log
    // and change the script.
    auto d = std::make_unique<FakeDialogs>();
    dialogs = d.get();
    state->setDialogs(std::move(d));
    auto o = std::make_unique<FakeWindowOps>();
    ops = o.get();
    // mailto is the start-up argument. With no account present, the welcome loop ends by opening
    // the composer with it, as welcomeLoopRunsUntilAnAccountExists checks.
    app = std::make_unique<MailApp>(std::move(mailto), std::move(o), state.get());
    // A fixed size keeps splitter and pane geometry the same across tests.
    app->resize(1440, 880);
    // With show false the window is built but not shown, so tests can inspect it before the first
    // frame or run flows with no window on screen.
    if (show) {
      app->show();
      // QVERIFY in a helper returns only from the helper, so a failed expose is recorded but the
      // calling test carries on.
      QVERIFY(QTest::qWaitForWindowExposed(app.get()));
      app->activateWindow();
      settle();
    }
  }

  // Fills the fake server's INBOX with n messages at kNow and adds account a. Tests below look
  // messages up by the subjects m1, m2 and m3 from this fill.
  void withMail(int n) {
    server->fill(QStringLiteral("INBOX"), n, kNow);
    addFakeAccount(QStringLiteral("a"));
  }

  // Subjects in the hub's current list order; with three messages and nothing hidden the tests
  // expect m3, m2, m1.
  QStringList listedSubjects() const {
    QStringList out;
    for (const MsgPtr &m : hub->msgs()) out << m->subject();
    return out;
  }

  // Returns null when no listed message has that subject, which is how tests check that a message
  // is hidden.
  MsgPtr listed(const QString &subject) const {
    for (const MsgPtr &m : hub->msgs())
      if (m->subject() == subject) return m;
    return nullptr;
  }

  // Only move, delete and copy lines count, so connects, fetches and other log entries never
  // change the counts the undo tests expect.
  QStringList serverActions() const {
    QStringList out;
    for (const QString &l : server->log)
      if (l.startsWith(QLatin1String("move")) || l.startsWith(QLatin1String("delete")) ||
          l.startsWith(QLatin1String("copy")))
        out << l;
    return out;
  }

 private Q_SLOTS:
  // Runs before each test row. It builds a new server with Trash, Junk and Archive folders flagged
  // by role, and a fresh hub whose client factory ignores the account and options and returns this
  // server.
  void init() {
    server = std::make_shared<FakeMailServer>();
    server->folders << FakeFolder{QStringLiteral("Trash"), {MailboxFlag::Trash}}
                    << FakeFolder{QStringLiteral("Junk"), {MailboxFlag::Junk}}
                    << FakeFolder{QStringLiteral("Archive"), {MailboxFlag::Archive}};
    hub = &freshHub(kNow, [this](const MailAccount &, const ClientOptions &) { return server; });
  }

  void cleanup() {
    // Every undo window and toast runs out, so that no action is left waiting.
    if (clock) clock->advance(std::chrono::seconds(60));
    settle();
    // The app goes before the state because it holds a raw pointer to it. The last settle lets
    // deferred deletions run before the next test's init.
    app.reset();
    state.reset();
    settle();
  }

  // ---- start ----

  void startWithAccountsOpensTheUnifiedInbox() {
    withMail(3);
    makeApp();
    // The list arrives asynchronously after start, so the count is polled. An empty dialog log
    // shows that no welcome was asked for while an account exists.
    QTRY_COMPARE(hub->msgs().size(), 3);
    QVERIFY(hub->view() == MailView::allInboxes());
    QVERIFY(dialogs->log.isEmpty());
    QVERIFY(!app->findChild<WelcomeDialog *>());
    QCOMPARE(app->shell()->titleBar()->dragArea()->title()->text(), QStringLiteral("All inboxes"));
  }

  // The unified inbox is opened after the first frame: that frame shows it loading, and the
  // list says "Nothing here" only once the server said so. Without accounts nothing is coming.
  void firstFrameIsNeverAnEmptyList_data() {
    QTest::addColumn<int>("accounts");
    QTest::addColumn<int>("messages");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("last");
    // first is the list body before the show and last is the body after loading ends. With no
    // account the body is empty from the start because nothing is fetched.
    QTest::newRow("mail") << 1 << 3 << "ring" << "list";
    QTest::newRow("an empty inbox") << 1 << 0 << "ring" << "empty";
    QTest::newRow("no account") << 0 << 0 << "empty" << "empty";
  }
  void firstFrameIsNeverAnEmptyList() {
    QFETCH(int, accounts);
    QFETCH(int, messages);
    QFETCH(QString, first);
    QFETCH(QString, last);
    server->fill(QStringLiteral("INBOX"), messages, kNow);
    if (accounts) addFakeAccount(QStringLiteral("a"));
    // Built but not shown, so bodyState can be read before the first frame.
    makeApp(std::nullopt, false);
    auto *list = app->findChild<MessageList *>();
    QVERIFY(list);
    QCOMPARE(list->bodyState(), first);
    QStringList seen;
    QObject recording;
    // Records the body state on every state change from the show on, so any passing state between
    // first and last is caught.
    connect(state.get(), &ShellState::changed, &recording, [&] { seen << list->bodyState(); });
    app->show();
    QVERIFY(QTest::qWaitForWindowExposed(app.get()));
    // Waits until at least one change was recorded and loading ended with the expected count. This
    // is skipped without accounts, since no change may come.
    if (accounts) QTRY_VERIFY(!seen.isEmpty() && !hub->loading() && hub->msgs().size() == messages);
    settle();
    QCOMPARE(list->bodyState(), last);
    if (!accounts) return;
    seen.removeLast();  // the end state, checked above
    QVERIFY2(!seen.contains(QStringLiteral("empty")), qPrintable(seen.join(QLatin1Char(' '))));
  }

  // The whole window at rest, with more mail on the server than listed: nothing ticks.
  void idleWindowWakesNobody() {
    // 60 messages on the server while the list holds 40, so more could be fetched; nothing may
    // tick to fetch it unasked.
    withMail(60);
    makeApp();
    QTRY_COMPARE(hub->msgs().size(), 40);
    QTRY_VERIFY(!hub->loading());
    QTest::qWait(300);  // what a start sets going (fades, the first save) is over
    // Installed on the application so it sees events for every object; an empty receivers list
    // after 300 ms means nothing was woken.
    testsupport::TimerTicks ticks;
    qApp->installEventFilter(&ticks);
    QTest::qWait(300);
    qApp->removeEventFilter(&ticks);
    QVERIFY2(ticks.receivers.isEmpty(), qPrintable(ticks.receivers.join(QLatin1Char(' '))));
  }

  void accountMenuOpensTheAccountSettings() {
    withMail(1);
    makeApp();
    auto *pane = app->findChild<FoldersPane *>(QStringLiteral("foldersPane"));
    QVERIFY(pane);
    const AccountPtr account = AccountStore::instance().accounts().first();
    QMenu *menu = pane->openAccountMenu(account, QPoint(200, 200));
    QAction *settings = nullptr;
    // Actions are matched by their data tag rather than their text, so the test holds in any
    // language.
    for (QAction *a : menu->actions())
      if (a->data().toString() == QLatin1String("settings")) settings = a;
    QVERIFY(settings);
    settings->trigger();
    // The log entry carries the account id, which shows the dialog was asked for this very
    // account.
    QTRY_COMPARE(dialogs->log, QStringList{QStringLiteral("account settings ") + account->id});
    menu->close();
  }

  void welcomeLoopRunsUntilAnAccountExists() {
    // No account exists, so the start runs the welcome loop; the mailto is kept for after an
    // account is added.
    makeApp(QStringLiteral("mailto:bob@example.net?subject=Hi&attach=/etc/passwd"));
    // The real welcome dialog, which a click beside it does not close.
    WelcomeDialog *welcome = nullptr;
    // The assignment inside the poll keeps the dialog once it appears.
    QTRY_VERIFY((welcome = app->findChild<WelcomeDialog *>()) != nullptr);
    // The click at (5, 5) lands beside the dialog's card, and the dialog must still be there
    // afterwards.
    QTest::mouseClick(welcome, Qt::LeftButton, {}, QPoint(5, 5));
    settle();
    QVERIFY(app->findChild<WelcomeDialog *>());
    // "manual" with an add-account dialog that closes without an account: the welcome again.
    QTest::mouseClick(welcome->findChild<ChoiceTile *>(QStringLiteral("welcomeManual")), Qt::LeftButton);
    // No welcomeAnswers are set, so each welcome is the real dialog. addAnswer still returns empty
    // here, so the loop asks for the welcome once more.
    QTRY_COMPARE(dialogs->log, (QStringList{"welcome", "add", "welcome"}));
    // "sync" with a phone that hands over nothing: the welcome again.
    QTRY_VERIFY((welcome = app->findChild<WelcomeDialog *>()) != nullptr && !welcome->finished());
    QTest::mouseClick(welcome->findChild<ChoiceTile *>(QStringLiteral("welcomeSync")), Qt::LeftButton);
    QTRY_COMPARE(dialogs->log, (QStringList{"welcome", "add", "welcome", "sync", "welcome"}));
    // Then an account is added: the loop ends, the toast says so, the mailto composer opens.
    dialogs->addAnswer = [] { return addFakeAccount(QStringLiteral("new")); };
    QTRY_VERIFY((welcome = app->findChild<WelcomeDialog *>()) != nullptr && !welcome->finished());
    QTest::keyClick(welcome, Qt::Key_Escape);  // no choice counts as "manual"
    // The composer comes last: the saved mailto request runs only after the loop ends with an
    // account.
    QTRY_COMPARE(dialogs->log, (QStringList{"welcome", "add", "welcome", "sync", "welcome", "add", "compose"}));
    QTRY_VERIFY(state->currentToast());
    QCOMPARE(state->currentToast()->text(), QStringLiteral("Account added: new@example.org"));
    QCOMPARE(dialogs->composed.size(), 1);
    // The argument is handed on as it came; the composer alone reads the keys it allows.
    QCOMPARE(dialogs->composed[0].mailto, QStringLiteral("mailto:bob@example.net?subject=Hi&attach=/etc/passwd"));
    settle();
    QVERIFY(!app->findChild<WelcomeDialog *>() || app->findChild<WelcomeDialog *>()->finished());
  }

  void composeWithoutAccountRunsTheWelcomeInstead() {
    makeApp(std::nullopt, false);
    // One scripted welcome answer, manual, followed by an add that creates account x.
    dialogs->welcomeAnswers = {QStringLiteral("manual")};
    dialogs->addAnswer = [] { return addFakeAccount(QStringLiteral("x")); };
    ComposeRequest r;
    r.quickText = QStringLiteral("hello");
    bool done = false;
    // compose is a coroutine. run awaits it and sets done, so the test can poll without blocking
    // the event loop.
    auto run = [&]() -> QCoro::Task<void> {
      co_await state->compose(r);
      done = true;
    };
    // The task is held in t until the test returns, and done is polled instead of awaiting it.
    [[maybe_unused]] QCoro::Task<void> t = run();
    QTRY_VERIFY(done);
    QCOMPARE(dialogs->log, (QStringList{"welcome", "add"}));
    QVERIFY(dialogs->composed.isEmpty());  // the request is dropped
  }

  // ---- shortcuts ----

  void shortcuts_data() {
    QTest::addColumn<QKeyCombination>("keys");
    QTest::addColumn<bool>("withOpen");
    QTest::addColumn<QString>("expected");  // "new", "reply", "all", "forward", "refresh", ""
    // Rows add modifiers beyond the bound ones: an extra Shift, Alt or Meta must not trigger the
    // plain binding.
    QTest::newRow("ctrl+n") << QKeyCombination(Qt::ControlModifier, Qt::Key_N) << false << "new";
    QTest::newRow("ctrl+shift+n does nothing") << QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_N)
                                               << false << "";
    QTest::newRow("ctrl+alt+n does nothing") << QKeyCombination(Qt::ControlModifier | Qt::AltModifier, Qt::Key_N)
                                             << false << "";
    QTest::newRow("f5") << QKeyCombination(Qt::NoModifier, Qt::Key_F5) << false << "refresh";
    QTest::newRow("ctrl+r") << QKeyCombination(Qt::ControlModifier, Qt::Key_R) << true << "reply";
    // Reply and forward need an open message; without one they do nothing.
    QTest::newRow("ctrl+r without open message") << QKeyCombination(Qt::ControlModifier, Qt::Key_R) << false << "";
    QTest::newRow("ctrl+shift+r") << QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_R) << true
                                  << "all";
    QTest::newRow("ctrl+shift+f") << QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_F) << true
                                  << "forward";
    QTest::newRow("ctrl+shift+f without open message")
        << QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_F) << false << "";
    QTest::newRow("ctrl+meta+r does nothing") << QKeyCombination(Qt::ControlModifier | Qt::MetaModifier, Qt::Key_R)
                                              << true << "";
  }

  void shortcuts() {
    QFETCH(QKeyCombination, keys);
    QFETCH(bool, withOpen);
    QFETCH(QString, expected);
    withMail(2);
    makeApp();
    QTRY_COMPARE(hub->msgs().size(), 2);
    QTRY_VERIFY(!hub->loading());
    settle();
    MsgPtr open = hub->msgs().first();
    // The opened message is the one that reply and forward must refer to.
    if (withOpen) state->openMsg(open);
    settle();
    // Refresh is seen only as hub change signals, so the spy starts after the open and its settle.
    QSignalSpy hubChanged(hub, &MailHub::changed);
    QTest::keyClick(app->shell(), keys.key(), keys.keyboardModifiers());
    settle();
    // Refresh must change the hub and open no composer.
    if (expected == QLatin1String("refresh")) {
      QVERIFY(!hubChanged.isEmpty());
      QVERIFY(dialogs->composed.isEmpty());
      return;
    }
    if (expected.isEmpty()) {
      QVERIFY(dialogs->composed.isEmpty());
      return;
    }
    QCOMPARE(dialogs->composed.size(), 1);
    const ComposeRequest &r = dialogs->composed[0];
    // A new message has no replyTo. Reply, reply-all and forward all point at the open message and
    // differ only in the two flags.
    QCOMPARE(r.replyTo, expected == QLatin1String("new") ? MsgPtr() : open);
    QCOMPARE(r.replyAll, expected == QLatin1String("all"));
    QCOMPARE(r.forward, expected == QLatin1String("forward"));
  }

  void shortcutsDoNotActInsideADialog() {
    withMail(1);
    makeApp();
    QTRY_COMPARE(hub->msgs().size(), 1);
    // A confirmation overlay on the window. It may be deleted once it finishes, so it is held by a
    // QPointer.
    QPointer<Overlay> dialog = makeConfirmDialog(app.get(), QStringLiteral("?"), QStringLiteral("no"), QStringLiteral("yes"));
    dialog->open();
    settle();
    // Focus must be inside the dialog, so the key presses below reach it and not the shell.
    QVERIFY(dialog->isAncestorOf(QApplication::focusWidget()) || QApplication::focusWidget() == dialog);
    // Ctrl+N here must not open a composer.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_N, Qt::ControlModifier);
    settle();
    QVERIFY(dialogs->composed.isEmpty());
    // Escape closes the dialog; it is then either gone or finished.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    settle();
    QVERIFY(!dialog || dialog->finished());
  }

  // ---- undo ----

  void undo_data() {
    QTest::addColumn<int>("undoAfterMs");  // -1: never pressed
    QTest::addColumn<bool>("restored");
    // The rows straddle the 5 s undo window: 3 s is inside it, and 8 s is after the deletion has
    // gone to the server.
    QTest::newRow("undo at 3 s restores and runs nothing") << 3000 << true;
    QTest::newRow("undo at 8 s changes nothing") << 8000 << false;
    QTest::newRow("no undo") << -1 << false;
  }

  void undo() {
    QFETCH(int, undoAfterMs);
    QFETCH(bool, restored);
    withMail(3);
    makeApp();
    QTRY_COMPARE(hub->msgs().size(), 3);
    QTRY_VERIFY(!hub->loading());
    // m2 is open and selected together with m1, so the deletion covers two messages and must also
    // close the reader.
    const MsgPtr target = listed(QStringLiteral("m2"));
    state->openMsg(target);
    state->selected.insert(target->key());
    state->selected.insert(listed(QStringLiteral("m1"))->key());
    state->deleteSel();
    settle();
    // Hidden at once, out of the selection and the reader; the toast offers Undo.
    QCOMPARE(listedSubjects(), (QStringList{"m3"}));
    QVERIFY(state->selected.isEmpty());
    QVERIFY(!state->open);
    QPointer<Toast> toast = state->currentToast();
    QVERIFY(toast);
    QCOMPARE(toast->text(), QStringLiteral("2 deleted"));
    QVERIFY(toast->actionButton());
    QCOMPARE(toast->actionButton()->text(), QStringLiteral("Undo"));
    if (undoAfterMs < 0) {
      // At 5 s the server gets the deletion, and both messages go in a single logged action.
      clock->advance(std::chrono::milliseconds(5000));
      QTRY_COMPARE(serverActions().size(), 1);
      QCOMPARE(listedSubjects(), (QStringList{"m3"}));
      return;
    }
    // Capped at 4999 ms so the clock stops just before the window ends: 3000 for the 3 s row, 4999
    // for the 8 s row.
    clock->advance(std::chrono::milliseconds(std::min(undoAfterMs, 4999)));
    settle();
    if (undoAfterMs < 5000) {
      QVERIFY(toast && toast->isVisible());
      QTest::mouseClick(toast->actionButton(), Qt::LeftButton);
    } else {
      // The window closed at 5 s: the toast leaves with it, no dead Undo button is left.
      clock->advance(std::chrono::milliseconds(undoAfterMs - 4999));
      settle();
      QVERIFY(!toast || toast->dismissed());
      QVERIFY(!state->currentToast());
    }
    // A further 6 s lets any toast leave and any pending action run, so the checks below see the
    // end state.
    clock->advance(std::chrono::milliseconds(6000));
    settle();
    QTRY_VERIFY(!toast);
    if (restored) {
      // The restored messages are listed again in their old order.
      QCOMPARE(listedSubjects(), (QStringList{"m3", "m2", "m1"}));
      QVERIFY(!state->open);  // not back in the reader
      // Nothing reached the server: the undo dropped the action before it was sent.
      QVERIFY(serverActions().isEmpty());
    } else {
      QTRY_COMPARE(serverActions().size(), 1);
      QCOMPARE(listedSubjects(), (QStringList{"m3"}));
    }
  }

  // A deletion the server never gets: when the undo window is over the message is listed again,
  // and the toast says why.
  void deletionThatCannotReachTheServer() {
    withMail(3);
    makeApp();
    QTRY_COMPARE(hub->msgs().size(), 3);
    QTRY_VERIFY(!hub->loading());
    // With the client forgotten and connect set to fail, the delayed deletion cannot reach the
    // server.
    MailHubTestAccess::forgetClient(*hub, QStringLiteral("a"));
    server->failures.insert(QStringLiteral("connect"), QStringLiteral("socket: connection refused"));
    state->selected.insert(listed(QStringLiteral("m2"))->key());
    state->deleteSel();
    settle();
    // m2 is hidden at once, before any server contact.
    QCOMPARE(listedSubjects(), (QStringList{"m3", "m1"}));
    clock->advance(std::chrono::milliseconds(5000));
    // After the 5 s window the failed deletion puts m2 back in its place between m3 and m1.
    QTRY_COMPARE(listedSubjects(), (QStringList{"m3", "m2", "m1"}));
    QVERIFY(serverActions().isEmpty());
    QTRY_VERIFY(state->currentToast());
    // The toast names the account and the reason in plain words; the socket error text is not
    // shown.
    QCOMPARE(state->currentToast()->text(), QStringLiteral("a@example.org : server not found or unreachable."));
  }

  void twoDeletionsTwoSecondsApart() {
    withMail(3);
    makeApp();
    QTRY_COMPARE(hub->msgs().size(), 3);
    QTRY_VERIFY(!hub->loading());
    // With nothing selected, the open message is what deleteSel acts on.
    state->openMsg(listed(QStringLiteral("m1")));
    state->deleteSel();
    settle();
    QPointer<Toast> first = state->currentToast();
    // The second deletion comes at 2 s, so the two windows end at 5 s and 7 s.
    clock->advance(std::chrono::milliseconds(2000));
    state->openMsg(listed(QStringLiteral("m2")));
    state->deleteSel();
    settle();
    // The second toast replaces the first, which leaves.
    QVERIFY(first && first->dismissed());
    QVERIFY(state->currentToast() && state->currentToast() != first);
    clock->advance(std::chrono::milliseconds(3000));  // 5 s after the first
    QTRY_VERIFY(!first);
    // At 5 s only the first deletion has reached the server; replacing its toast neither cancelled
    // nor hurried it.
    QTRY_COMPARE(serverActions().size(), 1);
    // At 6.999 s the second window is still open.
    clock->advance(std::chrono::milliseconds(1999));
    settle();
    QCOMPARE(serverActions().size(), 1);
    clock->advance(std::chrono::milliseconds(1));  // 5 s after the second
    QTRY_COMPARE(serverActions().size(), 2);
    QCOMPARE(listedSubjects(), (QStringList{"m3"}));
  }

  void emptyTargetsDoNothing() {
    withMail(1);
    makeApp();
    QTRY_COMPARE(hub->msgs().size(), 1);
    // Confirmation is on, so a delete with targets would open a dialog. With nothing open or
    // selected, neither a dialog nor a toast appears.
    Settings::instance().update({.confirmDelete = true});
    state->deleteSel();
    state->archiveSel();
    settle();
    QVERIFY(!state->currentToast());
    QVERIFY(!app->findChild<Overlay *>(QStringLiteral("confirmDialog")));
    QCOMPARE(hub->msgs().size(), 1);
  }

  void confirmation_data() {
    QTest::addColumn<bool>("confirmDelete");
    QTest::addColumn<QString>("action");  // "delete", "sender", "archive", "junk"
    QTest::addColumn<QString>("answer");  // "yes", "no", "beside", "" (no dialog expected)
    QTest::addColumn<bool>("hidden");
    QTest::newRow("delete, confirmed") << true << "delete" << "yes" << true;
    QTest::newRow("delete, refused") << true << "delete" << "no" << false;
    QTest::newRow("delete, click beside") << true << "delete" << "beside" << false;
    QTest::newRow("delete all from sender, confirmed") << true << "sender" << "yes" << true;
    // With confirmDelete off, delete goes straight to the undo toast. Archive and junk skip the
    // dialog even when it is on.
    QTest::newRow("delete without confirmation") << false << "delete" << "" << true;
    QTest::newRow("archive never asks") << true << "archive" << "" << true;
    QTest::newRow("spam never asks") << true << "junk" << "" << true;
  }

  void confirmation() {
    QFETCH(bool, confirmDelete);
    QFETCH(QString, action);
    QFETCH(QString, answer);
    QFETCH(bool, hidden);
    withMail(2);
    makeApp();
    QTRY_COMPARE(hub->msgs().size(), 2);
    QTRY_VERIFY(!hub->loading());
    Settings::instance().update({.confirmDelete = confirmDelete});
    const MsgPtr m = listed(QStringLiteral("m1"));
    state->openMsg(m);
    // m1 is both open and selected, so the checks below can see whether a refusal left both in
    // place.
    state->selected.insert(m->key());
    settle();
    if (action == QLatin1String("delete")) state->deleteSel();
    if (action == QLatin1String("sender")) state->deleteSender(m);
    if (action == QLatin1String("archive")) state->archiveSel();
    if (action == QLatin1String("junk")) state->junkSel();
    settle();
    Overlay *dialog = app->findChild<Overlay *>(QStringLiteral("confirmDialog"));
    QCOMPARE(dialog != nullptr, !answer.isEmpty());
    if (dialog) {
      // One message is targeted, so the title counts 1; the sender row expects the same title.
      QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("overlayTitle"))->text(), QStringLiteral("Delete 1 message(s)?"));
      QCOMPARE(dialog->findChild<QPushButton *>(QStringLiteral("confirmNo"))->text(), QStringLiteral("Cancel"));
      if (answer == QLatin1String("yes")) QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("confirmYes")), Qt::LeftButton);
      if (answer == QLatin1String("no")) QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("confirmNo")), Qt::LeftButton);
      // The point (3, 3) of the overlay lies beside its card, and for this dialog such a click
      // counts as a refusal.
      if (answer == QLatin1String("beside")) QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(3, 3));
      settle();
    }
    // hidden means m1 has left the list.
    QCOMPARE(!listed(QStringLiteral("m1")), hidden);
    // A refusal leaves the selection and the open message as they were.
    QCOMPARE(state->open == m, !hidden);
    QCOMPARE(state->selected.contains(m->key()), !hidden);
    QCOMPARE(state->currentToast() != nullptr, hidden);
  }

  // ---- title, empty reader, new mail ----

  void emptyReaderCountsSelectedKeys() {
    // The window is built but not shown, and the account is added afterwards.
    makeApp(std::nullopt, false);
    addFakeAccount(QStringLiteral("a"));
    // Three keys for account a that match no listed message.
    state->selected.insert(QStringLiteral("a|INBOX|1"));
    state->selected.insert(QStringLiteral("a|INBOX|2"));
    state->selected.insert(QStringLiteral("a|INBOX|3"));
    state->refresh();
    settle();
    // None of them is listed: still three selected, and nothing to act on.
    QCOMPARE(app->shell()->emptyReader()->titleLine(), QStringLiteral("3 message(s) selected"));
    QVERIFY(state->targets().isEmpty());
    state->selected.clear();
    // The cleared set is read at once, without a refresh, and the title is back to the default
    // prompt.
    QCOMPARE(app->shell()->emptyReader()->titleLine(), QStringLiteral("Pick a message"));
  }

  // A toast shown while a dialog is open is above it, not behind its barrier and card; without a
  // dialog it stays on the page.
  void toastAboveOpenDialog() {
    withMail(1);
    makeApp();
    // The widget that dialogs are built on.
    QWidget *host = state->dialogHost();
    QVERIFY(host);
    state->toast(QStringLiteral("plain"));
    QPointer<Toast> plain = state->currentToast();
    QVERIFY(plain);
    // With no dialog open, the toast is placed elsewhere on the page.
    QVERIFY(plain->parentWidget() != host);

    QPointer<Overlay> dialog = new Overlay(host, false);
    dialog->open();
    state->toast(QStringLiteral("over the dialog"));
    QPointer<Toast> over = state->currentToast();
    QVERIFY(over);
    QCOMPARE(over->parentWidget(), host);
    const QObjectList &order = host->children();
    // Later children paint above earlier siblings, so a higher index in host's children means the
    // toast is drawn over the dialog.
    QVERIFY(order.indexOf(over.data()) > order.indexOf(dialog.data()));
    QVERIFY(over->isVisible());
    // Closes the dialog with an empty answer before cleanup.
    dialog->finish(QString());
    settle();
  }

  void newMailToast_data() {
    QTest::addColumn<bool>("notify");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("expected");
    // The subject is shown as given, markup included, after the sender's name and an em dash. An
    // empty subject reads (no subject).
    QTest::newRow("shown") << true << "Lunch <b>?</b>" << "Sender 1 \u2014 Lunch <b>?</b>";
    QTest::newRow("empty subject") << true << "" << "Sender 1 \u2014 (no subject)";
    QTest::newRow("notify off") << false << "Hello" << "";
  }

  void newMailToast() {
    QFETCH(bool, notify);
    QFETCH(QString, subject);
    QFETCH(QString, expected);
    withMail(1);
    makeApp();
    QTRY_COMPARE(hub->msgs().size(), 1);
    Settings::instance().update({.notify = notify});
    const MsgPtr m = hub->msgs().first();
    // A new message built from the first one's account, box and sender, with uid 9 and the row's
    // subject.
    auto copy = std::make_shared<Msg>(m->account, m->box,
                                      FakeMailClient::listed(FakeMessage(9, kNow, subject, m->sender().value()), 9));
    state->onNewMail(copy);
    settle();
    QCOMPARE(state->currentToast() ? state->currentToast()->text() : QString(), expected);
    if (!notify) return;
    // The new-mail toast lasts 4 s: it is present at 3999 ms and gone after one more.
    clock->advance(std::chrono::milliseconds(3999));
    settle();
    QVERIFY(state->currentToast());
    clock->advance(std::chrono::milliseconds(1));
    QTRY_VERIFY(!state->currentToast());
  }

  // A toast replaced while it is being swiped leaves from where it is, even when let go or when
  // the window changes size meanwhile; then it is gone and only the new one stands.
  void replacedToastLeavesForGood() {
    makeApp();
    // Given an action, as the undo toasts are.
    state->toast(QStringLiteral("first"), {.action = [] {}});
    settle();
    QPointer<Toast> first = state->currentToast();
    QVERIFY(first);
    QWidget *host = first->parentWidget();
    // Toasts rest centred horizontally. The centre is computed from the host's current width
    // because the window is resized below.
    auto restX = [host] { return (host->width() - Toast::kWidth) / 2; };
    const int restY = first->y();
    // Pressing at x 20 and dragging to x 80 moves the toast by 60 px.
    QTest::mousePress(first, Qt::LeftButton, {}, QPoint(20, 20));
    QTest::mouseMove(first, QPoint(80, 20));
    QCOMPARE(first->x(), restX() + 60);

    // Replacing the toast in mid-drag marks the first one dismissed.
    state->toast(QStringLiteral("second"));
    QPointer<Toast> second = state->currentToast();
    QVERIFY(second && second != first);
    QVERIFY(first && first->dismissed());
    QTest::mouseRelease(first, Qt::LeftButton, {}, QPoint(80, 20));
    // Halfway through the exit, the window grows 40 px. The leaving toast keeps its dragged offset
    // from the new centre and has moved down.
    clock->advance(Toast::kExit / 2);
    app->resize(app->size() + QSize(40, 0));
    settle();
    QVERIFY(first && first->isVisible());
    QCOMPARE(first->x(), restX() + 60);
    QVERIFY(first->y() > restY);

    // The rest of the exit plus margin; the first toast is then deleted.
    clock->advance(Toast::kExit);
    QTRY_VERIFY(!first);
    // Only the second toast is left in the host.
    QCOMPARE(host->findChildren<Toast *>(), (QList<Toast *>{second.data()}));
    QVERIFY(second->isVisible());
    QCOMPARE(second->x(), restX());
    // The resting toast's bottom edge sits kBottomMargin above the bottom of the host.
    QCOMPARE(second->geometry().bottom() + 1, host->height() - Toast::kBottomMargin);
  }

  void longToastTextIsCutAtTwoLines() {
    makeApp();
    // 1000 characters of repeated words, far more than two lines hold.
    state->toast(QString(QStringLiteral("word ")).repeated(200));
    settle();
    const QStringList lines = state->currentToast()->label()->lines();
    QCOMPARE(lines.size(), 2);
    // The cut line ends with an ellipsis character.
    QVERIFY(lines.last().endsWith(QChar(0x2026)));
  }

  // ---- layout ----

  void splitterFollowsThePointer_data() {
    QTest::addColumn<QString>("splitter");
    QTest::addColumn<QList<int>>("moves");  // pointer x relative to the press, in order
    QTest::addColumn<QList<double>>("widths");
    // Each width is the start width plus the pointer offset, clamped. The folders pane starts at
    // 236 within 180 to 400, and the list at 420 within 300 to 700. For example, folders at +150
    // gives 236 + 150 = 386. After a clamp, the next move follows the pointer again and does not
    // start from the clamped width.
    QTest::newRow("folders far left, then back") << "foldersSplitter" << QList<int>{-500, -20, 0}
                                                 << QList<double>{180, 216, 236};
    QTest::newRow("folders far right") << "foldersSplitter" << QList<int>{400, 150} << QList<double>{400, 386};
    QTest::newRow("list far left") << "listSplitter" << QList<int>{-300} << QList<double>{300};
    QTest::newRow("list far right, then back") << "listSplitter" << QList<int>{600, 100}
                                               << QList<double>{700, 520};
  }

  void splitterFollowsThePointer() {
    QFETCH(QString, splitter);
    QFETCH(QList<int>, moves);
    QFETCH(QList<double>, widths);
    makeApp();
    auto *s = app->findChild<PaneSplitter *>(splitter);
    QVERIFY(s);
    const QPoint press(4, 100);
    QTest::mousePress(s, Qt::LeftButton, {}, press);
    for (int i = 0; i < moves.size(); ++i) {
      // Moves are sent as raw events with the left button held, carrying both local and global
      // positions. The stored width is read after each move, so the splitter writes the setting
      // while dragging.
      QMouseEvent move(QEvent::MouseMove, QPointF(press + QPoint(moves[i], 0)),
                       QPointF(s->mapToGlobal(press + QPoint(moves[i], 0))), Qt::NoButton, Qt::LeftButton, {});
      QApplication::sendEvent(s, &move);
      const double w = splitter == QLatin1String("foldersSplitter") ? Settings::instance().foldersWidth()
                                                                    : Settings::instance().listWidth();
      QCOMPARE(w, widths[i]);
    }
    QTest::mouseRelease(s, Qt::LeftButton, {}, press);
  }

  void panesNeverExceedTheWindow() {
    // Stored widths of 400 and 700, together with the margins, do not fit the 960 px window set
    // below.
    Settings::instance().update({.foldersWidth = 400, .listWidth = 700});
    makeApp();
    app->resize(960, 600);
    settle();
    ShellPage *page = app->shell()->page();
    // The window must still accept a width of 960 px.
    QVERIFY(app->minimumSizeHint().width() <= 960);
    for (QWidget *w : {page->folders, page->list, page->empty}) {
      QVERIFY(w->geometry().width() >= 0);
      QVERIFY2(w->geometry().right() <= page->width() - ShellPage::kMargin, qPrintable(w->objectName()));
    }
    // The folders pane keeps its 400, the list gets what is left and the empty reader gets 0. The
    // layout shrinks what is shown, not the setting.
    QCOMPARE(page->folders->width(), 400);
    QCOMPARE(page->empty->width(), 0);
    QCOMPARE(Settings::instance().listWidth(), 700.0);  // the stored width stays
  }

  void edgesResizeTheWindow() {
    makeApp();
    QWidget *bar = app->shell()->titleBar();
    // A press on the title bar's top row asks for a top-edge resize, and a press 2 px in from the
    // bottom-right corner asks for a corner resize.
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(bar->width() / 2, 1));
    QTest::mousePress(app->shell()->page(), Qt::LeftButton, {},
                      QPoint(app->width() - 2, app->shell()->page()->height() - 2));
    // The fake records each resize request with its edge flags as an int.
    QCOMPARE(ops->calls, (QStringList{QStringLiteral("resize %1").arg(int(Qt::TopEdge)),
                                      QStringLiteral("resize %1").arg(int(Qt::RightEdge | Qt::BottomEdge))}));
    ops->calls.clear();
    ops->maximized = true;  // a maximised window has no edges
    // x = 1 would be on the left edge of a window that is not maximised.
    QTest::mousePress(app->shell()->page(), Qt::LeftButton, {}, QPoint(1, 200));
    QVERIFY(ops->calls.isEmpty());
  }

  // ---- theme ----

  // Switching the theme fades from the old look to the new one over 200 ms, from the title bar's
  // switch as from anywhere else; clicks go through meanwhile. The language does not fade.
  void themeSwitchFades() {
    withMail(1);
    makeApp();
    QTest::qWait(200);  // the start's own fades are over
    // A point of the empty reader's panel, dark in one theme and light in the other.
    const QPoint panel = app->shell()->emptyReader()->mapTo(app.get(), QPoint(20, 20));
    // grab returns device pixels, so the logical point is scaled by the device pixel ratio.
    auto colourAt = [&] { return app->grab().toImage().pixelColor(panel * app->devicePixelRatioF()); };
    const QColor before = colourAt();
    // The chip flips the dark setting; afterwards dark must be false.
    QTest::mouseClick(app->shell()->titleBar()->darkChip(), Qt::LeftButton);
    QVERIFY(!Settings::instance().dark());
    auto *fade = app->findChild<ThemeFade *>();
    QVERIFY(fade && fade->isVisible());
    QCOMPARE(fade->geometry(), app->rect());
    QCOMPARE(fade->animation().duration(), 200);
    // The animation is paused and stepped by hand, so each frame is read at a known time.
    fade->animation().pause();
    fade->animation().setCurrentTime(0);
    settle();
    QCOMPARE(colourAt(), before);  // the first frame is the old look
    // Hiding the fade shows the new theme beneath it, which is the target colour.
    fade->hide();
    const QColor after = colourAt();  // what shows through it
    fade->show();
    QVERIFY(after.lightness() > before.lightness() + 100);
    fade->animation().setCurrentTime(100);
    const QColor half = colourAt();
    // Halfway through, the colour must lie clearly between the two, more than 30 lightness units
    // from each end.
    QVERIFY2(half.lightness() > before.lightness() + 30 && half.lightness() < after.lightness() - 30,
             qPrintable(before.name() + QLatin1Char(' ') + half.name() + QLatin1Char(' ') + after.name()));
    // The switch under it still takes clicks.
    QWidget *compose = app->shell()->titleBar()->composeButton();
    // The click goes through the window handle at window coordinates, so it has to pass the fade
    // lying on top.
    QTest::mouseClick(app->windowHandle(), Qt::LeftButton, {}, compose->mapTo(app.get(), compose->rect().center()));
    QTRY_COMPARE(dialogs->composed.size(), 1);
    fade->animation().setCurrentTime(200);
    QTRY_VERIFY(!app->findChild<ThemeFade *>());
    QCOMPARE(colourAt(), after);

    // A language switch starts no fade, while an accent switch does.
    Settings::instance().update({.lang = QStringLiteral("fr")});
    QVERIFY(!app->findChild<ThemeFade *>());
    Settings::instance().update({.accent = QStringLiteral("red")});
    QVERIFY(app->findChild<ThemeFade *>());
  }

  // ---- settings switches in place ----

  void switchesTakeEffectWithoutRebuilding() {
    withMail(2);
    makeApp();
    QTRY_COMPARE(hub->msgs().size(), 2);
    state->openMsg(hub->msgs().first());
    settle();
    Shell *shell = app->shell();
    const QList<QWidget *> before{shell, shell->titleBar(), shell->foldersPane(), shell->messageList(), shell->reader(),
                                  shell->emptyReader()};
    const MsgPtr open = state->open;
    // styleSheetApplications counts stylesheet passes. A language change must leave it alone, dark
    // and accent each add one, and a width change adds none.
    const int styled = app->styleSheetApplications();
    const QColor page = app->pageColor();

    Settings::instance().update({.lang = QStringLiteral("fr")});
    settle();
    QCOMPARE(shell->titleBar()->composeButton()->text(), QStringLiteral("Nouveau message"));
    QCOMPARE(shell->titleBar()->dragArea()->title()->text(), QStringLiteral("Toutes les boîtes de réception"));
    // The toolkit's own texts follow at once.
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Annuler"));
    QCOMPARE(app->styleSheetApplications(), styled);

    Settings::instance().update({.dark = false});
    settle();
    QVERIFY(app->pageColor() != page);
    QCOMPARE(app->styleSheetApplications(), styled + 1);
    Settings::instance().update({.accent = QStringLiteral("red")});
    settle();
    QCOMPARE(app->styleSheetApplications(), styled + 2);
    Settings::instance().update({.foldersWidth = 250});
    settle();
    QCOMPARE(app->styleSheetApplications(), styled + 2);

    Settings::instance().update({.lang = QStringLiteral("en")});
    settle();
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
    const QList<QWidget *> after{shell, app->shell()->titleBar(), app->shell()->foldersPane(),
                                 app->shell()->messageList(), app->shell()->reader(), app->shell()->emptyReader()};
    // The same widget objects before and after show that nothing was rebuilt; the open message and
    // the view survive too.
    QCOMPARE(after, before);
    QCOMPARE(app->shell(), shell);
    QCOMPARE(state->open, open);
    QVERIFY(hub->view() == MailView::allInboxes());
  }
};

// Builds a QApplication and runs each test slot in order, with init and cleanup around every data
// row.
QTEST_MAIN(TstShell)
#include "tst_shell.moc"
