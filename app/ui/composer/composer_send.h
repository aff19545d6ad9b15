#pragma once
// A message once the composer has built it and closed: the undo delay, the send or the
// queueing, the toasts that tell the outcome and the Undo and Reopen actions, which open a new
// composer on the draft. Nothing here needs the composer any more.
#include <QDateTime>
#include <QPointer>
#include <QWidget>

#include "app/mail/account.h"
#include "app/ui/common/clock.h"
#include "app/ui/common/toast_fn.h"
#include "app/ui/composer/outgoing.h"
#include "app/ui/shell_state.h"

namespace velun::ui {

struct OutgoingSend {
  QPointer<ShellState> state;  // Undo and Reopen open the composer through it
  QPointer<QWidget> host;      // the main window
  composer::Draft draft;       // as it was when Send was pressed
  composer::MimeMessagePtr built;
  AccountPtr from;
  ToastFn toast;
  Clock *clock = nullptr;  // the undo delay's
};

// The time of a scheduled send as its toast tells it: "dd/MM HH:mm".
QString whenText(const QDateTime &at);

// Waits Settings.undoSend seconds with an Undo toast, then sends and marks the answered message.
void startSend(OutgoingSend send);
// Queues the message for `at`.
void startScheduled(OutgoingSend send, QDateTime at);
// Builds `draft.draft` and stores it in the account's Drafts folder (`built` is not read). When it
// is not stored (POP3, a failure), the toast says so and offers Reopen.
QCoro::Task<void> saveDraft(OutgoingSend draft);

}  // namespace velun::ui
