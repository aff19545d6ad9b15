#pragma once
// One MIME part as a value: its headers, its place in the structure and, when it was
// downloaded, its content. Copies are cheap (Qt's implicit sharing).
#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>
#include <optional>
#include <stdexcept>

#include "platform/mail/records.h"

namespace platform::mail {

// A MIME failure: input that cannot be read at all, a question the message cannot answer
// (no body structure known), or a field that cannot be written into a header.
class MimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MimePart {
 public:
  MimePart() = default;

  // A part fetched on its own as `BODY.PEEK[<sec>.MIME] BODY.PEEK[<sec>]`: its MIME header
  // block and its body still in its transfer encoding. Never throws; unreadable headers
  // give an application/octet-stream part holding the bytes as they are.
  static MimePart fromSectionBytes(QByteArray mimeHeaders, QByteArray encodedBody, QString fetchId);

  // A part known only from a BODYSTRUCTURE node (children are ignored): no content.
  static MimePart fromStructure(const BodyPart &node);

  // IMAP section number: "1", "2.1"; "" for the top of a multipart message.
  const QString &fetchId() const { return info_.fetchId; }
  QString mediaType() const;  // "type/subtype", lower case, e.g. "image/png"
  const QString &type() const { return info_.type; }        // lower case
  const QString &subtype() const { return info_.subtype; }  // lower case
  std::optional<QString> parameter(QStringView name) const;  // Content-Type parameter, decoded
  std::optional<QString> charset() const { return parameter(u"charset"); }
  // The file name: Content-Disposition filename, else Content-Type name (RFC 2231/2047 decoded).
  std::optional<QString> fileName() const;
  std::optional<QString> contentId() const;  // without angle brackets
  const QString &disposition() const { return info_.disposition; }  // lower case; "" when none
  std::optional<QString> dispositionParameter(QStringView name) const;
  std::optional<qint64> dispositionSize() const;  // the "size" parameter, when it is a number
  // The Content-Disposition header as written (unfolded); none when the part has none.
  std::optional<QString> contentDisposition() const;
  const QString &transferEncoding() const { return info_.encoding; }  // lower case; "" when none

  // The part's own headers, in order, values unfolded and RFC 2047 decoded.
  const QList<QPair<QByteArray, QString>> &headers() const { return headers_; }
  std::optional<QString> header(QByteArrayView name) const;  // first value; name case-insensitive

  // Whether the content was downloaded (a part from BODYSTRUCTURE only has none).
  bool contentPresent() const { return present_; }
  // Content decoded by its Content-Transfer-Encoding; none when not present.
  std::optional<QByteArray> content() const;
  // Content as text: charset converted (UTF-8 or Windows-1252 guessed when none is declared),
  // CRLF turned into LF. None when not present or when the part is not text-like.
  std::optional<QString> text() const;
  qint64 encodedSize() const { return info_.size; }

  // The BODYSTRUCTURE view of this part (without children).
  const BodyPart &structure() const { return info_; }

 private:
  friend struct MimePartAccess;
  BodyPart info_;
  QList<QPair<QByteArray, QString>> headers_;
  QByteArray content_;  // decoded
  bool present_ = false;
};

}  // namespace platform::mail
