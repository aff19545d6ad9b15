#pragma once
// Internal to the MIME layer: the fields of a list row or cache record packed into one byte
// block. A listing holds tens of thousands of rows. As Qt values (a string, list or structure
// node per field) a row took 1.2 KB of heap; packed, the whole row takes a third of that. Where
// a fresh page of memory is slow to come by, those pages cost more than the decoding itself.
#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>
#include <optional>

#include "platform/mail/records.h"

namespace platform::mail::packed {

// What a list row or cache record knows, unpacked.
struct Fields {
  std::optional<QString> subject;
  QList<MailAddress> from, sender, replyTo, to, cc, bcc;
  QString messageId, inReplyTo;
  QList<QPair<QByteArray, QString>> extra;  // headers added later, in order
  std::optional<BodyPart> structure;
};

// In the order they are packed.
enum class Field { Subject, From, Sender, ReplyTo, To, Cc, Bcc, MessageId, InReplyTo, Extra, Structure };

// `attachment`: whether the structure holds a part with disposition attachment, kept so that a
// list can ask every row without unpacking its structure.
QByteArray pack(const Fields &fields, bool attachment);
// `withStructure` false leaves the structure out (headers and rendering do not need it).
Fields unpack(QByteArrayView block, bool withStructure = true);

// Single fields, read without unpacking the others. An empty block has none.
bool hasStructure(QByteArrayView block);
bool hasAttachment(QByteArrayView block);
std::optional<QString> subject(QByteArrayView block);
QList<MailAddress> addresses(QByteArrayView block, Field list);  // From … Bcc
QString text(QByteArrayView block, Field field);                 // MessageId, InReplyTo
std::optional<BodyPart> structure(QByteArrayView block);

}  // namespace platform::mail::packed
