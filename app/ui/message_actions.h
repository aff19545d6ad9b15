#pragma once
// The actions on messages in one table: what each is called, its icon, its key and what it runs.
// The list's context menu, the selection bar, the reader's toolbar and the window's keys all read
// it, so a new action is one more entry here (and, when it hides messages, one more undoable
// operation of the controller).
#include "app/mail/mail_hub.h"

#include <QKeySequence>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRgb>
#include <QString>
#include <QCoro/QCoroTask>
#include <functional>

namespace velun::ui {

class ShellState;

// What an action works on: the messages, and the one that decides for all of them (the message
// right-clicked or open); none in the selection bar, where all of them decide.
struct ActionTarget {
  QList<MsgPtr> msgs;
  MsgPtr lead;
};

enum class MsgAction { reply, replyAll, forward, read, unread, star, archive, junk, notJunk, remove, deleteSender, block };

struct MessageAction {
  MsgAction id;
  QString name;  // the menu entry's value; the reader's button is named so
  QString icon;  // assets/icons
  QString (*label)(const ActionTarget &target);  // the context menu's text
  QString (*tip)();                              // a button's tooltip, as plain text
  QKeySequence keys{};                           // none: no key of its own
  // The key acts while the list has the focus, on the shell's targets; otherwise in the whole
  // window, on the open message.
  bool listKey = false;
  // Hides the messages at once, with Undo; the reader runs it on the shell's targets.
  bool undoable = false;
  bool danger = false;  // in red in the menu
  QRgb ink = 0;         // the icon's own colour on buttons; 0: the text colour
  QCoro::Task<void> (*run)(QPointer<ShellState> state, ActionTarget target) = nullptr;
};

const MessageAction &messageAction(MsgAction id);
const QList<MessageAction> &messageActions();

// What each place offers, in its order; `junk` stands for spam or, in a junk folder, not spam.
// The context menu offers the replies for one message only, then the list actions and the sender's,
// with a divider between the groups.
inline constexpr MsgAction kReplyActions[] = {MsgAction::reply, MsgAction::replyAll, MsgAction::forward};
inline constexpr MsgAction kMenuActions[] = {MsgAction::read,    MsgAction::unread, MsgAction::star,
                                             MsgAction::archive, MsgAction::junk,   MsgAction::remove};
inline constexpr MsgAction kSenderActions[] = {MsgAction::deleteSender, MsgAction::block};
inline constexpr MsgAction kSelectionBarActions[] = {MsgAction::remove, MsgAction::junk,   MsgAction::archive,
                                                     MsgAction::read,   MsgAction::unread, MsgAction::star};
inline constexpr MsgAction kReaderActions[] = {MsgAction::star, MsgAction::unread, MsgAction::archive,
                                               MsgAction::junk, MsgAction::remove};

// Spam, or not spam for messages of a junk folder.
inline MsgAction spamAction(bool inJunk) { return inJunk ? MsgAction::notJunk : MsgAction::junk; }

// Runs `action` on `target`, not awaited; `after` runs once it has completed, while `owner` lives.
void runMessageAction(const MessageAction &action, ShellState &state, ActionTarget target, QObject *owner = nullptr,
                      std::function<void()> after = {});

}  // namespace velun::ui
