#pragma once
// Mailbox names on the wire (RFC 3501 5.1.3): modified UTF-7.
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

namespace platform::mail {

QByteArray encodeModifiedUtf7(const QString &name);
// None when the bytes are not valid modified UTF-7.
std::optional<QString> decodeModifiedUtf7(QByteArrayView encoded);
// For display: modified UTF-7, else UTF-8 as some servers send it.
QString decodeMailboxName(QByteArrayView encoded);

}  // namespace platform::mail
