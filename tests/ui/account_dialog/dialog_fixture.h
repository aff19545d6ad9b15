/*
 * Scripts the services the add-account dialog is given, and opens the dialog on a shown window.
 * FakeServices::services() wraps three coroutines. Each one reads its scripted answer and records
 * its call on entry. When its hold flag is set, it waits for the released signal before answering.
 * OpenDialog builds a host window and the dialog on it, then starts awaitAnswer. awaitAnswer
 * writes the dialog's closing answer into a shared slot that the test reads.
 */
#pragma once
// What the add-account dialog tests share: a window to host it, its answer, and services whose
// answers are scripted and that can be held open until the test releases them.
#include "app/mail/account.h"
#include "app/ui/account_dialog.h"
#include "platform/mail/net/signal_wait.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <memory>
#include <optional>

namespace dialogtest {

// Runs a fixed number of event rounds rather than waiting on a condition. Each round can deliver
// what the previous one posted, so work that chains several posted steps gets up to 20 chances to
// finish.
inline void settle(int rounds = 20) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents();
}

// Scripted services. A held phase waits for release() before it answers.
class FakeServices : public QObject {
  Q_OBJECT
 public:
  // The answer of fakeDetect when realDetection is false. Left empty, detection answers nothing,
  // which detectionFindingNothingOpensTheManualPart shows the dialog reporting as servers not
  // found.
  std::optional<velun::Detected> detected;
  bool realDetection = false;  // the real detectServers instead of `detected`
  // The answer of fakeTest: an error text for the dialog to show, or nullopt for a test that
  // passes, after which the account is stored.
  std::optional<QString> testAnswer;
  QList<velun::FoundAccount> found;
  // Each flag makes its phase wait for release() before it answers. The answer was already copied
  // when the phase began, so changing detected, testAnswer or found while a phase is held does not
  // change what that phase returns.
  bool holdDetect = false, holdTest = false, holdImport = false;
  // Accounts the dialog handed to test. Each is appended only after any hold ends, and only while
  // the fake still exists.
  QList<velun::AccountPtr> tested;
  // Addresses passed to detect, appended on entry before any hold, so a held or abandoned
  // detection is still counted.
  QStringList detectedFor;
  // Calls of findOthers, counted on entry.
  int imports = 0;

  // Resumes every phase held at this moment. A phase that starts holding afterwards waits for the
  // next release().
  void release() { Q_EMIT released(); }
  velun::ui::AccountDialogServices services();

 Q_SIGNALS:
  void released();
};

// Finishes at once when not holding or when the fake is already gone. Otherwise it suspends on
// signalWait until released is emitted.
inline QCoro::Task<void> holdIf(QPointer<FakeServices> f, bool hold) {
  if (hold && f) co_await platform::mail::signalWait(f.data(), &FakeServices::released);
}

// realDetection and detected are copied before the hold. After resuming, f is never dereferenced,
// so a fake deleted during the hold is not touched.
inline QCoro::Task<std::optional<velun::Detected>> fakeDetect(QPointer<FakeServices> f, QString email) {
  f->detectedFor << email;
  const bool real = f->realDetection;
  std::optional<velun::Detected> answer = f->detected;
  co_await holdIf(f, f->holdDetect);
  if (real) {
    std::optional<velun::Detected> d = co_await velun::detectServers(email);
    co_return d;
  }
  co_return answer;
}

// The account is recorded after the hold and only if f is still set. The answer is the one
// scripted when the test began.
inline QCoro::Task<std::optional<QString>> fakeTest(QPointer<FakeServices> f, velun::AccountPtr account) {
  const std::optional<QString> answer = f->testAnswer;
  co_await holdIf(f, f->holdTest);
  if (f) f->tested << account;
  co_return answer;
}

// The import count and the list are taken before the hold. After it, only the copied list is
// returned.
inline QCoro::Task<QList<velun::FoundAccount>> fakeFind(QPointer<FakeServices> f) {
  ++f->imports;
  const QList<velun::FoundAccount> answer = f->found;
  co_await holdIf(f, f->holdImport);
  co_return answer;
}

// The lambdas capture a QPointer to the fake, not this, so the checks made after a hold see null
// once the fake is deleted.
inline velun::ui::AccountDialogServices FakeServices::services() {
  QPointer<FakeServices> self(this);
  velun::ui::AccountDialogServices s;
  s.detect = [self](QString email) { return fakeDetect(self, std::move(email)); };
  s.test = [self](velun::AccountPtr a) { return fakeTest(self, std::move(a)); };
  s.findOthers = [self] { return fakeFind(self); };
  return s;
}

// The dialog's answer once it closed: the new account's id, "" when cancelled.
inline QCoro::Task<void> awaitAnswer(QPointer<velun::ui::Overlay> dialog, std::shared_ptr<std::optional<QString>> out) {
  // out is shared with OpenDialog. The slot therefore stays alive even if the test replaces its
  // OpenDialog while this coroutine is still suspended in runOverlay.
  const QString answer = co_await velun::ui::runOverlay(dialog);
  *out = answer;
}

// A window with the dialog open on it.
struct OpenDialog {
  // Owns the window. Destroying it takes the dialog, its child, with it, which
  // closingMidwayStoresNothing relies on.
  std::unique_ptr<QWidget> host;
  // A QPointer: it becomes null once the dialog is destroyed, so tests can check that the dialog
  // is gone.
  QPointer<velun::ui::AccountDialog> dialog;
  // Unset while the dialog is open. Set to the new account's id, or to an empty string, when it
  // closes.
  std::shared_ptr<std::optional<QString>> answer = std::make_shared<std::optional<QString>>();

  // A QVERIFY failure here returns only from open(). The calling test is marked failed but keeps
  // running with no dialog.
  void open(velun::ui::AccountDialogServices services, velun::AccountStore &store = velun::AccountStore::instance()) {
    host = std::make_unique<QWidget>();
    host->resize(1100, 860);
    host->show();
    host->activateWindow();
    QVERIFY(QTest::qWaitForWindowExposed(host.get()));
    dialog = new velun::ui::AccountDialog(host.get(), store, std::move(services));
    // The Task object is discarded at once. The test relies on awaitAnswer going on to fill answer
    // after open() returns.
    [[maybe_unused]] QCoro::Task<void> waiting = awaitAnswer(dialog.data(), answer);
    // Lets the dialog lay itself out and take focus before the test types or checks focus.
    settle();
  }

  template <typename T = QLineEdit>
  T *find(const QString &name) const {
    // Null when the dialog is gone, so a lookup after the host was reset yields nothing instead of
    // touching a destroyed object.
    return dialog ? dialog->findChild<T *>(name) : nullptr;
  }
  QLineEdit *field(const QString &name) const { return find<QLineEdit>(name); }
  QPushButton *button(const QString &name) const { return find<QPushButton>(name); }
  // A hidden or disabled button fails the test by name, rather than the click silently doing
  // nothing.
  void click(const QString &name) const {
    QPushButton *b = button(name);
    QVERIFY2(b, qPrintable(name));
    QVERIFY2(b->isVisible() && b->isEnabled(), qPrintable(name));
    QTest::mouseClick(b, Qt::LeftButton);
  }
  // Clears the field first so the text replaces any detected or imported value. keyClicks goes
  // through the field's input handling, so the dialog's character filters apply as they would for
  // a user.
  void type(const QString &name, const QString &text) const {
    QLineEdit *e = field(name);
    QVERIFY2(e, qPrintable(name));
    e->clear();
    QTest::keyClicks(e, text);
  }
};

}  // namespace dialogtest
