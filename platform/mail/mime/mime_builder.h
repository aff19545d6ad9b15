#pragma once
// Builds an outgoing message. The layout is fixed: multipart/alternative (text/plain, then
// text/html), wrapped in multipart/mixed with the inline images, the attached files and the
// forwarded attachments, in that order, whenever any of those exists (or setMixed is on).
// Fields are carried as structured values; CR and LF never reach a header from a field.
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

#include "platform/mail/mime/mime_message.h"
#include "platform/mail/records.h"

namespace platform::mail {

class MimeBuilder {
 public:
  MimeBuilder() = default;

  void setFrom(MailAddress from) { from_ = std::move(from); }
  void setTo(QList<MailAddress> to) { to_ = std::move(to); }
  void setCc(QList<MailAddress> cc) { cc_ = std::move(cc); }    // empty: no Cc header
  void setBcc(QList<MailAddress> bcc) { bcc_ = std::move(bcc); }  // empty: no Bcc header
  void setSubject(QString subject) { subject_ = std::move(subject); }  // empty: an empty Subject
  void setDate(QDateTime date) { date_ = std::move(date); }  // default: local now
  void setInReplyTo(QString id) { inReplyTo_ = std::move(id); }        // "" : no header
  void setReferences(QString references) { references_ = std::move(references); }  // "" : none

  // The two bodies: the plain text and the whole HTML document.
  void setText(QString plain, QString html) { plain_ = std::move(plain); html_ = std::move(html); }

  // Multipart/mixed even without any other part (a draft whose attachments vanished).
  void setMixed(bool mixed) { mixed_ = mixed; }

  // An image shown from the HTML by "cid:<contentId>" (contentId without angle brackets).
  void addInlineImage(QString contentId, QByteArray data, QString mediaType);
  // A file: media type from its extension, disposition with filename, size and
  // modification-date. fileName is taken after its last "/" or "\".
  void addFile(QString fileName, QByteArray data, QDateTime modified);
  // An attachment of a forwarded message: its media type ("" → application/octet-stream) with
  // its other Content-Type parameters (charset, format: decoded values), its decoded file name
  // when it has one, the decoded content.
  void addForwarded(std::optional<QString> fileName, QString mediaType, QByteArray content,
                    QList<QPair<QString, QString>> parameters = {});

  // Whether an address can be written into a header as it is (no blank, control, bracket,
  // comma or semicolon); build() refuses the others.
  static bool canWriteAddress(const QString &address);
  // The extension table for attached files ("report.PDF" → "application/pdf").
  static QString mediaTypeForFileName(const QString &fileName);

  // Completes (Message-Id at the From domain, MIME-Version, encodings), renders with CRLF and
  // parses the result. Throws MimeError for a field that cannot be written (an address with
  // CR, LF or other control characters, a content id that is not a plain msg-id).
  MimeMessagePtr build() const;

 private:
  struct Inline { QString contentId; QByteArray data; QString mediaType; };
  struct File { QString fileName; QByteArray data; QDateTime modified; };
  struct Forwarded {
    std::optional<QString> fileName;
    QString mediaType;
    QByteArray content;
    QList<QPair<QString, QString>> parameters;
  };

  std::optional<MailAddress> from_;
  QList<MailAddress> to_, cc_, bcc_;
  QString subject_;
  std::optional<QDateTime> date_;
  QString inReplyTo_, references_;
  QString plain_, html_;
  bool mixed_ = false;
  QList<Inline> inline_;
  QList<File> files_;
  QList<Forwarded> forwarded_;
};

}  // namespace platform::mail
