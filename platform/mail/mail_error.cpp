/*
 * Builds MailError values. The constructor keeps the text both as the std::runtime_error message,
 * converted to std::string, and as a QString, and each factory supplies one fixed text.
 */
#include "platform/mail/mail_error.h"

namespace platform::mail {

MailError::MailError(Kind kind, const QString &text)
    : std::runtime_error(text.toStdString()), kind_(kind), text_(text) {}

MailError MailError::timedOut() { return MailError(Kind::Timeout, QStringLiteral("timed out")); }
MailError MailError::lookupFailed() { return MailError(Kind::Lookup, QStringLiteral("lookup failed")); }
MailError MailError::connectionRefused() {
  return MailError(Kind::Socket, QStringLiteral("socket: connection refused"));
}
MailError MailError::connectionClosed() {
  return MailError(Kind::Socket, QStringLiteral("socket: connection closed"));
}

}  // namespace platform::mail
