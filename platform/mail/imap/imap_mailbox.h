#pragma once
// Mailbox records from what LIST says, and the listing order.
#include <QByteArray>
#include <QByteArrayList>
#include <QChar>
#include <QList>

#include "platform/mail/records.h"

namespace platform::mail {

// Decodes modified UTF-7; maps the attribute names (any case, with or without "\") to flags;
// gives the inbox flag to the top-level INBOX only (any case).
MailboxPtr makeMailbox(QByteArray encodedName, QByteArray encodedPath, QChar separator,
                       const QByteArrayList &flagNames);
// For each flag of `order`, the first mailbox carrying it; then the others by decoded path
// (code-unit order).
QList<MailboxPtr> orderMailboxes(const QList<MailboxPtr> &mailboxes, const QList<MailboxFlag> &order);

}  // namespace platform::mail
