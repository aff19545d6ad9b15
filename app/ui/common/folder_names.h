#pragma once
// The display name and icon of a mailbox, which the panes, the menus and the window title use.
#include "app/mail/mail_hub.h"

#include <QString>

namespace velun::ui {

// "Boîte de réception" / "Inbox" and the other special folders; else the mailbox's own name.
QString folderLabel(const MailboxPtr &box);
// The icon name (assets/icons) of a mailbox, by the same order of tests.
QString folderIcon(const MailboxPtr &box);

}  // namespace velun::ui
