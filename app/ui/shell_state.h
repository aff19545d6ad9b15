#pragma once
// The main window's controller: the selection, the open message, the toasts, the undoable
// message actions and the dialogs it opens (through the Dialogs seam). Panes read it and call
// it; its changed() tells them to re-sync, at most once per event-loop turn.
#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/ui/common/clock.h"
#include "app/ui/common/toast_fn.h"
#include "app/ui/composer/outgoing.h"
#include "app/ui/dialogs.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <optional>

namespace velun::ui {

class Toast;

using CommitFn = std::function<QCoro::Task<void>(QList<MsgPtr>)>;
// An operation of the hub on a list of messages, as the server step of an undoable action.
CommitFn hubOperation(MailHub &hub, QCoro::Task<void> (MailHub::*op)(QList<MsgPtr>));

// What the composer is asked to write.
struct ComposeRequest {
  MsgPtr replyTo{};
  bool replyAll = false;
  bool forward = false;
  std::optional<QString> mailto{};
  std::optional<QString> quickText{};
  std::optional<composer::Draft> draft{};  // a message taken back (Undo, Reopen): the rest is ignored
};

// A set of strings that remembers the order they came in.
class OrderedKeys {
 public:
  bool contains(const QString &key) const { return set_.contains(key); }
  void insert(const QString &key);
  void remove(const QString &key);
  void clear();
  qsizetype size() const { return list_.size(); }
  bool isEmpty() const { return list_.isEmpty(); }
  const QStringList &toList() const { return list_; }
  QStringList::const_iterator begin() const { return list_.begin(); }
  QStringList::const_iterator end() const { return list_.end(); }

 private:
  QStringList list_;
  QSet<QString> set_;
};

class ShellState : public QObject {
  Q_OBJECT

 public:
  ShellState(MailHub &hub, AccountStore &store, QObject *parent = nullptr);
  ~ShellState() override;

  MailHub &hub;
  AccountStore &store;
  OrderedKeys selected;  // keys (Msg::key()) in insertion order; panes edit it, then refresh()
  MsgPtr open;           // null = none

  void select(MailView view);
  // Asks the hub for a view. Until the hub shows something of it (its cached rows, or the
  // refresh that follows) the view is awaited: the list shows it loading, never as empty.
  void openView(MailView view);
  // A view the shell will open without a change of its own (the first one, after the first frame).
  // The start-up may have opened it already: then the hub is answering for it and nothing waits.
  void awaitView(MailView view);
  // The hub shows something of `view`: its cached rows, or its refresh under way.
  bool hubAnswers(const MailView &view) const;
  bool awaitingView() const { return awaiting_.has_value(); }
  void openMsg(MsgPtr m);
  QList<MsgPtr> selectedMsgs() const;
  QList<MsgPtr> targets() const;
  // Panes call it after editing `selected`; emits changed() once in the next event-loop turn.
  void refresh();

  // With no account, runs the welcome loop instead and drops the request.
  QCoro::Task<void> compose(ComposeRequest request = {});
  QCoro::Task<void> welcome();
  QCoro::Task<void> addAccount();
  QCoro::Task<void> sync();
  QCoro::Task<void> settings();
  QCoro::Task<void> accountSettings(AccountPtr account);

  void toast(QString text, ToastOptions options = {});
  ToastFn toastFn();
  // Hides the messages at once and commits after the undo window unless Undo was pressed.
  QCoro::Task<void> undoable(QList<MsgPtr> msgs, QString text, CommitFn commit, bool isDeletion);
  // The hub's operations as undoable actions, each with its toast; they complete as undoable does.
  QCoro::Task<void> deleteMessages(QList<MsgPtr> msgs);
  QCoro::Task<void> junk(QList<MsgPtr> msgs);
  QCoro::Task<void> notJunk(QList<MsgPtr> msgs);
  QCoro::Task<void> archive(QList<MsgPtr> msgs);
  QCoro::Task<void> moveTo(QList<MsgPtr> msgs, MailboxPtr box);
  // The same on `targets`, not awaited.
  void deleteSel();
  void junkSel();
  void notJunkSel();
  void archiveSel();
  // The listed messages of m's sender, not awaited.
  void deleteSender(MsgPtr m);

  // The window title of the current view.
  QString title() const;
  // The hub's new-mail callback.
  void onNewMail(MsgPtr m);

  Clock &clock() { return *clock_; }
  // Where dialogs and toasts appear; the shell sets it. Null: nothing is shown.
  void setHost(QWidget *dialogHost, QWidget *toastHost);
  QWidget *dialogHost() const { return dialogHost_; }
  // The toast on screen; one that is leaving no longer counts.
  Toast *currentToast() const;
  Dialogs &dialogs() { return *dialogs_; }

  // Seams for tests.
  void setClock(Clock *clock) { clock_ = clock ? clock : &Clock::system(); }
  void setDialogs(std::unique_ptr<Dialogs> dialogs);
  static constexpr std::chrono::milliseconds kUndoWindow{5000};

 Q_SIGNALS:
  void changed();

 private:
  Toast *showToast(const QString &text, const ToastOptions &options);

  Clock *clock_;
  std::unique_ptr<Dialogs> dialogs_;
  QPointer<QWidget> dialogHost_;
  QPointer<QWidget> toastHost_;
  QPointer<Toast> toast_;
  bool dirty_ = false;
  std::optional<MailView> awaiting_;
};

}  // namespace velun::ui
