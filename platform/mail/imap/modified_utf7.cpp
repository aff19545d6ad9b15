/*
 * Converts mailbox names between QString and IMAP modified UTF-7. Printable ASCII is written as it
 * is, '&' becomes "&-", and every other run of UTF-16 units becomes '&', then base64 with ',' in
 * place of '/' and no padding, then '-'. Decoding refuses anything a strict encoder would not have
 * produced. decodeMailboxName can then fall back to UTF-8 for names that fail.
 */
#include "platform/mail/imap/modified_utf7.h"

namespace platform::mail {

namespace {

// The run is written as big-endian UTF-16: é (U+00E9) gives the bytes 00 E9, base64 "AOk", written
// as "&AOk-".
void flushShifted(QByteArray &out, const QString &run) {
  QByteArray utf16;
  utf16.reserve(run.size() * 2);
  for (QChar c : run) {
    utf16.append(char(c.unicode() >> 8));
    utf16.append(char(c.unicode() & 0xff));
  }
  QByteArray b64 = utf16.toBase64(QByteArray::OmitTrailingEquals);
  b64.replace('/', ',');
  out += '&';
  out += b64;
  out += '-';
}

}  // namespace

QByteArray encodeModifiedUtf7(const QString &name) {
  QByteArray out;
  QString run;
  for (QChar c : name) {
    const ushort u = c.unicode();
    if (u >= 0x20 && u <= 0x7e) {
      if (!run.isEmpty()) {
        flushShifted(out, run);
        run.clear();
      }
      if (u == '&')
        out += "&-";
      else
        out += char(u);
    } else {
      // Non-printable and non-ASCII units collect into one run, surrogate pairs included, until
      // the next printable ASCII character flushes them.
      run += c;
    }
  }
  if (!run.isEmpty()) flushShifted(out, run);
  return out;
}

std::optional<QString> decodeModifiedUtf7(QByteArrayView in) {
  QString out;
  qsizetype i = 0;
  while (i < in.size()) {
    const uchar c = uchar(in[i]);
    // A raw byte outside printable ASCII is never part of modified UTF-7.
    if (c < 0x20 || c > 0x7e) return std::nullopt;
    if (c != '&') {
      out += QChar(c);
      ++i;
      continue;
    }
    const qsizetype end = in.indexOf('-', i + 1);
    if (end < 0) return std::nullopt;
    if (end == i + 1) {
      out += QLatin1Char('&');
      i = end + 1;
      continue;
    }
    QByteArray b64 = in.sliced(i + 1, end - i - 1).toByteArray();
    for (char ch : b64)
      if (!(std::isalnum(uchar(ch)) || ch == '+' || ch == ',')) return std::nullopt;
    b64.replace(',', '/');
    const auto decoded = QByteArray::fromBase64Encoding(b64, QByteArray::AbortOnBase64DecodingErrors);
    // An odd byte count would split a UTF-16 unit.
    if (!decoded || decoded.decoded.size() % 2 != 0 || decoded.decoded.isEmpty()) return std::nullopt;
    const QByteArray &bytes = decoded.decoded;
    for (qsizetype k = 0; k < bytes.size(); k += 2) {
      const ushort u = ushort((uchar(bytes[k]) << 8) | uchar(bytes[k + 1]));
      // A shifted run never carries what could have been written directly.
      if (u >= 0x20 && u <= 0x7e) return std::nullopt;
      out += QChar(u);
    }
    i = end + 1;
  }
  // Surrogates must pair up.
  for (qsizetype k = 0; k < out.size(); ++k) {
    const QChar ch = out[k];
    if (ch.isHighSurrogate()) {
      if (k + 1 >= out.size() || !out[k + 1].isLowSurrogate()) return std::nullopt;
      ++k;
    } else if (ch.isLowSurrogate()) {
      return std::nullopt;
    }
  }
  return out;
}

QString decodeMailboxName(QByteArrayView encoded) {
  if (auto d = decodeModifiedUtf7(encoded)) return *d;
  return QString::fromUtf8(encoded);
}

}  // namespace platform::mail
