// libFuzzer target: address lines and header text. The input is read as a typed address line,
// as the From/To/Cc lines of a header block, as header text with RFC 2047 encoded words and as
// MIME parameters with RFC 2231 sections. Beside not crashing:
// - a typed line read back from its own formatting gives the same addresses;
// - raw 8-bit text loses no byte;
// - text encoded as RFC 2047 words (by GMime) or RFC 2231 sections (cut anywhere, even inside
//   a character) decodes to itself;
// - decoded parameter names are lower case, without "*", each once.
// GLib's headers before Qt's.
#include <gmime/gmime.h>

#include <QStringDecoder>
#include <cstddef>
#include <cstdint>

#include "app/ui/composer/address.h"
#include "platform/mail/mime/mime_message.h"
#include "platform/mail/mime/mime_text.h"
#include "tests/fuzz/support/fuzz_support.h"

using namespace platform::mail;
using fuzzsupport::check;

namespace {

void addressLine(const QString &line) {
  const QList<MailAddress> parsed = velun::composer::parseAddresses(line);
  QStringList formatted;
  bool plain = true;
  for (const MailAddress &a : parsed) {
    formatted << velun::composer::fmtAddr(a);
    // Only what the formatting can carry: no separators or brackets inside a name or address,
    // and an "@" (an address in brackets needs none, but it is written without them).
    if (!a.address.contains(u'@')) plain = false;
    for (const QString &s : {a.name, a.address})
      for (const QChar c : s)
        if (c == u',' || c == u';' || c == u'<' || c == u'>' || c == u'"' || c.isSpace()) plain = false;
  }
  if (!plain) return;
  const QList<MailAddress> again = velun::composer::parseAddresses(formatted.join(QStringLiteral(", ")));
  check(again == parsed, "an address line does not read back from its own formatting", line);
}

void headerAddresses(const QByteArray &value) {
  try {
    const MimeMessagePtr m = MimeMessage::parseHeaders("From: " + value + "\r\nTo: " + value + "\r\nCc: " + value +
                                                           "\r\nSubject: " + value + "\r\n\r\n",
                                                       {});
    (void)m->from();
    (void)m->to();
    (void)m->recipientAddresses();
    (void)m->subject();
  } catch (const MimeError &) {
  }
}

bool validUtf8(const QByteArray &bytes) {
  QStringDecoder d(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString decoded = d.decode(bytes);  // decoding happens on conversion
  (void)decoded;
  return !d.hasError();
}

void rawText(const QByteArray &bytes) {
  const QString text = decodeRawText(bytes);
  if (validUtf8(bytes)) check(text == QString::fromUtf8(bytes), "valid UTF-8 read otherwise");
  else check(text.size() == bytes.size(), "raw 8-bit text lost or gained a character");
}

// Text without control characters or spaces at its ends: what an encoded subject can carry.
QString encodable(const QByteArray &bytes) {
  QString s = QString::fromUtf8(bytes);
  s.removeIf([](QChar c) { return c.category() == QChar::Other_Control || c.isSurrogate() || c == QChar(0xfffd); });
  return s.simplified();
}

void encodedWords(const QByteArray &bytes) {
  const QString text = encodable(bytes);
  // ASCII that looks like an encoded word is left as it is by the encoder, and then it is one.
  if (text.isEmpty() || text.contains(QLatin1String("=?"))) return;
  char *encoded = g_mime_utils_header_encode_text(nullptr, text.toUtf8().constData(), "utf-8");
  const QByteArray words(encoded);
  g_free(encoded);
  check(decodeEncodedWords(words) == text, "RFC 2047 words do not decode to the text they encode",
        text + QStringLiteral(" -> ") + QString::fromLatin1(words));
}

// RFC 2231 3-4 by hand: charset''%XX sections cut every `cut` bytes.
void parameterSections(const QByteArray &bytes, int cut) {
  const QString text = encodable(bytes);
  if (text.isEmpty()) return;
  const QByteArray utf8 = text.toUtf8();
  QList<QPair<QByteArray, QByteArray>> raw{{"name", "plain.txt"}};
  for (qsizetype at = 0, k = 0; at < utf8.size(); at += cut, ++k) {
    const QByteArray piece = utf8.mid(at, cut).toPercentEncoding();
    raw.append({"name*" + QByteArray::number(k) + "*", k == 0 ? "utf-8''" + piece : piece});
  }
  const QList<QPair<QString, QString>> decoded = decodeMimeParameters(raw);
  check(decoded.size() == 1 && decoded[0].first == QLatin1String("name") && decoded[0].second == text,
        "RFC 2231 sections do not decode to the text they encode", text);
}

void parameters(const QByteArray &bytes) {
  QList<QPair<QByteArray, QByteArray>> raw;
  for (const QByteArray &p : bytes.split(';')) {
    const qsizetype eq = p.indexOf('=');
    raw.append({p.left(eq < 0 ? p.size() : eq).trimmed(), eq < 0 ? QByteArray() : p.mid(eq + 1).trimmed()});
  }
  QStringList names;
  for (const auto &[name, value] : decodeMimeParameters(raw)) {
    check(name == name.toLower() && !name.contains(u'*') && !name.isEmpty(), "a parameter name not as promised",
          name);
    check(!names.contains(name), "a parameter name twice", name);
    names << name;
    (void)value;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzzsupport::initApp(argc, argv);
  g_mime_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
  addressLine(QString::fromUtf8(bytes));
  headerAddresses(bytes);
  rawText(bytes);
  (void)decodeEncodedWords(bytes);
  encodedWords(bytes);
  parameterSections(bytes, 1 + (size ? data[0] % 16 : 0));
  parameters(bytes);
  return 0;
}
