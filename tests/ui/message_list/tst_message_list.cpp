// The message list over a hub with fake mail servers: selection by mouse and keyboard, the
// chips, local and server search, paging at the end of the list, the day captions around
// midnight and a clock change, the context menu and the selection bar.
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QPaintEvent>
#include <QScrollBar>
#include <QTest>
#include <QTimeZone>
#include <ctime>

#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/settings.h"
#include "app/ui/common/clock.h"
#include "app/ui/common/style.h"
#include "app/ui/list_header.h"
#include "app/ui/message_list.h"
#include "app/ui/shell_state.h"
#include "app/ui/theme.h"
#include "tests/support/timer_ticks.h"
#include "tests/unit/hub_fake/hub_fixture.h"

using namespace velun;
using namespace velun::ui;
using hubfake::FakeMailServer;
using hubfake::FakeMessage;

Q_DECLARE_METATYPE(velun::ui::Filter)

namespace {

QDateTime local(int y, int mo, int d, int h, int mi) { return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::LocalTime); }

const QDateTime kNow = local(2026, 12, 16, 10, 0);

// What a widget was asked to paint while this is installed on it.
class Paints : public QObject {
 public:
  QRegion region;

 protected:
  bool eventFilter(QObject *, QEvent *event) override {
    if (event->type() == QEvent::Paint) region += static_cast<QPaintEvent *>(event)->region();
    return false;
  }
};

}  // namespace

class TstMessageList : public QObject {
  Q_OBJECT

 private:
  std::shared_ptr<FakeMailServer> server_;
  std::shared_ptr<FakeMailServer> other_;
  std::unique_ptr<ManualClock> clock_;
  std::unique_ptr<ShellState> state_;
  std::unique_ptr<MessageList> list_;

  MailHub &hub() { return MailHub::instance(); }

  // count messages m1..m<count> in account a's inbox, one an hour up to now: even UIDs seen,
  // every tenth flagged, every fourth with an attachment, every fifth from a newsletter.
  void fillInbox(int count) {
    server_->fill(QStringLiteral("INBOX"), count, kNow);
    for (FakeMessage &m : server_->mail[QStringLiteral("INBOX")]) {
      if (m.uid % 2 == 0) m.flags << QStringLiteral("\\Seen");
      if (m.uid % 10 == 0) m.flags << QStringLiteral("\\Flagged");
      m.attachment = m.uid % 4 == 0;
      if (m.uid % 5 == 0) m.from.address = QStringLiteral("newsletter%1@shop.example").arg(m.uid);
    }
  }

  // The pane on the unified inbox, with the first page listed.
  void start(QDateTime now = kNow, int expected = -1) {
    hub().timing().now = [now] { return now; };
    clock_ = std::make_unique<ManualClock>(now);
    state_ = std::make_unique<ShellState>(hub(), AccountStore::instance());
    state_->setClock(clock_.get());
    list_ = std::make_unique<MessageList>(*state_);
    connect(state_.get(), &ShellState::changed, list_.get(), &MessageList::sync);
    list_->resize(420, 700);
    list_->show();
    QVERIFY(QTest::qWaitForWindowExposed(list_.get()));
    state_->select(MailView::allInboxes());
    if (expected < 0) expected = int(qMin<qsizetype>(40, server_->mail.value(QStringLiteral("INBOX")).size()));
    QTRY_COMPARE(list_->visible().size(), expected);
    QTRY_VERIFY(!hub().loading());
  }

  MessageListView *view() { return list_->listView(); }
  RowGeometry geometry(int row) {
    const ListRow &r = list_->model()->rows()[row];
    return rowGeometry(view()->itemRect(row), {.caption = !r.caption.isEmpty(),
                                               .preview = r.preview,
                                               .showAccount = !hub().view().account.has_value(),
                                               .compact = Settings::instance().compact()});
  }
  void clickRow(int row, Qt::KeyboardModifiers mods = {}) {
    view()->scrollTo(list_->model()->index(row));
    QTest::mouseClick(view()->viewport(), Qt::LeftButton, mods, geometry(row).firstLine.center().toPoint());
  }
  void clickSquare(int row) {
    view()->scrollTo(list_->model()->index(row));
    QTest::mouseClick(view()->viewport(), Qt::LeftButton, {}, geometry(row).square.center().toPoint());
  }
  QString key(int row) { return list_->visible()[row]->key(); }
  QStringList subjects() {
    QStringList out;
    for (const MsgPtr &m : list_->visible()) out << m->subject();
    return out;
  }
  void settle() { QTRY_VERIFY(!hub().loading()); QTest::qWait(20); }

 private Q_SLOTS:
  void initTestCase() { QCOMPARE(QTimeZone::systemTimeZoneId(), QByteArray("Europe/Paris")); }

  void init() {
    server_ = std::make_shared<FakeMailServer>();
    other_ = std::make_shared<FakeMailServer>();
    auto s = server_, o = other_;
    hubfake::freshHub(kNow, [s, o](const platform::mail::MailAccount &account, const platform::mail::ClientOptions &) {
      return account.email.startsWith(QLatin1String("b@")) ? o : s;
    });
    hubfake::addFakeAccount(QStringLiteral("a"));
  }

  void cleanup() {
    // Let pending undo windows and server steps run out, so no operation is left half-way.
    for (const auto &gate : std::as_const(server_->gates)) gate->open();
    if (clock_) clock_->advance(std::chrono::seconds(30));
    QTest::qWait(50);
    QTRY_VERIFY(!hub().loading());
    list_.reset();
    state_.reset();
    clock_.reset();
    MailHub::resetForTesting();
  }

  void clicksSelectAndOpen() {
    fillInbox(40);
    start();
    // A plain click opens.
    clickRow(2);
    QTRY_VERIFY(state_->open);
    QCOMPARE(state_->open->key(), key(2));
    QVERIFY(state_->selected.isEmpty());
    // Ctrl-click toggles; then a plain click toggles too, since something is selected.
    clickRow(5, Qt::ControlModifier);
    QTRY_COMPARE(state_->selected.toList(), QStringList{key(5)});
    clickRow(7);
    QTRY_COMPARE(state_->selected.toList(), (QStringList{key(5), key(7)}));
    QCOMPARE(state_->open->key(), key(2));
    clickRow(5, Qt::ControlModifier);
    QTRY_COMPARE(state_->selected.toList(), QStringList{key(7)});
    // Shift-click adds the range from the anchor (the last toggle) and removes nothing.
    clickRow(10, Qt::ShiftModifier);
    QTRY_COMPARE(state_->selected.size(), 6);
    for (int i = 5; i <= 10; ++i) QVERIFY2(state_->selected.contains(key(i)), qPrintable(QString::number(i)));
  }

  void shiftRanges() {
    fillInbox(40);
    start();
    // Without an anchor, Shift-click is a plain click.
    clickRow(3, Qt::ShiftModifier);
    QTRY_VERIFY(state_->open && state_->open->key() == key(3));
    QVERIFY(state_->selected.isEmpty());
    // The open message is the anchor; Shift-click upwards selects the range, both ends included.
    clickRow(1, Qt::ShiftModifier);
    QTRY_COMPARE(state_->selected.size(), 3);
    for (int i = 1; i <= 3; ++i) QVERIFY(state_->selected.contains(key(i)));
    // An anchor beyond a list that shrank is clamped to its last row.
    clickRow(30, Qt::ControlModifier);  // anchor 30
    QTRY_VERIFY(state_->selected.contains(key(30)));
    state_->selected.clear();
    list_->searchField()->setText(QStringLiteral("m1"));  // m1, m10..m19: 11 rows
    list_->sync();
    QCOMPARE(list_->visible().size(), 11);
    clickRow(8, Qt::ShiftModifier);
    QTRY_COMPARE(state_->selected.size(), 3);  // rows 8..10
    QVERIFY(state_->selected.contains(key(8)) && state_->selected.contains(key(10)));
  }

  void avatarAndCheckBoxToggleOnce() {
    fillInbox(40);
    start();
    // The avatar toggles and never opens.
    clickSquare(4);
    QTRY_COMPARE(state_->selected.toList(), QStringList{key(4)});
    QVERIFY(!state_->open);
    // In selection mode the square is a check box: one click, one toggle.
    clickSquare(6);
    QTRY_COMPARE(state_->selected.size(), 2);
    QTest::qWait(50);
    QCOMPARE(state_->selected.size(), 2);
    clickSquare(6);
    QTRY_COMPARE(state_->selected.toList(), QStringList{key(4)});
    QTest::qWait(50);
    QCOMPARE(state_->selected.toList(), QStringList{key(4)});
  }

  void longPressToggles() {
    fillInbox(40);
    start();
    const QPoint at = geometry(1).firstLine.center().toPoint();
    QTest::mousePress(view()->viewport(), Qt::LeftButton, {}, at);
    QTRY_COMPARE(state_->selected.toList(), QStringList{key(1)});
    QTest::mouseRelease(view()->viewport(), Qt::LeftButton, {}, at);
    QTest::qWait(20);
    QCOMPARE(state_->selected.toList(), QStringList{key(1)});  // the release is not a click
    QVERIFY(!state_->open);
  }

  void keyboard() {
    fillInbox(40);
    start();
    list_->activateWindow();
    list_->setFocus();
    QTRY_VERIFY(list_->hasFocus());
    // Down with nothing open opens the first row; Up at the top stays there.
    QTest::keyClick(list_.get(), Qt::Key_Down);
    QTRY_VERIFY(state_->open && state_->open->key() == key(0));
    QTest::keyClick(list_.get(), Qt::Key_Up);
    QTRY_COMPARE(state_->open->key(), key(0));
    // Moving down keeps the open row on screen.
    for (int i = 0; i < 25; ++i) QTest::keyClick(list_.get(), Qt::Key_Down);
    QTRY_COMPARE(state_->open->key(), key(25));
    QVERIFY(view()->viewport()->rect().contains(view()->visualRect(list_->model()->index(25))));
    for (int i = 0; i < 30; ++i) QTest::keyClick(list_.get(), Qt::Key_Down);
    QTRY_COMPARE(state_->open->key(), key(39));
    QVERIFY(view()->viewport()->rect().contains(view()->visualRect(list_->model()->index(39))));
    for (int i = 0; i < 3; ++i) QTest::keyClick(list_.get(), Qt::Key_Up);
    QTRY_COMPARE(state_->open->key(), key(36));
    QVERIFY(view()->viewport()->rect().intersects(view()->visualRect(list_->model()->index(36))));
    QVERIFY(state_->selected.isEmpty());
    // Ctrl+A selects the visible rows; again, it clears everything; Escape clears too.
    QTest::keyClick(list_.get(), Qt::Key_A, Qt::ControlModifier);
    QTRY_COMPARE(state_->selected.size(), 40);
    QTest::keyClick(list_.get(), Qt::Key_A, Qt::ControlModifier);
    QTRY_COMPARE(state_->selected.size(), 0);
    QTest::keyClick(list_.get(), Qt::Key_A, Qt::ControlModifier);
    QTRY_COMPARE(state_->selected.size(), 40);
    QTest::keyClick(list_.get(), Qt::Key_Escape);
    QTRY_COMPARE(state_->selected.size(), 0);
    // Ctrl+Shift+A is not Ctrl+A.
    QTest::keyClick(list_.get(), Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::qWait(20);
    QCOMPARE(state_->selected.size(), 0);
  }

  // Page Up, Page Down, Home and End move the open row as in any list, a screen at a time, and
  // keep it on screen; the search field keeps Home and End for its text.
  void pageKeys() {
    fillInbox(40);
    start();
    list_->activateWindow();
    list_->setFocus();
    QTRY_VERIFY(list_->hasFocus());
    auto onScreen = [&](int row) { return view()->viewport()->rect().contains(view()->visualRect(list_->model()->index(row))); };
    int perScreen = 0;
    while (onScreen(perScreen)) ++perScreen;
    QVERIFY(perScreen >= 3);
    auto openRow = [&] { return state_->open ? list_->model()->rowOfKey(state_->open->key()) : -1; };

    QTest::keyClick(list_.get(), Qt::Key_PageDown);  // nothing open: the first row
    QTRY_COMPARE(openRow(), 0);
    QTest::keyClick(list_.get(), Qt::Key_PageDown);
    QTRY_VERIFY(openRow() > 0);
    const int page = openRow();
    QVERIFY2(page >= perScreen - 1 && page <= perScreen + 1, qPrintable(QStringLiteral("%1 of %2").arg(page).arg(perScreen)));
    QVERIFY(onScreen(page));
    QTest::keyClick(list_.get(), Qt::Key_PageDown);
    QTRY_VERIFY(openRow() > page);
    QVERIFY(onScreen(openRow()));
    QTest::keyClick(list_.get(), Qt::Key_PageUp);
    QTest::keyClick(list_.get(), Qt::Key_PageUp);
    QTRY_COMPARE(openRow(), 0);
    QVERIFY(onScreen(0));
    QTest::keyClick(list_.get(), Qt::Key_End);
    QTRY_COMPARE(openRow(), 39);
    QVERIFY(onScreen(39));
    QTest::keyClick(list_.get(), Qt::Key_PageDown);  // at the end it stays there
    QTest::qWait(20);
    QCOMPARE(openRow(), 39);
    QTest::keyClick(list_.get(), Qt::Key_Home);
    QTRY_COMPARE(openRow(), 0);
    QVERIFY(onScreen(0));
    QVERIFY(state_->selected.isEmpty());

    // In the search field Home and End move the text cursor; the open row stays.
    list_->searchField()->setFocus();
    QTest::keyClicks(list_->searchField(), QStringLiteral("m"));
    QTRY_COMPARE(list_->searchField()->cursorPosition(), 1);
    QTest::keyClick(list_->searchField(), Qt::Key_Home);
    QCOMPARE(list_->searchField()->cursorPosition(), 0);
    QTest::keyClick(list_->searchField(), Qt::Key_End);
    QCOMPARE(list_->searchField()->cursorPosition(), 1);
    QTest::qWait(20);
    QCOMPARE(openRow(), 0);
  }

  void selectAllAcrossFilters() {
    fillInbox(40);
    start();
    clickRow(0, Qt::ControlModifier);  // m40: seen
    QTRY_COMPARE(state_->selected.size(), 1);
    list_->chip(Filter::unread)->click();
    QTRY_COMPARE(list_->visible().size(), 20);
    QCOMPARE(list_->selectionBar()->isVisible(), true);
    list_->selectionBar()->toggleAll()->click();
    QTRY_COMPARE(state_->selected.size(), 21);
    QTRY_VERIFY(list_->selectionBar()->toggleAll()->ticked());
    // All visible selected: the check box clears the whole selection, hidden rows included.
    list_->selectionBar()->toggleAll()->click();
    QTRY_COMPARE(state_->selected.size(), 0);
    QTRY_VERIFY(list_->header()->isVisible());
  }

  void chips_data() {
    QTest::addColumn<Filter>("filter");
    QTest::addColumn<int>("count");
    QTest::newRow("all") << Filter::all << 40;
    QTest::newRow("unread") << Filter::unread << 20;
    QTest::newRow("people") << Filter::people << 32;
    QTest::newRow("services") << Filter::services << 8;
    QTest::newRow("starred") << Filter::starred << 4;
    QTest::newRow("attachments") << Filter::attachments << 10;
  }
  void chips() {
    QFETCH(Filter, filter);
    QFETCH(int, count);
    fillInbox(40);
    start();
    list_->chip(filter)->click();
    QTRY_COMPARE(list_->visible().size(), count);
    QCOMPARE(list_->filter(), filter);
    QVERIFY(list_->chip(filter)->selected());
    for (const MsgPtr &m : list_->visible()) QVERIFY(keptBy(filter, *m));
    QCOMPARE(list_->header()->countLabel()->text(), QString::number(count) + QStringLiteral(" message(s)"));
    QVERIFY(state_->selected.isEmpty());
  }

  void emptyForms() {
    server_->folders << hubfake::FakeFolder{QStringLiteral("Trash"), {MailboxFlag::Trash}};
    start();
    QCOMPARE(list_->bodyState(), QStringLiteral("empty"));
    QCOMPARE(list_->placeholder()->textLabel()->text(), QStringLiteral("Nothing here."));
    // Spaces only: no text filter, but the filtered form.
    QTest::keyClicks(list_->searchField(), QStringLiteral("  "));
    QTRY_COMPARE(list_->placeholder()->textLabel()->text(), QStringLiteral("No matching message."));
    // While a load runs and nothing is listed: the ring alone.
    server_->gate(QStringLiteral("select"))->close();
    [[maybe_unused]] QCoro::Task<void> t = hub().refresh();
    QTRY_VERIFY(hub().loading());
    QTRY_COMPARE(list_->bodyState(), QStringLiteral("ring"));
    server_->gate(QStringLiteral("select"))->open();
    QTRY_VERIFY(!hub().loading());
    QTRY_COMPARE(list_->bodyState(), QStringLiteral("empty"));
  }

  // Going back to a view whose list is cached: while the cache is read the list is loading, then
  // it shows the cached rows; it never says "Nothing here" on the way.
  void reopenedViewIsNeverShownEmpty() {
    fillInbox(5);
    start();
    const QDir cache(dataDir() + QStringLiteral("/cache"));
    QTRY_COMPARE(cache.entryList(QDir::Files).size(), 1);
    state_->select(MailView{QStringLiteral("a"), MailboxFlag::Inbox, std::nullopt});
    QTRY_COMPARE(cache.entryList(QDir::Files).size(), 2);
    settle();
    QStringList seen;
    QObject recording;  // ends the recording however the test returns
    connect(state_.get(), &ShellState::changed, &recording, [&] { seen << list_->bodyState(); });
    server_->gate(QStringLiteral("select"))->close();  // the refresh waits: only the cache can fill the list
    state_->select(MailView::allInboxes());
    QTRY_VERIFY(seen.contains(QStringLiteral("list")));
    QCOMPARE(list_->visible().size(), 5);
    QVERIFY2(!seen.contains(QStringLiteral("empty")), qPrintable(seen.join(QLatin1Char(' '))));
    server_->gate(QStringLiteral("select"))->open();
    settle();
  }

  void localSearch_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("count");
    QTest::newRow("subject") << "m3" << 11;                          // m3, m30..m39
    QTest::newRow("sender name, any case") << "SENDER 3" << 11;
    QTest::newRow("sender address") << "newsletter20@" << 1;
    QTest::newRow("trimmed") << "  m40 " << 1;
    QTest::newRow("spaces only") << "   " << 40;
    QTest::newRow("nothing") << "zzz" << 0;
  }
  void localSearch() {
    QFETCH(QString, text);
    QFETCH(int, count);
    fillInbox(40);
    start();
    QTest::keyClicks(list_->searchField(), text);
    QTRY_COMPARE(list_->visible().size(), count);
    QVERIFY(!list_->showingResults());
  }

  void serverSearchReplacesAndGoesBack() {
    fillInbox(40);
    start();
    // The local filter finds senders; the server searches subjects only.
    QTest::keyClicks(list_->searchField(), QStringLiteral("Sender 3"));
    QTRY_COMPARE(list_->visible().size(), 11);
    server_->gate(QStringLiteral("search"))->close();
    QTest::keyClick(list_->searchField(), Qt::Key_Return);
    QTRY_VERIFY(list_->searching());
    server_->gate(QStringLiteral("search"))->open();
    QTRY_VERIFY(!list_->searching());
    QVERIFY(list_->showingResults());
    QCOMPARE(list_->visible().size(), 0);
    QCOMPARE(list_->bodyState(), QStringLiteral("empty"));
    QCOMPARE(list_->placeholder()->textLabel()->text(), QStringLiteral("No matching message."));
    // Editing drops the results: the text filter works on the listed messages again.
    list_->searchField()->selectAll();
    QTest::keyClicks(list_->searchField(), QStringLiteral("m3"));
    QTRY_COMPARE(list_->visible().size(), 11);
    QVERIFY(!list_->showingResults());
    QTest::keyClick(list_->searchField(), Qt::Key_Return);
    QTRY_VERIFY(list_->showingResults());
    QCOMPARE(list_->visible().size(), 11);
    QVERIFY(!list_->model()->trailing());
    // The chips filter server results too.
    list_->chip(Filter::unread)->click();
    QTRY_COMPARE(list_->visible().size(), 6);  // m3, m31, m33, m35, m37, m39
    list_->chip(Filter::all)->click();
    // Back: emptied by hand (Ctrl+A in the field selects its text, not the rows), the list is
    // whole again.
    QTest::keyClick(list_->searchField(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(list_->searchField(), Qt::Key_Backspace);
    QTRY_COMPARE(list_->visible().size(), 40);
    QVERIFY(!list_->showingResults());
    QVERIFY(state_->selected.isEmpty());
    // Enter in an empty field clears results too.
    QTest::keyClicks(list_->searchField(), QStringLiteral("m4"));
    QTest::keyClick(list_->searchField(), Qt::Key_Return);
    QTRY_VERIFY(list_->showingResults());
    list_->searchField()->setText(QStringLiteral(" "));
    QTest::keyClick(list_->searchField(), Qt::Key_Return);
    QTRY_VERIFY(!list_->showingResults());
  }

  void serverResultsBelongToTheirView() {
    fillInbox(40);
    start();
    QTest::keyClicks(list_->searchField(), QStringLiteral("m3"));
    QTest::keyClick(list_->searchField(), Qt::Key_Return);
    QTRY_VERIFY(list_->showingResults());
    state_->select(MailView{QStringLiteral("a"), MailboxFlag::Inbox, std::nullopt});
    QTRY_VERIFY(!list_->showingResults());
    QCOMPARE(list_->searchField()->text(), QStringLiteral("m3"));
    QTRY_COMPARE(list_->visible().size(), 11);  // the text filter over the new view's list
  }

  void onlyTheLatestSearchCounts() {
    fillInbox(40);
    start();
    server_->gate(QStringLiteral("search"))->close();
    QTest::keyClicks(list_->searchField(), QStringLiteral("m3"));
    QTest::keyClick(list_->searchField(), Qt::Key_Return);  // 11 hits, held
    list_->searchField()->setText(QStringLiteral("m40"));
    QTest::keyClick(list_->searchField(), Qt::Key_Return);  // 1 hit, held
    server_->gate(QStringLiteral("search"))->open();
    QTRY_VERIFY(!list_->searching());
    QTest::qWait(50);
    QVERIFY(list_->showingResults());
    QCOMPARE(subjects(), QStringList{QStringLiteral("m40")});
  }

  void resultsForAnEditedTextAreDropped() {
    fillInbox(40);
    start();
    server_->gate(QStringLiteral("search"))->close();
    QTest::keyClicks(list_->searchField(), QStringLiteral("m3"));
    QTest::keyClick(list_->searchField(), Qt::Key_Return);
    QTRY_VERIFY(list_->searching());
    list_->searchField()->setText(QStringLiteral("m4"));  // changed without an edit signal
    server_->gate(QStringLiteral("search"))->open();
    QTRY_VERIFY(!list_->searching());
    QTest::qWait(50);
    QVERIFY(!list_->showingResults());
  }

  void loadsMoreAtTheEnd() {
    fillInbox(100);
    start();
    QCOMPARE(list_->model()->rowCount(), 41);  // 40 and the progress ring
    QVERIFY(list_->model()->trailing());
    QScrollBar *bar = view()->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 0);
    bar->setValue(bar->maximum() / 2);
    QTest::qWait(20);
    QCOMPARE(hub().msgs().size(), 40);  // not yet near the end
    bar->setValue(bar->maximum());
    QTRY_COMPARE(hub().msgs().size(), 80);
    QTRY_COMPARE(list_->visible().size(), 80);
    settle();
    bar->setValue(bar->maximum());
    QTRY_COMPARE(list_->visible().size(), 100);
    settle();
    QVERIFY(!list_->model()->trailing());
    QCOMPARE(list_->model()->rowCount(), 100);
  }

  void shortFilteredListStillPages() {
    fillInbox(100);
    start();
    // 4 starred of 40: no scroll event will come, the list pages on its own until it is done.
    list_->chip(Filter::starred)->click();
    QTRY_COMPARE(hub().msgs().size(), 100);
    settle();
    QTRY_VERIFY(!list_->model()->trailing());
    QCOMPARE(list_->visible().size(), 10);
  }

  // While idle the program does not wake: the ring of "more on the server" turns only while it
  // is on screen (here while the next page loads).
  void idleListWakesNobody_data() {
    QTest::addColumn<bool>("ringOnScreen");
    QTest::newRow("more on the server, the ring below the screen") << false;
    QTest::newRow("the ring on screen while the next page loads") << true;
  }
  void idleListWakesNobody() {
    QFETCH(bool, ringOnScreen);
    fillInbox(100);
    start();
    settle();
    QVERIFY(list_->model()->trailing());
    if (ringOnScreen) {
      server_->gate(QStringLiteral("select"))->close();
      view()->verticalScrollBar()->setValue(view()->verticalScrollBar()->maximum());
      QTRY_VERIFY(hub().loading());
    }
    testsupport::TimerTicks ticks;
    qApp->installEventFilter(&ticks);
    QTest::qWait(300);
    qApp->removeEventFilter(&ticks);
    if (ringOnScreen) {
      QVERIFY(ticks.count() > 0);
      server_->gate(QStringLiteral("select"))->open();
      settle();
    } else {
      QVERIFY2(ticks.count() == 0, qPrintable(ticks.receivers.join(QLatin1Char(' '))));
    }
  }

  // A refresh that lists the same messages draws nothing again; a message changed on the server
  // or here repaints its row alone.
  void repaintsOnlyWhatChanged_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("row");  // the row that changes, -1: none
    QTest::newRow("a refresh, nothing changed") << "refresh" << -1;
    QTest::newRow("a refresh, one message starred on the server") << "refresh" << 2;
    QTest::newRow("one message marked read here") << "read" << 1;
  }
  void repaintsOnlyWhatChanged() {
    QFETCH(QString, change);
    QFETCH(int, row);
    fillInbox(40);  // even UIDs read: row 1 (m39) is unread
    start();
    settle();
    Paints paints;
    view()->viewport()->installEventFilter(&paints);
    if (change == QLatin1String("refresh")) {
      if (row >= 0) server_->mail[QStringLiteral("INBOX")][39 - row].flags << QStringLiteral("\\Flagged");
      [[maybe_unused]] QCoro::Task<void> t = hub().refresh();
    } else {
      [[maybe_unused]] QCoro::Task<void> t = hub().markSeen(QList<MsgPtr>{list_->visible()[row]}, true);
    }
    settle();
    QTest::qWait(50);  // the preview pass's chunks, and the paints they would cause
    view()->viewport()->removeEventFilter(&paints);
    if (row < 0) {
      QCOMPARE(paints.region, QRegion());
      return;
    }
    QVERIFY(change == QLatin1String("read") ? list_->visible()[row]->seen() : list_->visible()[row]->flagged());
    const QRect painted = paints.region.boundingRect();
    QVERIFY(!painted.isEmpty());
    QVERIFY2(view()->visualRect(list_->model()->index(row)).contains(painted),
             qPrintable(QStringLiteral("%1,%2 %3x%4").arg(painted.x()).arg(painted.y()).arg(painted.width()).arg(painted.height())));
  }

  void scrollPositionSurvivesUpdates() {
    fillInbox(100);
    start();
    QScrollBar *bar = view()->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 1000);
    bar->setValue(900);
    // A flag change notifies: the rows stay where they are.
    [[maybe_unused]] QCoro::Task<void> t = hub().markFlagged(QList<MsgPtr>{list_->visible()[20]}, true);
    QTRY_VERIFY(list_->visible()[20]->flagged());
    QTest::qWait(20);
    QCOMPARE(bar->value(), 900);
  }

  void captionsAroundMidnight() {
    const QDateTime evening = local(2026, 12, 15, 23, 50);
    const QDateTime night = local(2026, 12, 16, 0, 10);
    server_->mail[QStringLiteral("INBOX")] = {
        FakeMessage(1, evening, QStringLiteral("evening"), {QStringLiteral("A"), QStringLiteral("a@x.org")}),
        FakeMessage(2, night, QStringLiteral("night"), {QStringLiteral("B"), QStringLiteral("b@x.org")}),
    };
    start(local(2026, 12, 16, 0, 20));
    QCOMPARE(list_->model()->rows()[0].caption, QStringLiteral("TODAY"));
    QCOMPARE(list_->model()->rows()[1].caption, QStringLiteral("YESTERDAY"));
    QCOMPARE(shortDate(list_->visible()[1]->date(), clock_->now()), QStringLiteral("yesterday"));
    // The next midnight moves both, with nothing else happening.
    clock_->advance(std::chrono::hours(24));
    QTRY_COMPARE(list_->model()->rows()[0].caption, QStringLiteral("YESTERDAY"));
    QCOMPARE(list_->model()->rows()[1].caption, QStringLiteral("THIS WEEK"));
    // The same day for both: one caption.
    server_->mail[QStringLiteral("INBOX")][0].date = local(2026, 12, 16, 0, 5);
    [[maybe_unused]] QCoro::Task<void> t = hub().refresh();
    settle();
    QTRY_VERIFY(list_->model()->rows()[1].caption.isEmpty());
  }

  void captionsAcrossAClockChange() {
    // 29 March 2026 has 23 hours in Paris; 00:30 on the 30th is 23.5 hours after 00:10 on the 29th
    // but still the next calendar day.
    server_->mail[QStringLiteral("INBOX")] = {
        FakeMessage(1, local(2026, 3, 28, 23, 50), QStringLiteral("before"), {QStringLiteral("A"), QStringLiteral("a@x.org")}),
        FakeMessage(2, local(2026, 3, 29, 0, 10), QStringLiteral("after"), {QStringLiteral("B"), QStringLiteral("b@x.org")}),
    };
    start(local(2026, 3, 29, 23, 55));
    QCOMPARE(list_->model()->rows()[0].caption, QStringLiteral("TODAY"));
    QCOMPARE(list_->model()->rows()[1].caption, QStringLiteral("YESTERDAY"));
    clock_->advance(std::chrono::minutes(35));  // 00:30 on the 30th
    QTRY_COMPARE(list_->model()->rows()[0].caption, QStringLiteral("YESTERDAY"));
    QCOMPARE(list_->model()->rows()[1].caption, QStringLiteral("THIS WEEK"));
    QCOMPARE(shortDate(list_->visible()[0]->date(), clock_->now()), QStringLiteral("yesterday"));
  }

  void contextMenuTargets() {
    fillInbox(40);
    server_->mail[QStringLiteral("INBOX")][39].from.name = QStringLiteral("Tom & Jerry\tInc");  // m40, row 0
    start();
    // A row that is not selected: that message alone, with reply entries.
    clickRow(3, Qt::ControlModifier);
    clickRow(4, Qt::ControlModifier);
    clickRow(5, Qt::ControlModifier);
    QTRY_COMPARE(state_->selected.size(), 3);
    QMenu *menu = list_->openMenu(0, QPoint(10, 10));
    QStringList values;
    QString block, remove;
    for (QAction *a : menu->actions()) {
      values << a->data().toString();
      if (a->data() == QStringLiteral("block")) block = a->text();
      if (a->data() == QStringLiteral("delete")) remove = a->text();
    }
    QVERIFY(values.contains(QStringLiteral("reply")));
    QCOMPARE(remove, QStringLiteral("Delete"));
    QCOMPARE(block, QStringLiteral("Block Tom && JerryInc"));
    menu->close();
    // A selected row: every selected listed message; no replies; the count on delete.
    menu = list_->openMenu(4, QPoint(10, 10));
    values.clear();
    for (QAction *a : menu->actions()) {
      values << a->data().toString();
      if (a->data() == QStringLiteral("delete")) remove = a->text();
    }
    QVERIFY(!values.contains(QStringLiteral("reply")) && !values.contains(QStringLiteral("forward")));
    QCOMPARE(remove, QStringLiteral("Delete (3)"));
    // Star from the menu: the right-clicked message decides for all.
    for (QAction *a : menu->actions())
      if (a->data() == QStringLiteral("star")) a->trigger();
    QTRY_VERIFY(list_->visible()[3]->flagged() && list_->visible()[4]->flagged() && list_->visible()[5]->flagged());
    menu->close();
  }

  // The red "Block" entry is a widget of its own: its icon and text start where the other
  // entries' do, as drawn.
  void blockEntryAlignsWithTheOthers() {
    fillInbox(3);
    start();
    qApp->setStyleSheet(appStyleSheet(theme()));  // as the program draws its menus
    QMenu *menu = list_->openMenu(0, list_->mapToGlobal(QPoint(40, 40)));
    QVERIFY(QTest::qWaitForWindowExposed(menu));
    const QImage shot = menu->grab().toImage();
    QAction *sweep = nullptr, *block = nullptr;
    for (QAction *a : menu->actions()) {
      if (a->data() == QStringLiteral("deleteSender")) sweep = a;
      if (a->data() == QStringLiteral("block")) block = a;
    }
    QVERIFY(sweep && block);
    const qreal dpr = shot.devicePixelRatio();
    // Where the ink of a row starts: the icon, then the text after the gap that follows it.
    auto starts = [&](QAction *a) {
      const QRect r = menu->actionGeometry(a);
      const QColor background = shot.pixelColor(int((r.left() + 3) * dpr), int(r.center().y() * dpr));
      QList<int> runs;
      bool inInk = false;
      int gap = 0;
      for (int x = r.left() + 3; x < r.right() && runs.size() < 2; ++x) {
        bool ink = false;
        for (int y = r.top() + 4; y < r.bottom() - 4 && !ink; ++y) {
          const QColor c = shot.pixelColor(int(x * dpr), int(y * dpr));
          ink = qAbs(c.lightness() - background.lightness()) > 40 || qAbs(c.hue() - background.hue()) > 60;
        }
        if (ink && !inInk && (runs.isEmpty() || gap >= 4)) runs << x;
        gap = ink ? 0 : gap + 1;
        inInk = ink;
      }
      return runs;
    };
    const QList<int> plain = starts(sweep), danger = starts(block);
    QCOMPARE(plain.size(), 2);
    QCOMPARE(danger.size(), 2);
    QVERIFY2(qAbs(plain[0] - danger[0]) <= 1, qPrintable(QStringLiteral("icons at %1 and %2").arg(plain[0]).arg(danger[0])));
    QVERIFY2(qAbs(plain[1] - danger[1]) <= 1, qPrintable(QStringLiteral("texts at %1 and %2").arg(plain[1]).arg(danger[1])));
    // And it is still red, text included.
    const QRect text = menu->actionGeometry(block).adjusted(danger[1] - menu->actionGeometry(block).left(), 0, 0, 0);
    bool red = false;
    for (int x = text.left(); x < text.left() + 40 && !red; ++x)
      for (int y = text.top(); y < text.bottom() && !red; ++y) {
        const QColor c = shot.pixelColor(int(x * dpr), int(y * dpr));
        red = c.red() > 200 && c.green() < 140 && c.blue() < 140;
      }
    QVERIFY(red);
    menu->close();
    qApp->setStyleSheet(QString());
  }

  void selectionBarMoveTargets() {
    server_->folders << hubfake::FakeFolder{QStringLiteral("Archive"), {MailboxFlag::Archive}}
                     << hubfake::FakeFolder{QStringLiteral("Parent"), {MailboxFlag::NoSelect}}
                     << hubfake::FakeFolder{QStringLiteral("Work"), {}};
    fillInbox(40);
    server_->fill(QStringLiteral("Work"), 3, kNow);
    start();
    clickRow(0, Qt::ControlModifier);
    clickRow(1, Qt::ControlModifier);
    QTRY_COMPARE(state_->selected.size(), 2);
    QTRY_VERIFY(list_->selectionBar()->isVisible());
    QCOMPARE(list_->selectionBar()->countLabel()->text(), QStringLiteral("2"));
    // All in INBOX: not offered as a target; a folder that cannot be selected neither.
    QStringList paths;
    for (const MailboxPtr &b : list_->selectionBar()->moveTargets()) paths << b->path;
    QCOMPARE(paths, (QStringList{QStringLiteral("Archive"), QStringLiteral("Work")}));
    QVERIFY(list_->selectionBar()->button(QStringLiteral("drive_file_move"))->isVisibleTo(list_.get()));
    // Moving through the menu hides them and says where they went.
    QMenu *menu = list_->selectionBar()->moveMenu();
    QCOMPARE(menu->actions().size(), 2);
    QCOMPARE(menu->actions()[1]->text(), QStringLiteral("Work"));
    const QString moved = key(0);
    menu->actions()[1]->trigger();
    QTRY_COMPARE(list_->visible().size(), 38);
    QVERIFY(list_->model()->rowOfKey(moved) < 0);
    delete menu;
  }

  void moveAbsentAcrossAccounts() {
    hubfake::addFakeAccount(QStringLiteral("b"));
    fillInbox(5);
    other_->fill(QStringLiteral("INBOX"), 5, kNow.addSecs(-1800));
    start(kNow, 10);
    clickRow(0, Qt::ControlModifier);
    clickRow(1, Qt::ControlModifier);
    QTRY_COMPARE(state_->selected.size(), 2);
    QVERIFY(list_->visible()[0]->account != list_->visible()[1]->account);
    QVERIFY(!list_->selectionBar()->button(QStringLiteral("drive_file_move"))->isVisibleTo(list_.get()));
  }

  void junkViewOffersNotSpam() {
    server_->folders << hubfake::FakeFolder{QStringLiteral("Junk"), {MailboxFlag::Junk}};
    server_->fill(QStringLiteral("Junk"), 3, kNow);
    start();
    state_->select(MailView{QStringLiteral("a"), MailboxFlag::Inbox, QStringLiteral("Junk")});
    QTRY_COMPARE(list_->visible().size(), 3);
    settle();
    clickRow(0, Qt::ControlModifier);
    QTRY_VERIFY(list_->selectionBar()->isVisible());
    QCOMPARE(list_->selectionBar()->button(QStringLiteral("report"))->toolTip(), QStringLiteral("Not spam"));
    QCOMPARE(list_->selectionBar()->button(QStringLiteral("report"))->iconName(), QStringLiteral("report_off"));
  }

  void densitySwitch() {
    fillInbox(5);
    start();
    const int comfortable = view()->itemRect(1).height();
    QCOMPARE(list_->header()->densityButton()->toolTip(), QStringLiteral("Compact view"));
    list_->header()->densityButton()->click();
    QTRY_VERIFY(Settings::instance().compact());
    QTRY_VERIFY(view()->itemRect(1).height() < comfortable);
    QCOMPARE(list_->header()->densityButton()->toolTip(), QStringLiteral("Comfortable view"));
    QCOMPARE(list_->header()->densityButton()->iconName(), QStringLiteral("view_agenda"));
  }
};

int main(int argc, char **argv) {
  qputenv("TZ", "Europe/Paris");
  tzset();
  QApplication app(argc, argv);
  TstMessageList t;
  return QTest::qExec(&t, argc, argv);
}

#include "tst_message_list.moc"
