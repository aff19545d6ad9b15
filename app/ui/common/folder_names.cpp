/*
 * Maps a mailbox to the label and icon name shown for it. Both functions test the special-use
 * flags in the same order, so a mailbox with several flags gets a label and an icon that match.
 * The inbox is recognised by its flag or by its name in any case. A mailbox with no known flag
 * keeps its own name and the plain folder icon; a null pointer gives an empty label and the folder
 * icon.
 */
#include "app/ui/common/folder_names.h"

#include "app/settings.h"

namespace velun::ui {

namespace {
bool isInbox(const platform::mail::MailboxRecord &box) {
  // The name test catches an inbox that carries no Inbox flag; through toUpper, "Inbox" and
  // "inbox" both match.
  return box.flags.has(MailboxFlag::Inbox) || box.name.toUpper() == QLatin1String("INBOX");
}
}  // namespace

QString folderLabel(const MailboxPtr &box) {
  if (!box) return QString();
  const auto &f = box->flags;
  if (isInbox(*box)) return velun::tr(QStringLiteral("Boîte de réception"), QStringLiteral("Inbox"));
  if (f.has(MailboxFlag::Sent)) return velun::tr(QStringLiteral("Envoyés"), QStringLiteral("Sent"));
  if (f.has(MailboxFlag::Drafts)) return velun::tr(QStringLiteral("Brouillons"), QStringLiteral("Drafts"));
  if (f.has(MailboxFlag::Trash)) return velun::tr(QStringLiteral("Corbeille"), QStringLiteral("Trash"));
  // "Spam" is the same in both languages, so it is not passed through tr.
  if (f.has(MailboxFlag::Junk)) return QStringLiteral("Spam");
  if (f.has(MailboxFlag::Archive)) return velun::tr(QStringLiteral("Archives"), QStringLiteral("Archive"));
  if (f.has(MailboxFlag::Flagged)) return velun::tr(QStringLiteral("Favoris"), QStringLiteral("Starred"));
  if (f.has(MailboxFlag::All)) return velun::tr(QStringLiteral("Tous les messages"), QStringLiteral("All mail"));
  return box->name;
}

QString folderIcon(const MailboxPtr &box) {
  if (!box) return QStringLiteral("folder");
  const auto &f = box->flags;
  if (isInbox(*box)) return QStringLiteral("inbox");
  if (f.has(MailboxFlag::Sent)) return QStringLiteral("send");
  if (f.has(MailboxFlag::Drafts)) return QStringLiteral("edit_note");
  if (f.has(MailboxFlag::Trash)) return QStringLiteral("delete");
  if (f.has(MailboxFlag::Junk)) return QStringLiteral("report");
  if (f.has(MailboxFlag::Archive)) return QStringLiteral("archive");
  if (f.has(MailboxFlag::Flagged)) return QStringLiteral("star");
  if (f.has(MailboxFlag::All)) return QStringLiteral("all_inbox");
  return QStringLiteral("folder");
}

}  // namespace velun::ui
