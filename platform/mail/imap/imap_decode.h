#pragma once
// FETCH data (RFC 3501 7.4.2) decoded from parsed responses into the component's records:
// flags, size and dates, ENVELOPE, BODYSTRUCTURE and body sections. Header text and MIME
// parameters go through the MIME layer's one decoder (mime_text.h), as a full parse does.
#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <optional>

#include "platform/mail/imap/imap_parser.h"
#include "platform/mail/records.h"

namespace platform::mail {

// A FETCH response's data.
struct FetchData {
  MessageMeta meta;            // sequence, UID, FLAGS, RFC822.SIZE, INTERNALDATE
  bool hasFlags = false;
  std::optional<Envelope> envelope;
  std::optional<BodyPart> body;  // BODYSTRUCTURE (or BODY)
  QHash<QByteArray, QByteArray> sections;  // "BODY[]" section text ("", "1.MIME", "HEADER") -> bytes
};

// Decoders over parsed values; false (with a reason) on a malformed structure.
bool decodeFetch(const ImapResponse &response, FetchData *out, QString *error);
bool decodeEnvelope(const ImapValue &value, Envelope *out, QString *error);
// fetchIds follow IMAP section numbers: "1", "1.2"; the top of a multipart message is "".
bool decodeBodyStructure(const ImapValue &value, BodyPart *out, QString *error);

// "17-Jul-1996 02:44:25 -0700"; invalid QDateTime when malformed.
QDateTime parseInternalDate(QByteArrayView text);
// RFC 5322 date text; none when unreadable.
std::optional<QDateTime> parseHeaderDate(QByteArrayView raw);

}  // namespace platform::mail
