/*
 * Builds shared mailbox records from a LIST reply's encoded name, path, separator and attribute
 * names, and orders a set of them for display. Names are decoded from modified UTF-7, and known
 * attributes become flags while unknown ones are dropped. Ordering puts one mailbox per requested
 * flag first, then the rest by decoded path.
 */
#include "platform/mail/imap/imap_mailbox.h"

#include <algorithm>

#include "platform/mail/imap/modified_utf7.h"

namespace platform::mail {

namespace {

// Drops one leading backslash and lowercases, then does a linear scan of the table.
// "\HasNoChildren" gives HasNoChildren, and an unlisted attribute gives none, so it is ignored.
std::optional<MailboxFlag> flagFor(QByteArray name) {
  if (name.startsWith('\\')) name.remove(0, 1);
  name = name.toLower();
  static const QList<QPair<QByteArray, MailboxFlag>> table = {
      {"marked", MailboxFlag::Marked},         {"unmarked", MailboxFlag::UnMarked},
      {"haschildren", MailboxFlag::HasChildren}, {"hasnochildren", MailboxFlag::HasNoChildren},
      {"noselect", MailboxFlag::NoSelect},     {"noinferiors", MailboxFlag::NoInferior},
      {"subscribed", MailboxFlag::Subscribed}, {"remote", MailboxFlag::Remote},
      {"nonexistent", MailboxFlag::NonExistent}, {"all", MailboxFlag::All},
      {"sent", MailboxFlag::Sent},             {"drafts", MailboxFlag::Drafts},
      {"junk", MailboxFlag::Junk},             {"trash", MailboxFlag::Trash},
      {"archive", MailboxFlag::Archive},       {"flagged", MailboxFlag::Flagged},
  };
  for (const auto &[n, f] : table)
    if (n == name) return f;
  return std::nullopt;
}

}  // namespace

MailboxPtr makeMailbox(QByteArray encodedName, QByteArray encodedPath, QChar separator,
                       const QByteArrayList &flagNames) {
  auto m = std::make_shared<MailboxRecord>();
  m->encodedName = std::move(encodedName);
  m->encodedPath = std::move(encodedPath);
  m->separator = separator;
  m->path = decodeMailboxName(m->encodedPath);
  m->name = decodeMailboxName(m->encodedName);
  for (const QByteArray &f : flagNames)
    if (const auto flag = flagFor(f)) m->flags.add(*flag);
  // \NonExistent implies \NoSelect (RFC 5258).
  if (m->flags.has(MailboxFlag::NonExistent)) m->flags.add(MailboxFlag::NoSelect);
  // Only a path equal to INBOX gets the flag: "inbox" does, but "Work/INBOX" does not.
  if (m->encodedPath.compare("INBOX", Qt::CaseInsensitive) == 0) m->flags.add(MailboxFlag::Inbox);
  return m;
}

// For each flag, in order, the search stops at the first input mailbox that carries it. If that
// mailbox was already placed, the flag adds nothing. The rest keep their input order among equal
// paths, because the sort is stable.
QList<MailboxPtr> orderMailboxes(const QList<MailboxPtr> &mailboxes, const QList<MailboxFlag> &order) {
  QList<MailboxPtr> out;
  for (MailboxFlag f : order) {
    for (const MailboxPtr &m : mailboxes) {
      if (m->flags.has(f)) {
        if (!out.contains(m)) out.append(m);
        break;
      }
    }
  }
  QList<MailboxPtr> rest;
  for (const MailboxPtr &m : mailboxes)
    if (!out.contains(m)) rest.append(m);
  std::stable_sort(rest.begin(), rest.end(), [](const MailboxPtr &a, const MailboxPtr &b) {
    return QStringView(a->path).compare(QStringView(b->path), Qt::CaseSensitive) < 0;
  });
  out += rest;
  return out;
}

}  // namespace platform::mail
