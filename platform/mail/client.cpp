/*
 * Protocol-independent MailClient helpers: flag shortcuts and draft saving, built on the virtual
 * storeFlags and append and on the cached mailbox list.
 */
#include "platform/mail/client.h"

#include "platform/mail/net/text.h"

namespace platform::mail {

namespace {
QStringList oneFlag(const char *flag) { return {text(flag)}; }
}  // namespace

MailClient::MailClient(MailAccount account, ClientOptions options, QObject *parent)
    : QObject(parent), account_(std::move(account)), options_(std::move(options)) {}

MailClient::~MailClient() = default;

// Scans mailboxes_ in the order the last listMailboxes left it and returns the first record
// carrying the flag; null when none does or the list is empty.
MailboxPtr MailClient::mailboxWithFlag(MailboxFlag flag) const {
  for (const MailboxPtr &m : mailboxes_)
    if (m->flags.has(flag)) return m;
  return nullptr;
}

QCoro::Task<void> MailClient::markSeen(QList<MessageMeta> messages, bool seen) {
  co_await storeFlags(std::move(messages), oneFlag("\\Seen"), seen);
}

QCoro::Task<void> MailClient::markFlagged(QList<MessageMeta> messages, bool flagged) {
  co_await storeFlags(std::move(messages), oneFlag("\\Flagged"), flagged);
}

QCoro::Task<void> MailClient::markAnswered(QList<MessageMeta> messages) {
  co_await storeFlags(std::move(messages), oneFlag("\\Answered"), true);
}

// The drafts folder is looked up before anything reaches the server, so without one the error is
// thrown and nothing is appended.
QCoro::Task<void> MailClient::saveDraft(QByteArray raw) {
  const MailboxPtr drafts = mailboxWithFlag(MailboxFlag::Drafts);
  if (!drafts) throw MailError(MailError::Kind::Unsupported, text("no drafts folder"));
  QStringList flags = oneFlag("\\Draft") + oneFlag("\\Seen");
  co_await append(drafts, std::move(raw), flags);
}

}  // namespace platform::mail
