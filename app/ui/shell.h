#pragma once
// The main window's content: the title bar, then the folders, the message list and the reader
// side by side with two splitters, and the toasts over them. Also the display name and icon of
// a mailbox, which several panes use.
#include "app/mail/mail_hub.h"
#include "app/ui/shell_state.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

namespace velun::ui {

// "Boîte de réception" / "Inbox" and the other special folders; else the mailbox's own name.
QString folderLabel(const MailboxPtr &box);
// The icon name (assets/icons) of a mailbox, by the same order of tests.
QString folderIcon(const MailboxPtr &box);

}  // namespace velun::ui
