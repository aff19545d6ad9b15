// Reading speed of the MIME layer beside bare GMime: 10,000 generated messages (plain,
// alternative, mixed with an attachment, Latin-1 without charset), parsed by GMime alone,
// then parsed by MimeMessage with the list-row questions answered (subject, sender, date,
// preview text, attachment test). Prints wall times and the ratio. Not a test.
#include <gmime/gmime.h>

#include <QElapsedTimer>
#include <cstdio>

#include "platform/mail/mime/mime_message.h"

using namespace platform::mail;

namespace {

// Message n takes its shape from n % 4: 0 plain quoted-printable, 1 alternative, 2 mixed with a
// base64 PDF, 3 eight-bit text with no charset. The body has 20 + n % 30 lines, so 20 to 49; for n
// = 7 that is 27 lines in shape 3.
QByteArray messageOf(int n) {
  QByteArray head = "From: =?UTF-8?Q?Z=C3=B6e_" + QByteArray::number(n) + "?= <zoe" + QByteArray::number(n) +
                    "@example.org>\r\nTo: you@example.net\r\nSubject: =?UTF-8?B?UsOpdW5pb24=?= " +
                    QByteArray::number(n) + "\r\nDate: Tue, 03 Nov 2026 09:15:00 +0100\r\nMessage-ID: <" +
                    QByteArray::number(n) + "@example.org>\r\nMIME-Version: 1.0\r\n";
  QByteArray text;
  // The same escaped text goes into every shape; only cases 0 and 1 declare it quoted-printable.
  for (int i = 0; i < 20 + n % 30; ++i) text += "Line " + QByteArray::number(i) + " of the caf=C3=A9 text, some words.\r\n";
  switch (n % 4) {
    case 0:
      return head + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + text;
    case 1:
      return head + "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + text +
             "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body><p>" + text + "</p></body></html>\r\n--b--\r\n";
    case 2:
      return head + "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
             text + "--m\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"a.pdf\"\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\n" + QByteArray(3000, 'x').toBase64() + "\r\n--m--\r\n";
    default:
      // The bytes 0xE9 and 0xE8 arrive with no charset parameter: the Latin-1 case.
      return head + "Content-Type: text/plain\r\n\r\nCaf\xe9 cr\xe8me\r\n" + text;
  }
}

}  // namespace

int main() {
  QList<QByteArray> messages;
  qint64 bytes = 0;
  // All messages are built before either timer starts, so generating them is counted in neither
  // time.
  for (int i = 0; i < 10000; ++i) {
    messages.append(messageOf(i));
    bytes += messages.last().size();
  }
  (void)MimeMessage::parse(messages.first());  // initialises GMime

  QElapsedTimer t;
  t.start();
  // Each stream reads the QByteArray's own buffer; the three objects are released in the reverse
  // order of their creation, and the message only when parsing produced one.
  for (const QByteArray &m : messages) {
    GMimeStream *s = g_mime_stream_mem_new_with_buffer(m.constData(), size_t(m.size()));
    GMimeParser *p = g_mime_parser_new_with_stream(s);
    GMimeMessage *msg = g_mime_parser_construct_message(p, nullptr);
    if (msg) g_object_unref(msg);
    g_object_unref(p);
    g_object_unref(s);
  }
  const qint64 bare = t.nsecsElapsed();

  t.restart();
  // The sum feeds the printed checksum, so the compiler cannot drop the field reads as unused
  // work.
  qint64 check = 0;
  for (const QByteArray &m : messages) {
    const MimeMessagePtr msg = MimeMessage::parse(m);
    check += msg->subject().value_or(QString()).size() + msg->from().size() + (msg->date() ? 1 : 0);
    std::optional<QString> text = msg->textPlain();
    // The preview falls back to the HTML part when there is no plain part or it is only
    // whitespace, as a list row would.
    if (!text || text->trimmed().isEmpty()) text = msg->textHtml();
    check += text ? text->size() : 0;
    check += msg->hasAttachments() ? 1 : 0;
  }
  const qint64 ours = t.nsecsElapsed();

  std::printf("%lld messages, %.1f MB\n", qlonglong(messages.size()), double(bytes) / 1e6);
  std::printf("bare GMime parse:                     %8.1f ms\n", double(bare) / 1e6);
  std::printf("MimeMessage parse + list-row fields:  %8.1f ms\n", double(ours) / 1e6);
  // A ratio above 1 means the MimeMessage path took longer than bare GMime.
  std::printf("ratio: %.2f  (checksum %lld)\n", double(ours) / double(bare), qlonglong(check));
  return 0;
}
