/*
 * A shown main window with a ShellState on the shared mail hub and account store, timed by a
 * manual clock, and fake file dialogs and drops installed as the composer's default plugins. setUp
 * must run before each case and tearDown after it; tearDown clears the plugins, then the state,
 * then the window, and then runs posted events. open goes through the shell's compose and waits up
 * to five seconds for a new composer that is not closing. Static helpers store test accounts, and
 * build and parse raw messages for the composer to reply to.
 */
#pragma once
// A main window with its shell state on a manual clock, fake file dialogs and drops, and a way
// to open the composer through the shell and find it.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <functional>
#include <memory>

#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/settings.h"
#include "app/ui/common/clock.h"
#include "app/ui/composer/composer_window.h"
#include "app/ui/shell_state.h"
#include "app/ui/common/elided_label.h"
#include "app/ui/toast.h"
#include "platform/mail/mime/mime_message.h"
#include "platform/plugins/file_dialogs.h"
#include "platform/plugins/file_drop.h"
#include "tests/unit/hub_fake/hub_fixture.h"
#include "tests/unit/net/task_wait.h"

namespace composertest {

using namespace velun;
using namespace velun::ui;

// openFiles counts every call and returns the answer list only when no filter is passed; the other
// dialogs always return nothing.
class FakeFileDialogs final : public platform::plugins::FileDialogs {
 public:
  QStringList answer;
  int opened = 0;
  QCoro::Task<std::optional<QString>> openFile(QString, QList<platform::plugins::FileFilter>) override {
    co_return std::nullopt;
  }
  QCoro::Task<QStringList> openFiles(QString, QList<platform::plugins::FileFilter> filters) override {
    ++opened;
    if (!filters.isEmpty()) co_return QStringList();  // the composer asks without a filter
    co_return answer;
  }
  QCoro::Task<std::optional<QString>> chooseFolder(QString) override { co_return std::nullopt; }
  QCoro::Task<std::optional<QString>> saveFile(QString, QString) override { co_return std::nullopt; }
};

// Keeps the last enabled region and its handlers, so a test can call the handlers as a drop would.
// Disabling clears them only for that same region.
class FakeFileDrop final : public platform::plugins::FileDrop {
 public:
  platform::plugins::DropHandlers handlers;
  QWidget *region = nullptr;
  void enableDrops(QWidget *r, platform::plugins::DropHandlers h) override {
    region = r;
    handlers = std::move(h);
  }
  void disableDrops(QWidget *r) override {
    if (r == region) {
      region = nullptr;
      handlers = {};
    }
  }
};

class Fixture {
 public:
  ManualClock clock;
  FakeFileDialogs files;
  FakeFileDrop drop;
  std::unique_ptr<QWidget> window;
  std::unique_ptr<ShellState> state;

  void setUp() {
    window = std::make_unique<QWidget>();
    window->resize(1200, 800);
    // The state is given the manual clock and the window as its host before any composer opens.
    state = std::make_unique<ShellState>(MailHub::instance(), AccountStore::instance());
    state->setClock(&clock);
    state->setHost(window.get(), window.get());
    ComposerWindow::setDefaultPlugins({&files, &drop});
    // The answer and the call count are cleared on every setUp, because the same fake lives across
    // cases.
    files.answer.clear();
    files.opened = 0;
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
  }
  void tearDown() {
    ComposerWindow::setDefaultPlugins({});
    state.reset();
    window.reset();
    // A composer closed by the window's end resumes its opener from the event loop.
    QCoreApplication::processEvents();
  }

  // Stores a POP account whose secret is "b64:" plus the base64 form of a placeholder text.
  // Returns null if the store's add fails.
  static AccountPtr addAccount(const QString &email, const QString &signature = QString(), bool onReply = true) {
    auto a = std::make_shared<Account>();
    a->id = Account::newId();
    a->email = email;
    a->name = QStringLiteral("Test");
    a->protocol = QStringLiteral("pop");
    a->login = email;
    a->secret = QStringLiteral("b64:") + QString::fromLatin1(QByteArray("secret").toBase64());
    a->signature = signature;
    a->signatureHtml = false;
    a->signatureOnReply = onReply;
    if (!tasktest::await(AccountStore::instance().add(a))) return nullptr;
    return a;
  }

  // The composers on screen (not closing), newest last.
  QList<ComposerWindow *> composers() const {
    QList<ComposerWindow *> out;
    for (ComposerWindow *c : window->findChildren<ComposerWindow *>())
      if (!c->finished()) out << c;
    return out;
  }
  // Counts the composers first, starts compose without awaiting it, and waits up to 5000 ms for
  // the count to grow. Returns the newest composer, or null on time-out.
  ComposerWindow *open(ComposeRequest request = {}) {
    const qsizetype before = composers().size();
    [[maybe_unused]] QCoro::Task<void> t = state->compose(std::move(request));
    if (!QTest::qWaitFor([&] { return composers().size() > before; }, 5000)) return nullptr;
    return composers().last();
  }
  // Returns the first overlay with that name that is visible and not finished, or null.
  Overlay *question(const QString &name = QStringLiteral("composerQuestion")) const {
    for (Overlay *o : window->findChildren<Overlay *>(name))
      if (!o->finished() && o->isVisible()) return o;
    return nullptr;
  }
  QString toastText() const {
    Toast *t = state->currentToast();
    // Empty when no toast is shown.
    return t ? t->text() : QString();
  }
};

inline MsgPtr message(const AccountPtr &account, const QByteArray &raw) {
  // Parses the raw MIME bytes into a message for the account; the second argument is passed as
  // null.
  return std::make_shared<Msg>(account, nullptr, platform::mail::MimeMessage::parse(raw));
}

inline QByteArray mail(const QByteArray &subject, const QByteArray &extra = {}) {
  return "From: Bob <bob@example.net>\r\nTo: Test <test@example.org>, carol@example.net\r\n" + extra +
         "Subject: " + subject + "\r\nDate: Thu, 05 Mar 2026 09:07:00 +0000\r\nMessage-ID: <m1@example.net>\r\n"
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello\r\n";
}

}  // namespace composertest
