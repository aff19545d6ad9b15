#pragma once
// Small helpers shared by the IMAP client's source files; not part of its interface.
#include <QByteArray>
#include <QDate>
#include <QList>
#include <QString>

#include "platform/mail/mail_error.h"
#include "platform/mail/net/text.h"
#include "platform/mail/records.h"

namespace platform::mail::imaputil {

using K = MailError::Kind;

inline MailError refused(const QString &serverText, const char *fallback) {
  return MailError(K::Refused, serverText.isEmpty() ? text(fallback) : serverText);
}

// The UIDs of the messages; *all is false when one has none.
QList<quint32> uidsOf(const QList<MessageMeta> &messages, bool *all);
QList<quint32> sequencesOf(const QList<MessageMeta> &messages);
// RFC 3501 date: "1-Feb-2024".
QByteArray imapDate(const QDate &d);
// An IMAP section number: "1", "1.2"; nothing else may reach a BODY[...] argument.
bool validFetchId(const QString &id);

}  // namespace platform::mail::imaputil
