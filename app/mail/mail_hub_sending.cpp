// Sending through the app's SMTP client with a copy to Sent, and storing drafts.
#include <QDebug>

#include "app/mail/mail_hub.h"
#include "app/mail/secret.h"
#include "app/mail/smtp.h"
#include "platform/mail/net/text.h"

namespace velun {

namespace {

using platform::mail::text;

void debugLine(const char *prefix, const QString &rest) { qDebug().noquote() << text(prefix) + rest; }

// An address that would change the SMTP command it is written into: a line break, NUL or an
// angle bracket anywhere, or white space outside a quoted local part.
bool unsafeAddress(const QString &address) {
  if (address.isEmpty()) return true;
  bool quoted = false;
  bool escaped = false;
  for (QChar c : address) {
    const char16_t u = c.unicode();
    if (u == u'\r' || u == u'\n' || u == 0 || u == u'<' || u == u'>') return true;
    if (escaped) {
      escaped = false;
      continue;
    }
    if (quoted && u == u'\\') {
      escaped = true;
      continue;
    }
    if (u == u'"') quoted = !quoted;
    else if (!quoted && c.isSpace()) return true;
  }
  return quoted;  // an unclosed quote
}

}  // namespace

std::unique_ptr<SmtpSender> MailHub::smtp(const Account &account) const {
  const qsizetype at = account.email.lastIndexOf(QLatin1Char('@'));
  const QString helo = at >= 0 ? account.email.mid(at + 1) : QStringLiteral("localhost");
  requireSecret(account.secret);
  platform::mail::ClientOptions options;
  options.connectTimeout = timing_.connectTimeout;
  options.extraCaCertificates = extraCa_;
  return std::make_unique<SmtpSender>(account.outgoing, account.login, account.password(), helo, std::move(options));
}

QCoro::Task<void> MailHub::send(AccountPtr account, MimeMessagePtr message) {
  if (!account || !message) throw std::invalid_argument("nothing to send");
  QPointer<MailHub> self(this);
  const QStringList recipients = message->recipientAddresses();  // To, Cc, Bcc, each once
  if (unsafeAddress(account->email)) throw SmtpError(text("MAIL : invalid address"));
  for (const QString &r : recipients)
    if (unsafeAddress(r)) throw SmtpError(text("RCPT : invalid address"));
  message->removeHeader("Bcc");
  const QByteArray raw = message->render();
  co_await awaitSecret(account->secret);
  if (!self) co_return;
  {
    std::unique_ptr<SmtpSender> sender = smtp(*account);
    co_await sender->send(QString::fromUtf8(raw), account->email, recipients);
  }
  if (!self) co_return;
  // The network works again: an account in error need not wait for its next attempt.
  retryNow(account->id);
  if (account->protocol != text("imap")) co_return;
  try {
    const ClientPtr client = co_await connect(account);
    if (!self || !client) co_return;
    const MailboxPtr sent = special(account, MailboxFlag::Sent);
    if (!sent) co_return;
    QStringList flags;
    flags.append(text("\\Seen"));
    co_await client->append(sent, raw, flags);
  } catch (...) {
    debugLine("VELUN MAIL envoyés : ", failureText(std::current_exception()));
  }
}

QCoro::Task<bool> MailHub::saveDraft(AccountPtr account, MimeMessagePtr message) {
  if (!account || !message) co_return false;
  if (account->protocol != text("imap")) co_return false;  // no drafts folder on POP3
  QPointer<MailHub> self(this);
  try {
    const ClientPtr client = co_await connect(account);
    if (!self || !client) co_return false;
    co_await client->saveDraft(message->render());
    co_return true;
  } catch (...) {
    debugLine("VELUN MAIL brouillon : ", failureText(std::current_exception()));
  }
  co_return false;
}

}  // namespace velun
