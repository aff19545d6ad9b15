#pragma once
// A parsed message, the same object whichever source it came from: an IMAP list row
// (ENVELOPE + BODYSTRUCTURE), a full parse, a header block (POP3 TOP n 0) or a list-cache
// record. Getters answer alike for all of them. Backed by GMime; no GLib type shows here.
#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "platform/mail/mime/mime_part.h"
#include "platform/mail/records.h"

namespace platform::mail {

class MimeMessage;
using MimeMessagePtr = std::shared_ptr<MimeMessage>;

class MimeMessage {
 public:
  ~MimeMessage();
  MimeMessage(const MimeMessage &) = delete;
  MimeMessage &operator=(const MimeMessage &) = delete;

  // An IMAP list row: envelope fields, and the body structure when it was fetched. Parts
  // are numbered from the structure's shape (RFC 3501 6.4.5), whatever fetchId it carries.
  // CR and LF in server-supplied fields become spaces.
  static MimeMessagePtr fromEnvelope(MessageMeta meta, Envelope envelope,
                                     std::optional<BodyPart> body = std::nullopt);
  // The whole message text (CRLF or bare LF). Parses liberally: broken structure gives a
  // best-effort message. Throws MimeError only when nothing message-like is found at all
  // (empty input, no header). Never crashes on garbage.
  static MimeMessagePtr parse(QByteArray raw, MessageMeta meta = {});
  // A header block only (POP3 TOP n 0): headers and envelope, no body, no structure.
  // Throws MimeError like parse().
  static MimeMessagePtr parseHeaders(QByteArray headerBlock, MessageMeta meta);
  // A list-cache record: From (when given), a Subject header (when given), a Date header in
  // RFC 5322 form (when given), and "List-Unsubscribe: <cache>" when listUnsubscribe is
  // not empty (its value is the header's value).
  static MimeMessagePtr fromFields(MessageMeta meta, std::optional<MailAddress> from,
                                   std::optional<QString> subject, std::optional<QDateTime> date,
                                   QString listUnsubscribe = {});

  // Envelope-level facts; the flags are mutable in place.
  MessageMeta &meta() { return meta_; }
  const MessageMeta &meta() const { return meta_; }
  bool isSeen() const;  // flags hold "\Seen", exact

  // The whole message was parsed (body contents present). False for envelope rows, header
  // blocks and cache records; a list row with BODYSTRUCTURE has parts but no contents.
  bool isFull() const;
  // Body contents or parts are present (false: only headers/envelope came back).
  bool hasBody() const;

  // Headers: names case-insensitive; values unfolded and RFC 2047 decoded.
  std::optional<QString> header(QByteArrayView name) const;
  QStringList headerValues(QByteArrayView name) const;
  QList<QPair<QByteArray, QString>> headers() const;
  // Appends a header; CR and LF in the value become spaces. Throws MimeError on a bad name.
  void addHeader(QByteArray name, QString value);
  void removeHeader(QByteArrayView name);  // every header of that name, in any case

  // Envelope.
  std::optional<QString> subject() const;  // decoded; none when there is no Subject header
  QList<MailAddress> from() const;
  QList<MailAddress> sender() const;
  QList<MailAddress> replyTo() const;
  QList<MailAddress> to() const;
  QList<MailAddress> cc() const;
  QList<MailAddress> bcc() const;
  std::optional<QDateTime> date() const;  // none when missing or unreadable
  QString messageId() const;   // as written, angle brackets included; "" when none
  QString inReplyTo() const;   // as written; "" when none
  QString references() const;  // as written, unfolded; "" when none
  // The addresses of To, then Cc, then Bcc, each once (exact comparison).
  QStringList recipientAddresses() const;

  // Structure and parts. These throw MimeError when the structure is unknown (a list row
  // without BODYSTRUCTURE, a header block, a cache record).
  bool hasAttachments() const;             // a part with disposition "attachment"
  QList<MimePart> attachments() const;     // those parts, in order
  std::optional<BodyPart> bodyStructure() const;  // none when unknown (does not throw)

  // Parts by Content-ID (with or without <>) or by IMAP section number; none when absent.
  // A part of a list row has contentPresent() false.
  std::optional<MimePart> partByContentId(QString id) const;
  std::optional<MimePart> partByFetchId(QString fetchId) const;

  // Body texts, decoded to UTF-16 with LF line ends; none when absent or not downloaded.
  // textPlain/textHtml: the first text/plain (text/html) part that is not an attachment,
  // outside attached messages.
  std::optional<QString> textPlain() const;
  std::optional<QString> textHtml() const;
  // For single-part messages: the body read as plain text (any text type but HTML, or no
  // Content-Type) and the body read as HTML (text/html). None for multipart messages.
  std::optional<QString> bodyAsPlain() const;
  std::optional<QString> bodyAsHtml() const;

  // The message as MIME text with CRLF line ends (what SMTP and APPEND need).
  QByteArray render() const;

 private:
  struct Impl;
  struct Block;  // the message with its shared pointer's count and its Impl
  explicit MimeMessage(Impl *d);
  static MimeMessagePtr make();
  Impl *d_;  // in the same Block
  MessageMeta meta_;
};

}  // namespace platform::mail
