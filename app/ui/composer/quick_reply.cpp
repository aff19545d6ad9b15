/*
 * Builds and sends the reader's quick reply. Recipients come from prepareReply without reply-all,
 * and the draft is a plain-text answer from the message's own account. sendQuickReply turns the
 * build and the hub's send into a single outcome, reported by one toast and returned as a boolean.
 */
#include "app/ui/composer/quick_reply.h"

#include <QStringList>
#include <exception>
#include <optional>
#include <stdexcept>

#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/settings.h"
#include "app/ui/composer/address.h"
#include "platform/mail/mime/mime_message.h"

namespace velun::composer {

namespace {

void toastSent(const ui::ToastFn &toast) {
  // A null toast function means the outcome is not shown to the user.
  if (!toast) return;
  toast(tr(QStringLiteral("Réponse envoyée"), QStringLiteral("Reply sent")), {.icon = QStringLiteral("check_circle")});
}

void toastFailed(const ui::ToastFn &toast, const QString &failure) {
  if (!toast) return;
  toast(tr(QStringLiteral("Échec de l'envoi : "), QStringLiteral("Sending failed: ")) + failure,
        {.icon = QStringLiteral("report"), .seconds = 8});
}

}  // namespace

QList<MailAddress> quickReplyRecipients(const MsgPtr &msg) {
  // A null message, or one without a parsed MIME source, gives no recipients.
  if (!msg || !msg->mime) return {};
  const MailAddress own = msg->account ? msg->account->address() : MailAddress();
  return prepareReply(*msg->mime, own, false).to;
}

QString quickReplyName(const MsgPtr &msg) {
  QStringList names;
  for (const MailAddress &a : quickReplyRecipients(msg)) names << (a.name.isEmpty() ? a.address : a.name);
  // With no recipients the message's sender name is shown instead; with a null message the result
  // is empty.
  return names.isEmpty() && msg ? msg->senderName() : names.join(QStringLiteral(", "));
}

Draft quickReplyDraft(const MsgPtr &msg, const QString &text) {
  Draft d;
  d.orig = msg;
  d.text = text;
  // msg is dereferenced, so it must not be null. Without an account, accountId stays empty and
  // withSignature keeps its default.
  if (msg->account) {
    d.accountId = msg->account->id;
    d.withSignature = msg->account->signatureOnReply;
  }
  d.toAddresses = quickReplyRecipients(msg);
  QStringList to;
  for (const MailAddress &a : *d.toAddresses) to << fmtAddr(a);
  d.to = to.join(QStringLiteral(", "));
  d.subject = replySubject(msg->subject());
  return d;
}

QCoro::Task<bool> sendQuickReply(MsgPtr msg, QString text, ui::ToastFn toast) {
  std::optional<QString> failure;
  try {
    // Any exception, a null message included, is turned into readable text by humanError. The
    // toast is shown once, after the try block.
    if (!msg) throw std::invalid_argument("no message to answer");
    const MimeMessagePtr built = co_await buildMessage(quickReplyDraft(msg, text));
    co_await MailHub::instance().send(msg->account, built);
  } catch (...) {
    failure = humanError(std::current_exception());
  }
  if (failure) {
    toastFailed(toast, *failure);
    co_return false;
  }
  toastSent(toast);
  co_return true;
}

}  // namespace velun::composer
