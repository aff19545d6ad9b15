/*
 * Builds the shared table of message actions once and starts them. Each entry's run is a coroutine
 * taking a guarded ShellState pointer and the target by value. The helpers here adapt ShellState
 * and hub calls to that single signature, using template parameters so each variant is a plain
 * function pointer. messageAction indexes the table by enum value, so entries must stay in
 * MsgAction order. runMessageAction starts a run without awaiting it and calls the caller's
 * follow-up only if the state and owner survive it.
 */
#include "app/ui/message_actions.h"

#include "app/settings.h"
#include "app/ui/message_rows.h"
#include "app/ui/shell_state.h"

namespace velun::ui {

namespace {

// Passes both the French and the English text, each decoded from UTF-8, to velun::tr, which picks
// one.
QString tr2(const char *fr, const char *en) { return velun::tr(QString::fromUtf8(fr), QString::fromUtf8(en)); }

template <bool all, bool forward>
QCoro::Task<void> reply(QPointer<ShellState> state, ActionTarget target) {
  // Replies and forwards need a single message, so nothing happens without a lead.
  if (!state || !target.lead) co_return;
  ComposeRequest request{.replyTo = target.lead, .replyAll = all, .forward = forward};
  co_await state->compose(std::move(request));
}

template <bool seen>
QCoro::Task<void> markSeen(QPointer<ShellState> state, ActionTarget target) {
  if (!state) co_return;
  co_await state->hub.markSeen(std::move(target.msgs), seen);
}

// One of the controller's undoable operations.
template <QCoro::Task<void> (ShellState::*op)(QList<MsgPtr>)>
QCoro::Task<void> undoably(QPointer<ShellState> state, ActionTarget target) {
  // The raw pointer from data() is needed because ->* cannot be applied to a QPointer.
  if (!state) co_return;
  co_await (state.data()->*op)(std::move(target.msgs));
}

QCoro::Task<void> deleteSender(QPointer<ShellState> state, ActionTarget target) {
  if (state) state->deleteSender(target.lead);  // not awaited: it ends with its undo window
  co_return;
}

// Nothing is flagged or cleared on an empty target.
QCoro::Task<void> star(QPointer<ShellState> state, ActionTarget target) {
  // For example, in the selection bar with no lead, three messages of which two are flagged set
  // the flag on all three; if all three were flagged, it is cleared on all.
  if (!state || target.msgs.isEmpty()) co_return;
  // The message that decides sets the flag for all; without one, all flagged clears it.
  const bool flag = target.lead ? !target.lead->flagged()
                                : !std::all_of(target.msgs.begin(), target.msgs.end(),
                                               [](const MsgPtr &m) { return m->flagged(); });
  co_await state->hub.markFlagged(std::move(target.msgs), flag);
}

QCoro::Task<void> block(QPointer<ShellState> state, ActionTarget target) {
  // The lead is taken before the await so the toast names the message that was blocked.
  const MsgPtr m = target.lead;
  if (!state || !m) co_return;
  co_await state->hub.block(m);
  // The state may be destroyed while the hub works; QPointer then reads null, so this second check
  // guards the toast.
  if (!state) co_return;
  state->toast(m->senderName() + tr2(" bloqué : ses messages iront dans Spam.", " blocked: their mail goes to Spam."),
               {.icon = QStringLiteral("block")});
}

// Captureless lambdas convert to the plain function pointers that MessageAction's label and tip
// fields require.
QList<MessageAction> buildTable() {
  using T = const ActionTarget &;
  // In the order of MsgAction.
  return {
      {.id = MsgAction::reply,
       .name = QStringLiteral("reply"),
       .icon = QStringLiteral("reply"),
       .label = [](T) { return tr2("Répondre", "Reply"); },
       .tip = [] { return tr2("Répondre (Ctrl+R)", "Reply (Ctrl+R)"); },
       .keys = QKeySequence(Qt::CTRL | Qt::Key_R),
       .run = reply<false, false>},
      {.id = MsgAction::replyAll,
       .name = QStringLiteral("replyAll"),
       .icon = QStringLiteral("reply_all"),
       .label = [](T) { return tr2("Répondre à tous", "Reply all"); },
       .tip = [] { return tr2("Répondre à tous", "Reply all"); },
       .keys = QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R),
       .run = reply<true, false>},
      {.id = MsgAction::forward,
       .name = QStringLiteral("forward"),
       .icon = QStringLiteral("forward"),
       .label = [](T) { return tr2("Transférer", "Forward"); },
       .tip = [] { return tr2("Transférer", "Forward"); },
       .keys = QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F),
       .run = reply<false, true>},
      {.id = MsgAction::read,
       .name = QStringLiteral("read"),
       .icon = QStringLiteral("mark_email_read"),
       .label = [](T) { return tr2("Marquer comme lu", "Mark as read"); },
       .tip = [] { return tr2("Marquer lu", "Mark read"); },
       .run = markSeen<true>},
      {.id = MsgAction::unread,
       .name = QStringLiteral("unread"),
       .icon = QStringLiteral("mark_email_unread"),
       .label = [](T) { return tr2("Marquer comme non lu", "Mark as unread"); },
       .tip = [] { return tr2("Marquer non lu", "Mark unread"); },
       .run = markSeen<false>},
      {.id = MsgAction::star,
       .name = QStringLiteral("star"),
       .icon = QStringLiteral("star"),
       .label = [](T t) {
         // The label follows the lead's current flag; without a lead it always offers Star.
         return t.lead && t.lead->flagged() ? tr2("Retirer des favoris", "Unstar") : tr2("Ajouter aux favoris", "Star");
       },
       .tip = [] { return tr2("Favori", "Star"); },
       .run = star},
      {.id = MsgAction::archive,
       .name = QStringLiteral("archive"),
       .icon = QStringLiteral("archive"),
       .label = [](T) { return tr2("Archiver", "Archive"); },
       .tip = [] { return tr2("Archiver", "Archive"); },
       .undoable = true,
       .run = undoably<&ShellState::archive>},
      {.id = MsgAction::junk,
       .name = QStringLiteral("junk"),
       .icon = QStringLiteral("report"),
       .label = [](T) { return tr2("Signaler comme spam", "Report spam"); },
       .tip = [] { return QStringLiteral("Spam"); },
       .undoable = true,
       .run = undoably<&ShellState::junk>},
      {.id = MsgAction::notJunk,
       .name = QStringLiteral("notJunk"),
       .icon = QStringLiteral("report_off"),
       .label = [](T) { return tr2("Pas un spam", "Not spam"); },
       .tip = [] { return tr2("Pas un spam", "Not spam"); },
       .undoable = true,
       .run = undoably<&ShellState::notJunk>},
      {.id = MsgAction::remove,
       .name = QStringLiteral("delete"),
       .icon = QStringLiteral("delete"),
       .label = [](T t) {
         // The count is shown only for more than one message, so 0 or 1 both read plain Delete.
         const qsizetype n = t.msgs.size();
         return n <= 1 ? tr2("Supprimer", "Delete") : tr2("Supprimer (%1)", "Delete (%1)").arg(n);
       },
       .tip = [] { return tr2("Supprimer (Suppr)", "Delete (Del)"); },
       .keys = QKeySequence(Qt::Key_Delete),
       .listKey = true,
       .undoable = true,
       .ink = 0xFFFF6B6B,
       .run = undoably<&ShellState::deleteMessages>},
      {.id = MsgAction::deleteSender,
       .name = QStringLiteral("deleteSender"),
       .icon = QStringLiteral("delete_sweep"),
       .label = [](T) { return tr2("Supprimer tout de cet expéditeur", "Delete all from this sender"); },
       .tip = [] { return tr2("Supprimer tout de cet expéditeur", "Delete all from this sender"); },
       .run = deleteSender},
      {.id = MsgAction::block,
       .name = QStringLiteral("block"),
       .icon = QStringLiteral("block"),
       .label = [](T t) { return menuText(tr2("Bloquer ", "Block ") + (t.lead ? t.lead->senderName() : QString())); },
       .tip = [] { return tr2("Bloquer l'expéditeur", "Block sender"); },
       .danger = true,
       .run = block},
  };
}

// Takes the target by value so it outlives the caller's copy. The owner is held as a QPointer, so
// `after` is skipped if the owner or the state was destroyed during the run.
QCoro::Task<void> runThen(QPointer<ShellState> state, QCoro::Task<void> (*run)(QPointer<ShellState>, ActionTarget),
                          ActionTarget target, QPointer<QObject> owner, std::function<void()> after) {
  co_await run(state, std::move(target));
  if (after && owner && state) after();
}

}  // namespace

const QList<MessageAction> &messageActions() {
  // A function-local static is built on the first call, once, even with concurrent first calls.
  static const QList<MessageAction> table = buildTable();
  return table;
}

// Depends on the table following MsgAction's order, since the enum value is used directly as the
// index.
const MessageAction &messageAction(MsgAction id) { return messageActions()[int(id)]; }

// The owner is wrapped in a QPointer inside runThen, so passing nullptr means `after` never runs.
void runMessageAction(const MessageAction &action, ShellState &state, ActionTarget target, QObject *owner,
                      std::function<void()> after) {
  [[maybe_unused]] QCoro::Task<void> t =
      runThen(QPointer<ShellState>(&state), action.run, std::move(target), owner, std::move(after));
}

}  // namespace velun::ui
