// The settings dialog: how it opens and closes, each control's effect on the settings (and
// their file), drop-downs with stored values outside their choices, the account rows and their
// actions, the blocked senders, and the language switch re-labelling the dialog in place.
#include "app/settings.h"
#include "app/ui/account_avatar.h"
#include "app/ui/common/number_dropdown.h"
#include "app/ui/common/round_button.h"
#include "app/ui/common/segmented_choice.h"
#include "app/ui/common/switch_row.h"
#include "app/ui/settings/accounts_section.h"
#include "app/ui/settings_dialog.h"
#include "app/ui/shell_state.h"
#include "app/ui/title_bar.h"
#include "tests/unit/hub_fake/hub_access.h"
#include "tests/unit/hub_fake/hub_fixture.h"
#include "tests/unit/net/task_wait.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <nlohmann/json.hpp>

using namespace velun;
using namespace velun::ui;

namespace {

// A fixed clock handed to freshHub in init, so time-dependent hub state is the same in every run.
const QDateTime kNow(QDate(2026, 12, 16), QTime(10, 0));

// The dialogs this one opens, built elsewhere: they record what they were asked.
class FakeDialogs : public Dialogs {
 public:
  // One entry per call: "add" for addAccount, and "account:" followed by the id for
  // accountSettings.
  QStringList log;
  // Starts true, so a test expecting false also fails when addAccount was never called.
  bool settingsShownAtAdd = true;

  // Looks for a SettingsDialog among the host's children; a null host or no dialog counts as not
  // shown. Returns a null AccountPtr.
  QCoro::Task<AccountPtr> addAccount(QWidget *host, ShellState &) override {
    log << QStringLiteral("add");
    auto *open = host ? host->findChild<SettingsDialog *>() : nullptr;
    settingsShownAtAdd = open && open->isVisible();
    co_return AccountPtr{};
  }
  // Dereferences account, so callers must pass a non-null one.
  QCoro::Task<void> accountSettings(QWidget *, ShellState &, AccountPtr account) override {
    log << QStringLiteral("account:") + account->id;
    co_return;
  }
};

// Maps a switch key to its bool member of SettingsValues, so a row's field can be read and
// compared through the pointer. QHash::value gives a null member pointer for an unknown key, and
// that pointer must not be used.
bool SettingsValues::*switchField(const QString &key) {
  static const QHash<QString, bool SettingsValues::*> fields{
      {"compact", &SettingsValues::compact}, {"markRead", &SettingsValues::markRead},
      {"blockImages", &SettingsValues::blockImages}, {"confirmDelete", &SettingsValues::confirmDelete},
      {"notify", &SettingsValues::notify}, {"composeHtml", &SettingsValues::composeHtml}};
  return fields.value(key);
}

// Same keys, mapped to the optional bool members of SettingsUpdate, to build an update that
// touches only that one setting.
std::optional<bool> SettingsUpdate::*switchUpdate(const QString &key) {
  static const QHash<QString, std::optional<bool> SettingsUpdate::*> fields{
      {"compact", &SettingsUpdate::compact}, {"markRead", &SettingsUpdate::markRead},
      {"blockImages", &SettingsUpdate::blockImages}, {"confirmDelete", &SettingsUpdate::confirmDelete},
      {"notify", &SettingsUpdate::notify}, {"composeHtml", &SettingsUpdate::composeHtml}};
  return fields.value(key);
}

// Walks up the parent chain from w. Returns true if ancestor is w or any parent of w, and false
// for a null w.
bool inside(const QWidget *w, const QWidget *ancestor) {
  for (; w; w = w->parentWidget())
    if (w == ancestor) return true;
  return false;
}

}  // namespace

// window_, state_ and dialogs_ are created by the first open() of a test and torn down in cleanup.
// dialogs_ points into the FakeDialogs that state_ owns.
class TstSettingsDialog : public QObject {
  Q_OBJECT

  std::unique_ptr<QWidget> window_;
  std::unique_ptr<ShellState> state_;
  FakeDialogs *dialogs_ = nullptr;
  // Counts finished settings() runs, one per close of the dialog.
  int closed_ = 0;

  MailHub &hub() { return MailHub::instance(); }
  Settings &settings() { return Settings::instance(); }

  // ShellState::settings() shows the dialog and completes only once the dialog closes, so the
  // increment marks the close.
  QCoro::Task<void> runSettings() {
    co_await state_->settings();
    ++closed_;
  }

  // Opens the dialog the way the title bar's settings chip does.
  SettingsDialog *open() {
    // Set up only on a test's first open(): a 1200×900 host window and a ShellState over the
    // shared hub and account store. The fake dialogs are installed before the host is set. Returns
    // null if the window never gets exposed, which each caller checks with QVERIFY.
    if (!window_) {
      window_ = std::make_unique<QWidget>();
      window_->resize(1200, 900);
      state_ = std::make_unique<ShellState>(hub(), AccountStore::instance());
      auto d = std::make_unique<FakeDialogs>();
      dialogs_ = d.get();
      state_->setDialogs(std::move(d));
      state_->setHost(window_.get(), window_.get());
      window_->show();
      if (!QTest::qWaitForWindowExposed(window_.get())) return nullptr;
    }
    // The task starts at once and runs until it first waits, so the dialog already exists when the
    // next line looks for it. The handle is kept but never awaited.
    [[maybe_unused]] QCoro::Task<void> t = runSettings();
    auto *dialog = window_->findChild<SettingsDialog *>();
    // One short wait lets queued events such as layout and focus run before the test inspects the
    // dialog.
    if (dialog) QTest::qWait(1);
    return dialog;
  }

  // The dialog counts as gone once no SettingsDialog child is left under the window, that is,
  // after it was deleted.
  bool gone() { return !window_->findChild<SettingsDialog *>(); }

  // Adds a fake account through the hub fixture. When a label is given, it sets the label and
  // waits for the store to save, so listeners see the label.
  static AccountPtr account(const QString &id, const QString &label = QString()) {
    AccountPtr a = hubfake::addFakeAccount(id);
    if (!label.isEmpty()) {
      a->label = label;
      tasktest::await(AccountStore::instance().save());
    }
    return a;
  }

  static QStringList titles(SettingsDialog *d) {
    QStringList out;
    for (SettingsAccountRow *r : d->accountRows()) out << r->title();
    return out;
  }

  // The settings file as written, once every pending write has landed.
  nlohmann::json settingsFile() {
    // Waits for pending writes first. Returns null JSON if the file cannot be opened. parse runs
    // without a callback and with exceptions off, so malformed JSON gives a discarded value
    // instead of throwing.
    tasktest::await(settings().flush());
    QFile f(settings().file());
    if (!f.open(QIODevice::ReadOnly)) return nullptr;
    return nlohmann::json::parse(f.readAll().toStdString(), nullptr, false);
  }

 private Q_SLOTS:
  // Each test gets a fresh hub whose accounts each talk to a new fake mail server. A zero save
  // delay lets a test read the file back straight after a change.
  void init() {
    hubfake::freshHub(kNow, [](const platform::mail::MailAccount &, const platform::mail::ClientOptions &) {
      return std::make_shared<hubfake::FakeMailServer>();
    });
    Settings::setSaveDelayForTesting(std::chrono::milliseconds(0));
    closed_ = 0;
  }

  // Order matters. The window goes first, taking the dialog with it, and one event-loop turn lets
  // the work queued by the closing dialog run before the ShellState it uses is destroyed. The hub
  // is reset last.
  void cleanup() {
    window_.reset();
    QTest::qWait(1);
    state_.reset();
    dialogs_ = nullptr;
    MailHub::resetForTesting();
  }

  // ---- opening and closing ----

  void opensAsAnOverlay() {
    // One account, so the Tab order below has an account row to stop on.
    account(QStringLiteral("a"));
    SettingsDialog *d = open();
    QVERIFY(d);
    QVERIFY(d->isVisible());
    // The overlay covers the whole window. The card is 620 wide, 84% of the window height (756 for
    // 900) and centred horizontally.
    QCOMPARE(d->geometry(), window_->rect());
    QCOMPARE(d->card()->width(), 620);
    QCOMPARE(d->card()->height(), int(900 * 0.84));
    QCOMPARE(d->card()->geometry().center().x(), window_->rect().center().x());
    QCOMPARE(d->titleText(), QStringLiteral("Settings"));
    QCOMPARE(d->headings(), (QStringList{"MAIL ACCOUNTS", "APPEARANCE", "READING", "WRITING", "BLOCKED SENDERS"}));
    // The height follows the window.
    window_->resize(1000, 700);
    // 700 × 0.84 = 588; QTRY because the card resizes in response to the window's resize event.
    QTRY_COMPARE(d->card()->height(), int(700 * 0.84));
    // The list has the focus; Tab goes through the sections in order and stays inside the card.
    QCOMPARE(QApplication::focusWidget(), d->scrollArea());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), d->accountRows()[0]);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), d->addAccountButton());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), d->languageChoice()->segment(0));
    // Thirty more presses run on through the remaining controls, and every focus stop must still
    // lie within the card.
    for (int i = 0; i < 30; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QVERIFY(inside(QApplication::focusWidget(), d->card()));
    }
  }

  // Escape from the default focus and from a switch, a drop-down and a choice segment; the close
  // button; a click on the overlay beside the card.
  void closes_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Escape") << "escape";
    QTest::newRow("Escape on a switch") << "escape:switch";
    QTest::newRow("Escape on a drop-down") << "escape:dropdown";
    QTest::newRow("Escape on a choice") << "escape:choice";
    QTest::newRow("close button") << "button";
    QTest::newRow("click beside") << "beside";
  }

  void closes() {
    QFETCH(QString, how);
    SettingsDialog *d = open();
    QVERIFY(d);
    // Focus moves to the chosen control first, so Escape must still close the dialog when it
    // starts at a widget that takes keys itself.
    if (how.startsWith(QLatin1String("escape"))) {
      QWidget *target = QApplication::focusWidget();
      if (how.endsWith(QLatin1String("switch"))) target = d->switchRow(QStringLiteral("notify"));
      if (how.endsWith(QLatin1String("dropdown"))) target = d->undoDropdown();
      if (how.endsWith(QLatin1String("choice"))) target = d->languageChoice()->segment(1);
      target->setFocus();
      QCOMPARE(QApplication::focusWidget(), target);
      QTest::keyClick(target, Qt::Key_Escape);
    } else if (how == QLatin1String("button")) {
      QTest::mouseClick(d->closeButton(), Qt::LeftButton);
    } else {
      // (10,10) lies on the overlay, outside the centred card.
      QTest::mouseClick(d, Qt::LeftButton, {}, QPoint(10, 10));
    }
    // Every way of closing deletes the dialog, ends the settings() run exactly once and opens no
    // other dialog.
    QTRY_VERIFY(gone());
    QTRY_COMPARE(closed_, 1);
    QVERIFY(dialogs_->log.isEmpty());
  }

  // ---- appearance ----

  void languageAndTheme() {
    // With English and dark, both choices show index 1; segment 0 is French in one and Light in
    // the other.
    settings().update({.lang = QStringLiteral("en"), .dark = true});
    SettingsDialog *d = open();
    QVERIFY(d);
    QCOMPARE(d->languageChoice()->current(), 1);
    QCOMPARE(d->themeChoice()->current(), 1);
    QCOMPARE(d->themeChoice()->segment(0)->text(), QStringLiteral("Light"));
    QCOMPARE(d->themeChoice()->segment(1)->text(), QStringLiteral("Dark"));
    // The click writes the setting at once, checked without waiting; the segment's highlight
    // follows later, hence QTRY.
    QTest::mouseClick(d->themeChoice()->segment(0), Qt::LeftButton);
    QCOMPARE(settings().dark(), false);
    QTRY_COMPARE(d->themeChoice()->current(), 0);
    QTest::mouseClick(d->languageChoice()->segment(0), Qt::LeftButton);
    QCOMPARE(settings().lang(), QStringLiteral("fr"));
    QTRY_COMPARE(d->languageChoice()->current(), 0);
    // Each fallback in value() is the opposite of the expected value, so a missing key fails the
    // check.
    const nlohmann::json file = settingsFile();
    QCOMPARE(file.value("lang", ""), "fr");
    QCOMPARE(file.value("dark", true), false);
    // A change made elsewhere (the title bar) shows at once.
    settings().update({.dark = true});
    QTRY_COMPARE(d->themeChoice()->current(), 1);
  }

  void accentSwatches() {
    SettingsDialog *d = open();
    QVERIFY(d);
    // The subtitle names the current accent, which is the default here.
    QCOMPARE(d->accentSubtitle(), QStringLiteral("Midnight blue"));
    QVERIFY(d->swatches()->parentWidget()->width() == 220);
    // Clicks the centre of swatch index 3.
    QTest::mouseClick(d->swatches(), Qt::LeftButton, {}, d->swatches()->swatchRect(3).center());  // red
    QCOMPARE(settings().accent(), QStringLiteral("red"));
    QTRY_COMPARE(d->accentSubtitle(), QStringLiteral("Red"));
    settings().update({.lang = QStringLiteral("fr")});
    QTRY_COMPARE(d->accentSubtitle(), QStringLiteral("Rouge"));
    // A key outside the table (only update() lets one in) has no name to show.
    settings().update({.accent = QStringLiteral("nope")});
    QTRY_COMPARE(d->accentSubtitle(), QString());
  }

  // ---- switches ----

  void switches_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("help");
    // Each row gives a setting key with the English title and help text the dialog shows for it.
    QTest::newRow("compact") << "compact" << "Compact list" << "A single preview line per message.";
    QTest::newRow("markRead") << "markRead" << "Mark as read when opened" << "Otherwise with the \"Mark read\" button.";
    QTest::newRow("blockImages") << "blockImages" << "Block remote images"
                                 << "Stops trackers from knowing you opened the message.";
    QTest::newRow("confirmDelete") << "confirmDelete" << "Ask before deleting" << "A confirmation before each deletion.";
    QTest::newRow("notify") << "notify" << "Notify on new mail" << "Banner at the bottom of the window.";
    QTest::newRow("composeHtml") << "composeHtml" << "New messages in HTML"
                                 << "Otherwise plain text (switchable in each message).";
  }

  void switches() {
    QFETCH(QString, key);
    QFETCH(QString, title);
    QFETCH(QString, help);
    // A key missing from switchField's table would give a null member pointer here.
    bool SettingsValues::*field = switchField(key);
    SettingsDialog *d = open();
    QVERIFY(d);
    SwitchRow *row = d->switchRow(key);
    QVERIFY(row);
    QCOMPARE(row->title(), title);
    QCOMPARE(row->help(), help);
    const SettingsValues before = settings().values();
    const bool was = before.*field;
    QCOMPARE(row->isChecked(), was);
    // A click anywhere on the row flips that one setting, and the settings write their file.
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(20, row->height() / 2));
    SettingsValues expected = before;
    expected.*field = !was;
    // Comparing the whole values struct also proves that no other setting changed.
    QVERIFY(settings().values() == expected);
    QTRY_COMPARE(row->isChecked(), !was);
    // The file uses the same key name; falling back to was makes a missing key fail.
    QCOMPARE(settingsFile().value(key.toStdString(), was), !was);
    // Space flips it back.
    row->setFocus();
    QTest::keyClick(row, Qt::Key_Space);
    QVERIFY(settings().values() == before);
    QTRY_COMPARE(row->isChecked(), was);
    // A change made elsewhere (the list header's compact switch, say) shows too.
    SettingsUpdate outside;
    (outside.*switchUpdate(key)) = !was;
    // Only the one optional field is set, so the update changes that setting alone.
    settings().update(outside);
    QTRY_COMPARE(row->isChecked(), !was);
  }

  // ---- drop-downs ----

  void dropdowns_data() {
    QTest::addColumn<QString>("which");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<int>("pick");
    QTest::addColumn<int>("written");
    // pick is the list index chosen, and written is the number stored: minutes for poll, seconds
    // for undo, with Off stored as 0.
    QTest::newRow("poll") << "poll" << "en" << QStringList{"1 min", "2 min", "5 min", "10 min", "15 min", "30 min"} << 5
                          << 30;
    QTest::newRow("poll fr") << "poll" << "fr" << QStringList{"1 min", "2 min", "5 min", "10 min", "15 min", "30 min"}
                             << 0 << 1;
    QTest::newRow("undo off") << "undo" << "en" << QStringList{"Off", "5 s", "10 s", "20 s", "30 s"} << 0 << 0;
    QTest::newRow("undo off fr") << "undo" << "fr" << QStringList{"Désactivé", "5 s", "10 s", "20 s", "30 s"} << 0
                                 << 0;
    QTest::newRow("undo 20") << "undo" << "en" << QStringList{"Off", "5 s", "10 s", "20 s", "30 s"} << 3 << 20;
  }

  void dropdowns() {
    QFETCH(QString, which);
    QFETCH(QString, lang);
    QFETCH(QStringList, labels);
    QFETCH(int, pick);
    QFETCH(int, written);
    settings().update({.lang = lang});
    SettingsDialog *d = open();
    QVERIFY(d);
    const bool poll = which == QLatin1String("poll");
    NumberDropdown *box = poll ? d->pollDropdown() : d->undoDropdown();
    QStringList shown;
    for (int i = 0; i < box->count(); ++i) shown << box->itemText(i);
    QCOMPARE(shown, labels);
    // Nothing was set in this test, so both show their defaults.
    QCOMPARE(box->currentText(), poll ? QStringLiteral("2 min") : QStringLiteral("5 s"));  // the defaults
    // Picking an entry the way the list does.
    box->setFocus();
    // Opening the popup, selecting in its view and pressing Return goes through the same path as a
    // user's choice.
    box->showPopup();
    QTRY_VERIFY(box->view()->isVisible());
    box->view()->setCurrentIndex(box->model()->index(pick, 0));
    QTest::keyClick(box->view(), Qt::Key_Return);
    // The value reaches the settings as soon as Return is handled.
    QCOMPARE(poll ? settings().pollMinutes() : settings().undoSend(), written);
    QCOMPARE(settingsFile().value(poll ? "pollMinutes" : "undoSend", -1), written);
    QTRY_COMPARE(box->currentText(), labels[pick]);
  }

  void storedValueOutsideTheChoices() {
    // Neither 45 s nor 3 min is among the standard choices.
    settings().update({.undoSend = 45, .pollMinutes = 3});
    SettingsDialog *d = open();
    QVERIFY(d);
    NumberDropdown *poll = d->pollDropdown();
    // The stored 3 becomes a seventh entry between 2 and 5 min, keeping ascending order; likewise
    // 45 s lands after 30 s, at index 5.
    QCOMPARE(poll->count(), 7);
    QCOMPARE(poll->itemText(2), QStringLiteral("3 min"));  // in its sorted place
    QCOMPARE(poll->currentText(), QStringLiteral("3 min"));
    QCOMPARE(d->undoDropdown()->itemText(5), QStringLiteral("45 s"));
    QCOMPARE(d->undoDropdown()->value(), 45);
    // Showing it writes nothing; choosing a standard value drops the extra entry.
    QCOMPARE(settings().pollMinutes(), 3);
    // setCurrentIndex alone is not taken as a pick; emitting activated stands in for the user's
    // choice. Index 3 of the seven entries is 5 min.
    poll->setCurrentIndex(3);
    Q_EMIT poll->activated(3);
    QCOMPARE(settings().pollMinutes(), 5);
    // Once a standard value is stored, the extra 3 min entry goes, leaving 6.
    QTRY_COMPARE(poll->count(), 6);
    QCOMPARE(poll->currentText(), QStringLiteral("5 min"));
  }

  void wheelOverAnUnfocusedDropdownPicksNothing() {
    SettingsDialog *d = open();
    QVERIFY(d);
    NumberDropdown *poll = d->pollDropdown();
    QVERIFY(!poll->hasFocus());
    const QPoint at = poll->rect().center();
    // One notch down (-120) sent to the drop-down while it lacks focus. The value stays at the 2
    // min default, so the wheel is not taken as a choice.
    QWheelEvent wheel(at, poll->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(poll, &wheel);
    QCOMPARE(settings().pollMinutes(), 2);
    QCOMPARE(poll->currentText(), QStringLiteral("2 min"));
  }

  // ---- accounts ----

  void withoutAccountsOnlyTheAddButton() {
    SettingsDialog *d = open();
    QVERIFY(d);
    QVERIFY(d->accountRows().isEmpty());
    // With no accounts there are no rows, and the add button is still shown.
    QVERIFY(d->addAccountButton()->isVisible());
    QCOMPARE(d->addAccountButton()->text(), QStringLiteral("Add an account"));
  }

  void accountRows() {
    account(QStringLiteral("a"), QStringLiteral("Work"));
    const AccountPtr b = account(QStringLiteral("b"));  // no label: the address is the title
    // The label starts with U+202E, a right-to-left override, and holds markup.
    const AccountPtr c = account(QStringLiteral("c"), QStringLiteral("\u202Eevil <b>x</b>"));
    SettingsDialog *d = open();
    QVERIFY(d);
    // Store order; outside text as plain text without its bidi controls.
    QCOMPARE(titles(d), (QStringList{"Work", "b@example.org", "evil <b>x</b>"}));
    // The subtitle is the address, a middle dot, then a fixed list of what the account settings
    // cover.
    QCOMPARE(d->accountRows()[0]->subtitle(), QStringLiteral("a@example.org \u00b7 profile, photo, signature, servers"));
    // Each row carries an avatar 34 pixels wide.
    QCOMPARE(d->accountRows()[1]->findChild<AccountAvatar *>()->width(), 34);
    // A row opens that account's settings over this dialog, which stays open.
    QTest::mouseClick(d->accountRows()[1], Qt::LeftButton);
    QTRY_COMPARE(dialogs_->log, QStringList{"account:b"});
    QVERIFY(d->isVisible() && !d->finished());
    // Saving the account from there updates its row in place.
    SettingsAccountRow *rowB = d->accountRows()[1];
    b->label = QStringLiteral("Home");
    b->email = QStringLiteral("home@example.net");
    tasktest::await(AccountStore::instance().save());
    QTRY_COMPARE(titles(d), (QStringList{"Work", "Home", "evil <b>x</b>"}));
    QCOMPARE(d->accountRows()[1], rowB);
    QCOMPARE(rowB->subtitle(), QStringLiteral("home@example.net \u00b7 profile, photo, signature, servers"));
    // Accounts removed and added elsewhere come and go.
    tasktest::await(AccountStore::instance().remove(c));
    // c is removed and d added through the store, not the dialog; b's row object survives both
    // changes.
    account(QStringLiteral("d"));
    QTRY_COMPARE(titles(d), (QStringList{"Work", "Home", "d@example.org"}));
    QCOMPARE(d->accountRows()[1], rowB);
  }

  void addAccountClosesTheDialogFirst() {
    SettingsDialog *d = open();
    QVERIFY(d);
    QTest::mouseClick(d->addAccountButton(), Qt::LeftButton);
    QTRY_COMPARE(dialogs_->log, QStringList{"add"});
    // The fake saw no visible settings dialog under the host when addAccount ran, so the dialog
    // was already hidden by then.
    QVERIFY(!dialogs_->settingsShownAtAdd);
    QTRY_VERIFY(gone());
    QTRY_COMPARE(closed_, 1);
  }

  // ---- blocked senders ----

  void blockedSenders() {
    // Sets the hub's list directly, in this order, which the hub and the file keep.
    MailHubTestAccess::blocked(hub()) = {QStringLiteral("zed@x.org"), QStringLiteral("\u00e9mile@x.org"),
                                         QStringLiteral("ann@x.org"), QStringLiteral("<b>bob</b>@x.org")};
    SettingsDialog *d = open();
    QVERIFY(d);
    QVERIFY(!d->noBlockedLabel()->isVisible());
    // Ascending code-unit order ("é" after "z"); outside text as it is.
    QCOMPARE(d->blockedShown(), (QStringList{"<b>bob</b>@x.org", "ann@x.org", "zed@x.org", "\u00e9mile@x.org"}));
    QCOMPARE(d->unblockButton(QStringLiteral("ann@x.org"))->text(), QStringLiteral("Unblock"));
    QTest::mouseClick(d->unblockButton(QStringLiteral("ann@x.org")), Qt::LeftButton);
    QTRY_COMPARE(d->blockedShown(), (QStringList{"<b>bob</b>@x.org", "zed@x.org", "\u00e9mile@x.org"}));
    // The hub keeps its own order minus the unblocked one; only the dialog sorts.
    QCOMPARE(hub().blocked(), (QStringList{"zed@x.org", "\u00e9mile@x.org", "<b>bob</b>@x.org"}));
    QFile file(dataDir() + QStringLiteral("/blocked.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The file is a JSON array in the hub's order, with é written as UTF-8.
    QCOMPARE(QString::fromUtf8(file.readAll()), QStringLiteral(R"(["zed@x.org","émile@x.org","<b>bob</b>@x.org"])"));
    // Unblocking the last one brings the empty line back.
    for (const QString &a : QStringList{"zed@x.org", "<b>bob</b>@x.org", "\u00e9mile@x.org"}) {
      // Each click removes that row, after which unblockButton returns null for the address.
      QPushButton *unblock = d->unblockButton(a);
      QVERIFY(unblock);
      QTest::mouseClick(unblock, Qt::LeftButton);
      QTRY_VERIFY(!d->unblockButton(a));
    }
    QVERIFY(hub().blocked().isEmpty());
    QVERIFY(d->blockedShown().isEmpty());
    QVERIFY(d->noBlockedLabel()->isVisible());
    QCOMPARE(d->noBlockedLabel()->text(), QStringLiteral("None. Right-click a message \u2192 Block."));
  }

  // ---- language ----

  void switchingTheLanguageRelabelsInPlace() {
    // One account and one blocked sender, so rows of each kind exist before the switch.
    account(QStringLiteral("a"));
    MailHubTestAccess::blocked(hub()) = {QStringLiteral("spam@x.org")};
    SettingsDialog *d = open();
    QVERIFY(d);
    // Snapshot of every child widget, for the check at the end that no widget was added.
    const QList<QWidget *> before = d->findChildren<QWidget *>();
    QTest::mouseClick(d->languageChoice()->segment(0), Qt::LeftButton);
    QTRY_COMPARE(d->titleText(), QStringLiteral("Réglages"));
    QCOMPARE(d->headings(),
             (QStringList{"COMPTES DE MESSAGERIE", "APPARENCE", "LECTURE", "ÉCRITURE", "EXPÉDITEURS BLOQUÉS"}));
    QCOMPARE(d->switchRow(QStringLiteral("markRead"))->title(), QStringLiteral("Marquer comme lu à l'ouverture"));
    QCOMPARE(d->switchRow(QStringLiteral("markRead"))->help(), QStringLiteral("Sinon, avec le bouton « Marquer lu »."));
    QCOMPARE(d->switchRow(QStringLiteral("composeHtml"))->help(),
             QStringLiteral("Sinon en texte brut (modifiable dans chaque message)."));
    QCOMPARE(d->themeChoice()->segment(0)->text(), QStringLiteral("Jour"));
    QCOMPARE(d->themeChoice()->segment(1)->text(), QStringLiteral("Nuit"));
    QCOMPARE(d->undoDropdown()->itemText(0), QStringLiteral("Désactivé"));
    QCOMPARE(d->addAccountButton()->text(), QStringLiteral("Ajouter un compte"));
    QCOMPARE(d->accountRows()[0]->subtitle(), QStringLiteral("a@example.org \u00b7 profil, photo, signature, serveurs"));
    QCOMPARE(d->unblockButton(QStringLiteral("spam@x.org"))->text(), QStringLiteral("Débloquer"));
    QCOMPARE(d->accentSubtitle(), QStringLiteral("Bleu nuit"));
    // Unblocking after the switch shows the empty line, already in French.
    tasktest::await(hub().unblock(QStringLiteral("spam@x.org")));
    QTRY_COMPARE(d->noBlockedLabel()->text(), QStringLiteral("Aucun. Clic droit sur un message \u2192 Bloquer."));
    // Nothing was rebuilt: the same widgets (the unblocked row aside) carry the new texts.
    for (QWidget *w : d->findChildren<QWidget *>()) QVERIFY(before.contains(w));
    QVERIFY(d->isVisible());
  }
};

// QTEST_MAIN creates a full QApplication, which the dialog's widgets need.
QTEST_MAIN(TstSettingsDialog)
#include "tst_settings_dialog.moc"
