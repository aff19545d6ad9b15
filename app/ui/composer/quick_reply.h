#pragma once
// The reader's quick reply: a few typed lines sent at once as a plain-text answer to the
// sender, without the composer, its undo delay or its Reopen action.
#include <QString>
#include <QCoro/QCoroTask>

#include "app/ui/common/toast_fn.h"
#include "app/ui/composer/outgoing.h"

namespace velun::composer {

// Where a quick reply to `msg` goes: the reply's To list (Reply-To, else From; the To list
// when the account sent the message).
QList<MailAddress> quickReplyRecipients(const MsgPtr &msg);
// The names a quick reply box shows for them: each display name, else the address.
QString quickReplyName(const MsgPtr &msg);

// The draft of a quick reply to `msg` (not null) with `text` as typed: from the message's own
// account, to its sender (or to its To list when the account sent it), never with Cc, with the
// reply subject ("Re: " alone for a message without subject), the account's reply signature
// and the quote.
Draft quickReplyDraft(const MsgPtr &msg, const QString &text);

// Builds the quick reply and sends it through the hub, then tells the outcome by toast. True
// when it was sent: the reader keeps the typed text otherwise, so nothing typed is lost.
QCoro::Task<bool> sendQuickReply(MsgPtr msg, QString text, ui::ToastFn toast);

}  // namespace velun::composer
