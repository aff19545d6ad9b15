/*
 * Implements the controller the panes share: it holds the selection and the open message, and it
 * merges change notices into one changed() per event-loop turn. It also sends dialogs and toasts
 * to host widgets the shell sets. Hub, account-store and settings changes all end in refresh().
 * Each message action goes through undoable(): an optional delete confirmation, hiding the rows at
 * once, and a toast with Undo for kUndoWindow. The server commit follows unless Undo was pressed.
 * Opening a view records it as awaited until the hub reports loading or rows for it, and the
 * coroutines hold a QPointer because the object may be destroyed during any await.
 */
#include "app/ui/shell_state.h"

#include "app/settings.h"
#include "app/ui/common/folder_names.h"
#include "app/ui/common/overlay.h"
#include "app/ui/toast.h"

namespace velun::ui {

namespace {

// Connects every account, then refreshes, in sequence; started after the sync dialog closes.
QCoro::Task<void> connectThenRefresh(MailHub *hub) {
  co_await hub->connectAll();
  co_await hub->refresh();
}

}  // namespace

// ---- OrderedKeys ----

void OrderedKeys::insert(const QString &key) {
  // Duplicates are ignored, so a key keeps its first position: inserting a, b, a leaves [a, b].
  if (set_.contains(key)) return;
  set_.insert(key);
  list_.append(key);
}

void OrderedKeys::remove(const QString &key) {
  // The list is touched only when the set held the key, keeping the two in step.
  if (set_.remove(key)) list_.removeOne(key);
}

void OrderedKeys::clear() {
  list_.clear();
  set_.clear();
}

// ---- ShellState ----

ShellState::ShellState(MailHub &h, AccountStore &s, QObject *parent)
    : QObject(parent), hub(h), store(s), clock_(&Clock::system()), dialogs_(std::make_unique<Dialogs>()) {
  // Runs before refresh's queued emit, so the awaited view is cleared in the same turn the hub
  // answers.
  connect(&hub, &MailHub::changed, this, [this] {
    // Seen as it happens: a refresh that begins and ends within one turn is still seen to begin.
    if (awaiting_ && hubAnswers(*awaiting_)) awaiting_.reset();
    refresh();
  });
  connect(&store, &AccountStore::changed, this, &ShellState::refresh);
  // Settings changes such as splitter widths reach the panes through the same merged changed().
  connect(&Settings::instance(), &Settings::changed, this, &ShellState::refresh);
  connect(&Settings::instance(), &Settings::saveFailed, this, [this] {
    toast(velun::tr(QStringLiteral("Réglage non enregistré : "), QStringLiteral("Setting not saved: ")) +
              writeFailureText() + QLatin1Char('.'),
          {.icon = QStringLiteral("report")});
  });
  // The hub keeps this callback; through the QPointer, a call after this object is destroyed does
  // nothing.
  hub.setOnNewMail([self = QPointer<ShellState>(this)](MsgPtr m) {
    if (self) self->onNewMail(std::move(m));
  });
  // An action that did not reach the server is said so; the hub has put the rows back.
  connect(&hub, &MailHub::actionFailed, this, [this](const QString &accountId, const QString &why) {
    // The toast starts with the account's title when the id is still known, else it shows only the
    // reason.
    const AccountPtr account = store.byId(accountId);
    toast((account ? account->title() + QStringLiteral(" : ") : QString()) + why, {.icon = QStringLiteral("report")});
  });
}

ShellState::~ShellState() = default;

void ShellState::setDialogs(std::unique_ptr<Dialogs> dialogs) {
  // A null argument puts back a default Dialogs, so dialogs_ is never null.
  dialogs_ = dialogs ? std::move(dialogs) : std::make_unique<Dialogs>();
}

void ShellState::setHost(QWidget *dialogHost, QWidget *toastHost) {
  dialogHost_ = dialogHost;
  toastHost_ = toastHost;
}

void ShellState::refresh() {
  // Many refresh() calls in one turn queue a single emit; dirty_ is cleared before emitting, so a
  // refresh from a changed() slot queues one more.
  if (dirty_) return;
  dirty_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        dirty_ = false;
        Q_EMIT changed();
      },
      Qt::QueuedConnection);
}

void ShellState::select(MailView view) {
  // Switching views drops the selection and the open message before the hub is asked.
  selected.clear();
  open = nullptr;
  refresh();
  openView(std::move(view));
}

bool ShellState::hubAnswers(const MailView &view) const {
  // An idle, empty view does not count, so awaiting goes on until a refresh starts or rows arrive.
  return hub.view() == view && (hub.loading() || !hub.msgs().isEmpty());
}

void ShellState::awaitView(MailView view) {
  // If the start-up already opened the view, nothing is left to wait for.
  if (hubAnswers(view)) {
    awaiting_.reset();
    return;
  }
  awaiting_ = std::move(view);
}

void ShellState::openView(MailView view) {
  // Always awaited here; the next hub change that answers for it clears awaiting_.
  awaiting_ = view;
  [[maybe_unused]] QCoro::Task<void> opening = hub.open(std::move(view));
}

void ShellState::openMsg(MsgPtr m) {
  // A null m just closes the message; marking read happens only with the setting on and an unseen
  // message.
  open = m;
  refresh();
  if (m && Settings::instance().markRead() && !m->seen()) {
    [[maybe_unused]] QCoro::Task<void> marking = hub.markSeen(QList<MsgPtr>{m}, true);
  }
}

// The order follows the hub's list, not selection order, and keys no longer in the hub's list are
// left out.
QList<MsgPtr> ShellState::selectedMsgs() const {
  QList<MsgPtr> out;
  if (selected.isEmpty()) return out;
  for (const MsgPtr &m : hub.msgs()) {
    if (selected.contains(m->key())) out.append(m);
  }
  return out;
}

QList<MsgPtr> ShellState::targets() const {
  QList<MsgPtr> out = selectedMsgs();
  // With no selection, actions fall back to the open message, if any.
  if (out.isEmpty() && open) out.append(open);
  return out;
}

QCoro::Task<void> ShellState::compose(ComposeRequest request) {
  // Without accounts the request is dropped and the welcome loop runs instead.
  if (store.accounts().isEmpty()) {
    co_await welcome();
    co_return;
  }
  co_await dialogs_->composer(dialogHost_, *this, std::move(request));
}

QCoro::Task<void> ShellState::welcome() {
  QPointer<ShellState> self(this);
  // Repeats until an account exists, the dialog host is gone or this object is destroyed; "sync"
  // runs the sync dialog and any other answer runs the add-account dialog.
  while (self && self->dialogHost_ && self->store.accounts().isEmpty()) {
    const QString answer = co_await dialogs_->welcome(dialogHost_);
    if (!self || !self->dialogHost_) co_return;
    if (answer == QLatin1String("sync")) {
      co_await sync();
    } else {
      co_await addAccount();
    }
  }
}

QCoro::Task<void> ShellState::addAccount() {
  QPointer<ShellState> self(this);
  const AccountPtr account = co_await dialogs_->addAccount(dialogHost_, *this);
  // A null account (the dialog closed without one) shows no toast and opens nothing.
  if (!self || !account) co_return;
  toast(velun::tr(QStringLiteral("Compte ajouté : %1"), QStringLiteral("Account added: %1")).arg(account->email),
        {.icon = QStringLiteral("check_circle")});
  // Opening the current view again shows the new account's rows.
  openView(hub.view());
}

QCoro::Task<void> ShellState::sync() {
  QPointer<ShellState> self(this);
  co_await dialogs_->sync(dialogHost_, *this);
  if (!self) co_return;
  // Connecting and refreshing run on without being awaited.
  [[maybe_unused]] QCoro::Task<void> connecting = connectThenRefresh(&hub);
}

QCoro::Task<void> ShellState::settings() { co_await dialogs_->settings(dialogHost_, *this); }

QCoro::Task<void> ShellState::accountSettings(AccountPtr account) {
  co_await dialogs_->accountSettings(dialogHost_, *this, std::move(account));
}

Toast *ShellState::currentToast() const { return toast_ && !toast_->dismissed() ? toast_.data() : nullptr; }

void ShellState::toast(QString text, ToastOptions options) { showToast(text, options); }

ToastFn ShellState::toastFn() {
  return [self = QPointer<ShellState>(this)](QString text, ToastOptions options) {
    if (self) self->toast(std::move(text), std::move(options));
  };
}

Toast *ShellState::showToast(const QString &text, const ToastOptions &options) {
  // One toast at a time: the old one is dismissed even when there is no host to show a new one.
  if (toast_) toast_->dismiss();
  if (!toastHost_) return nullptr;
  // Over an open dialog the toast goes above it: the dialog's own messages ("Add at least one
  // recipient.") would otherwise sit dimmed behind its card.
  QWidget *parent = toastHost_;
  if (dialogHost_) {
    // Only direct children of the dialog host that are visible and unfinished count as open
    // dialogs.
    for (Overlay *overlay : dialogHost_->findChildren<Overlay *>(Qt::FindDirectChildrenOnly))
      if (overlay->isVisible() && !overlay->finished()) parent = dialogHost_;
  }
  toast_ = new Toast(parent, text, options, *clock_);
  return toast_;
}

QCoro::Task<void> ShellState::undoable(QList<MsgPtr> msgs, QString text, CommitFn commit, bool isDeletion) {
  // An empty list returns before any confirmation, toast or change.
  if (msgs.isEmpty()) co_return;
  QPointer<ShellState> self(this);
  if (isDeletion && Settings::instance().confirmDelete()) {
    const bool yes = co_await dialogs_->confirmDelete(dialogHost_, int(msgs.size()));
    if (!self || !yes) co_return;
  }
  QSet<QString> keys;
  for (const MsgPtr &m : msgs) keys.insert(m->key());
  // Keys are deduplicated first; the messages leave the selection and close if open.
  for (const QString &k : keys) selected.remove(k);
  if (open && keys.contains(open->key())) open = nullptr;
  refresh();
  // The rows disappear locally now; the server learns only after the undo window.
  hub.hideLocal(msgs);

  // Undo counts only while the window is open; when it closes the toast goes too, so that no
  // dead Undo button is left on screen.
  auto undone = std::make_shared<bool>(false);
  auto windowOpen = std::make_shared<bool>(true);
  MailHub *hubPtr = &hub;
  ToastOptions options;
  options.icon = QStringLiteral("check_circle");
  // The toast's seconds match the window: 5000 ms gives 5.
  options.seconds = int(kUndoWindow.count() / 1000);
  // The shared flags outlive this frame; only the first press within the window restores the rows.
  options.action = [undone, windowOpen, hubPtr, msgs] {
    if (!*windowOpen || *undone) return;
    *undone = true;
    hubPtr->restoreLocal(msgs);
  };
  QPointer<Toast> shown = showToast(text, options);

  co_await clock_->sleep(kUndoWindow);
  *windowOpen = false;
  if (shown) shown->dismiss();
  // Undone, or this object destroyed, means no commit.
  if (*undone || !self) co_return;
  co_await commit(msgs);
}

// Binds the hub and a member function into a commit; the hub must outlive the returned function.
CommitFn hubOperation(MailHub &hub, QCoro::Task<void> (MailHub::*op)(QList<MsgPtr>)) {
  MailHub *h = &hub;
  return [h, op](QList<MsgPtr> list) { return (h->*op)(std::move(list)); };
}

QCoro::Task<void> ShellState::deleteMessages(QList<MsgPtr> msgs) {
  // The count is the number of messages passed in, e.g. "3 deleted".
  const QString text = velun::tr(QStringLiteral("%1 supprimé(s)"), QStringLiteral("%1 deleted")).arg(msgs.size());
  co_await undoable(std::move(msgs), text, hubOperation(hub, &MailHub::deleteMessages), true);
}

QCoro::Task<void> ShellState::junk(QList<MsgPtr> msgs) {
  const QString text =
      velun::tr(QStringLiteral("%1 envoyé(s) dans Spam"), QStringLiteral("%1 moved to Spam")).arg(msgs.size());
  co_await undoable(std::move(msgs), text, hubOperation(hub, &MailHub::junk), false);
}

QCoro::Task<void> ShellState::notJunk(QList<MsgPtr> msgs) {
  const QString text =
      velun::tr(QStringLiteral("Remis dans la boîte de réception"), QStringLiteral("Moved back to Inbox"));
  co_await undoable(std::move(msgs), text, hubOperation(hub, &MailHub::notJunk), false);
}

QCoro::Task<void> ShellState::archive(QList<MsgPtr> msgs) {
  const QString text = velun::tr(QStringLiteral("%1 archivé(s)"), QStringLiteral("%1 archived")).arg(msgs.size());
  co_await undoable(std::move(msgs), text, hubOperation(hub, &MailHub::archive), false);
}

QCoro::Task<void> ShellState::moveTo(QList<MsgPtr> msgs, MailboxPtr box) {
  MailHub *h = &hub;
  // The target box is captured by value for the later commit.
  CommitFn commit = [h, box](QList<MsgPtr> list) { return h->moveTo(std::move(list), box); };
  const QString text = velun::tr(QStringLiteral("Déplacé vers "), QStringLiteral("Moved to ")) + folderLabel(box);
  co_await undoable(std::move(msgs), text, commit, false);
}

// The targets are taken at call time; the task is not awaited.
void ShellState::deleteSel() { [[maybe_unused]] QCoro::Task<void> t = deleteMessages(targets()); }
void ShellState::junkSel() { [[maybe_unused]] QCoro::Task<void> t = junk(targets()); }
void ShellState::notJunkSel() { [[maybe_unused]] QCoro::Task<void> t = notJunk(targets()); }
void ShellState::archiveSel() { [[maybe_unused]] QCoro::Task<void> t = archive(targets()); }

void ShellState::deleteSender(MsgPtr m) {
  if (!m) return;
  // All listed messages from m's sender go through the same confirmation as a delete.
  const QList<MsgPtr> list = hub.fromSameSender(m);
  const QString text = velun::tr(QStringLiteral("%1 message(s) de %2 supprimé(s)"),
                                 QStringLiteral("%1 message(s) from %2 deleted"))
                           .arg(list.size())
                           .arg(m->senderName());
  [[maybe_unused]] QCoro::Task<void> t = undoable(list, text, hubOperation(hub, &MailHub::deleteMessages), true);
}

QString ShellState::title() const {
  const MailView &v = hub.view();
  // No account with the Inbox flag is the unified inbox, with its own title.
  if (!v.account && v.flag == MailboxFlag::Inbox) {
    return velun::tr(QStringLiteral("Toutes les boîtes de réception"), QStringLiteral("All inboxes"));
  }
  QStringList parts;
  if (v.account) {
    if (const AccountPtr account = store.byId(*v.account)) {
      // The folder label comes first, then the account's label or, when empty, its email, joined
      // by an em dash; an unknown account gives an empty title.
      if (const MailboxPtr box = hub.boxFor(account, v)) parts << folderLabel(box);
      parts << (account->label.isEmpty() ? account->email : account->label);
    }
  }
  return parts.join(QStringLiteral(" \u2014 "));
}

void ShellState::onNewMail(MsgPtr m) {
  // No toast for a null message, with notifications off, or with no toast host.
  if (!m || !Settings::instance().notify() || !toastHost_) return;
  QString subject = m->subject();
  if (subject.isEmpty()) subject = velun::tr(QStringLiteral("(sans objet)"), QStringLiteral("(no subject)"));
  toast(m->senderName() + QStringLiteral(" \u2014 ") + subject, {.icon = QStringLiteral("mark_email_unread")});
}

}  // namespace velun::ui
