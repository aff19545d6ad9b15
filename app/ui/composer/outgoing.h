#pragma once
// Every message the composer and the quick reply send or store is built here from a Draft,
// with the rules for answering a message: the reply's recipients, subject and references.
#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>
#include <memory>
#include <optional>

#include "platform/mail/records.h"
#include "platform/richtext/rich_document.h"

namespace platform::mail {
class MimeMessage;
using MimeMessagePtr = std::shared_ptr<MimeMessage>;
}  // namespace platform::mail

namespace velun {
class Msg;
using MsgPtr = std::shared_ptr<Msg>;
}  // namespace velun

namespace velun::composer {

using platform::mail::MailAddress;
using platform::mail::MimeMessage;
using platform::mail::MimeMessagePtr;

// A snapshot of a message being written; never stored.
struct Draft {
  QString accountId;
  QString to, cc, bcc;  // as typed
  // The To addresses as the answered message gave them (the quick reply): sent as they are,
  // never read back from a text; `to` is then only their display.
  std::optional<QList<MailAddress>> toAddresses;
  QString subject;      // as typed, not trimmed
  QString text;         // the plain body
  bool html = false;    // the body is `delta`, not `text`
  bool forward = false; // forwards `orig` (else answers it)
  bool withSignature = true;
  platform::richtext::Delta delta;
  QStringList attachments;  // full paths, in the order added
  MsgPtr orig;              // the message answered or forwarded; shared with the hub's lists
};

// The subject of a reply to `subject`: unchanged when it already starts with a reply prefix,
// without a bracketed tag that stands before such a prefix, else with "Re: " in front.
QString replySubject(const QString &subject);

// In-Reply-To and References of an answer to (or a forward of) `source`.
struct References {
  QString inReplyTo;
  QString references;
};
References referencesOf(const MimeMessage &source);

// What a reply to `source` starts from, for the address `own` of the answering account: to
// Reply-To, else From (the To list when those are the account itself), with the source's To
// and Cc for a reply to all; `own` is in none of them unless nothing else is left.
struct ReplyStart {
  std::optional<QString> subject;  // none when the source has no subject
  QList<MailAddress> to, cc;
  MailAddress from;  // `own` as the source writes it, else `own`
  References references;
};
ReplyStart prepareReply(const MimeMessage &source, const MailAddress &own, bool replyAll);

// Element-content escape: "&", "<" and ">" only.
QString escape(const QString &text);

struct InlineImage {
  QString contentId;  // without angle brackets
  QByteArray data;
  QString mediaType;
};
struct InlinedHtml {
  QString html;
  QList<InlineImage> images;
};
// Rewrites the src of embedded ("data:") and local images to "cid:" references and returns the
// images in order of first appearance. A local file is read only when it is one of `pictures`
// (the paths of the pictures put into the rich editor) and its src starts before `localEnd`
// (the part the user wrote): text, a signature or quoted mail never name a file to send. Any
// other local src, and a missing file, stay as they are. Throws for invalid embedded Base64 and
// for a file that exists but cannot be read.
QCoro::Task<InlinedHtml> inlineImages(QString html, qsizetype localEnd, QSet<QString> pictures);
// The local paths of the picture embeds of a rich document, as inlineImages compares them.
QSet<QString> insertedPictures(const platform::richtext::Delta &document);

// The whole outgoing message, complete and parsed. Throws (std::exception) when the account is
// unknown, an image or an attached file cannot be read, or a forwarded attachment cannot be
// fetched.
QCoro::Task<MimeMessagePtr> buildMessage(Draft draft);

}  // namespace velun::composer
