// Feeds arbitrary bytes to the reading layer: a whole message, a header block and a part
// fetched on its own, then asks every question a caller may ask.
#include <cstddef>
#include <cstdint>

#include "platform/mail/mime/mime_message.h"
#include "platform/mail/mime/mime_text.h"

using namespace platform::mail;

namespace {

// Every read comes before removeHeader, so each one sees the message as parsed; render then sees
// it with the header gone.
void exercise(const MimeMessagePtr &m) {
  (void)m->subject();
  (void)m->from();
  (void)m->to();
  (void)m->replyTo();
  (void)m->date();
  (void)m->messageId();
  (void)m->references();
  (void)m->recipientAddresses();
  (void)m->header("List-Unsubscribe");
  (void)m->textPlain();
  (void)m->textHtml();
  (void)m->bodyAsPlain();
  (void)m->bodyAsHtml();
  // A MimeError from the attachment walk is caught here, so bodyStructure, the lookup and render
  // still run on the same message.
  try {
    (void)m->hasAttachments();
    for (const MimePart &p : m->attachments()) {
      (void)p.fileName();
      (void)p.dispositionSize();
      (void)p.contentDisposition();
      (void)m->partByFetchId(p.fetchId());
    }
  } catch (const MimeError &) {
  }
  (void)m->bodyStructure();
  (void)m->partByContentId(QStringLiteral("a@b"));
  m->removeHeader("bcc");
  (void)m->render();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QByteArray raw(reinterpret_cast<const char *>(data), qsizetype(size));
  try {
    exercise(MimeMessage::parse(raw));
  } catch (const MimeError &) {
  }
  // The same bytes are read again as a header block alone, in their own try so a failure of the
  // full parse cannot skip it.
  try {
    exercise(MimeMessage::parseHeaders(raw, {}));
  } catch (const MimeError &) {
  }
  // Split at the first blank line: "A: b\n\nbody" gives header "A: b" and body "body"; with no
  // blank line the header is empty and the whole input is the body.
  const qsizetype split = raw.indexOf("\n\n");
  const MimePart part = MimePart::fromSectionBytes(raw.left(split < 0 ? 0 : split), raw.mid(split < 0 ? 0 : split + 2),
                                                   QStringLiteral("1"));
  (void)part.text();
  (void)part.fileName();
  (void)decodeEncodedWords(raw);
  // With no '=', the name is empty and mid(0) passes the whole input as the value; "a=b" gives
  // name "a", value "b".
  const qsizetype eq = raw.indexOf('=');
  (void)decodeMimeParameters({{raw.left(eq < 0 ? 0 : eq), raw.mid(eq + 1)}});
  return 0;
}
