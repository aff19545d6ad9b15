#include "platform/mail/mime/gmime_support.h"

#include <QStringDecoder>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>

namespace platform::mail::gm {

void ensureInit() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

GMimeParserOptions *parserOptions() {
  static GMimeParserOptions *opts = [] {
    ensureInit();
    GMimeParserOptions *o = g_mime_parser_options_new();
    g_mime_parser_options_set_address_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_parameter_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_rfc2047_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_allow_addresses_without_domain(o, TRUE);
    // Raw 8-bit header text: UTF-8 when it is valid, else what Windows mailers wrote.
    const char *fallback[] = {"utf-8", "windows-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(o, fallback);
    return o;
  }();
  return opts;
}

GMimeFormatOptions *writeOptions() {
  static GMimeFormatOptions *opts = [] {
    ensureInit();
    GMimeFormatOptions *o = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(o, GMIME_NEWLINE_FORMAT_DOS);
    g_mime_format_options_set_param_encoding_method(o, GMIME_PARAM_ENCODING_METHOD_RFC2231);
    return o;
  }();
  return opts;
}

QString takeStr(char *s) {
  QString out = str(s);
  g_free(s);
  return out;
}

Ref<GMimeStream> streamOf(const QByteArray &bytes) {
  ensureInit();
  return Ref<GMimeStream>(g_mime_stream_mem_new_with_buffer(bytes.constData(), size_t(bytes.size())));
}

QByteArray bytesOf(GMimeStream *mem) {
  GByteArray *arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  if (!arr) return {};
  return QByteArray(reinterpret_cast<const char *>(arr->data), qsizetype(arr->len));
}

GMimeMessage *parseMessage(const QByteArray &raw) {
  Ref<GMimeStream> stream = streamOf(raw);
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  return g_mime_parser_construct_message(parser.get(), parserOptions());
}

GMimeObject *parsePart(const QByteArray &raw) {
  Ref<GMimeStream> stream = streamOf(raw);
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  return g_mime_parser_construct_part(parser.get(), parserOptions());
}

namespace {

// Eight bytes at a time: any high bit in the word means a byte of 0x80 or more.
bool isAscii(QByteArrayView bytes) {
  const char *p = bytes.data();
  qsizetype n = bytes.size();
  for (; n >= 8; p += 8, n -= 8) {
    quint64 word;
    std::memcpy(&word, p, 8);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; n > 0; ++p, --n)
    if (uchar(*p) >= 0x80) return false;
  return true;
}

// Valid UTF-8, else Windows-1252 (Latin-1 labels mean it in practice: its C1 range holds
// printable signs).
QString utf8OrWindows1252(QByteArrayView bytes) {
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString s = utf8(bytes);
  if (!utf8.hasError()) return s;
  QStringDecoder cp1252("windows-1252");
  return cp1252(bytes);
}

// asciiMeansAscii for a label already trimmed and lower-cased.
bool asciiLabel(const QByteArray &cs) {
  static const char *const prefixes[] = {"iso-8859-", "iso_8859-", "iso8859-", "windows-", "cp125", "koi8-", "latin"};
  if (cs.isEmpty() || cs == "us-ascii" || cs == "ascii" || cs == "utf-8" || cs == "utf8") return true;
  return std::any_of(std::begin(prefixes), std::end(prefixes), [&](const char *p) { return cs.startsWith(p); });
}

}  // namespace

bool asciiMeansAscii(const QByteArray &charset) { return asciiLabel(charset.trimmed().toLower()); }

QString decodeText(QByteArrayView bytes, const QByteArray &charset) {
  const QByteArray cs = charset.trimmed().toLower();
  // Labels that promise ASCII or UTF-8 are often wrong: keep UTF-8 when it is valid (ASCII is).
  const bool guess = cs.isEmpty() || cs == "us-ascii" || cs == "ascii" || cs == "utf-8" ||
                     cs == "utf8" || cs == "iso-8859-1" || cs == "latin1" || cs == "iso_8859-1";
  if (guess) return utf8OrWindows1252(bytes);
  if (asciiLabel(cs) && isAscii(bytes)) return QString::fromLatin1(bytes);
  QStringDecoder dec(cs.constData());
  if (!dec.isValid()) return utf8OrWindows1252(bytes);
  return dec(bytes);
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

QByteArray decodeQ(const QByteArray &text) {
  QByteArray out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

struct Word {
  bool encoded = false;
  QByteArray charset;
  QByteArray bytes;
};

// Next-occurrence searches for positions that never go back: a result that still lies ahead
// is reused, so each byte of the header is searched at most once per kind. Searching afresh at
// every "=?" made a long header of unclosed words quadratic (a minute for a megabyte).
class Ahead {
 public:
  explicit Ahead(const QByteArray &s) : s_(s) {}
  qsizetype question(qsizetype from) { return find(question_, from, [this](qsizetype f) { return s_.indexOf('?', f); }); }
  qsizetype close(qsizetype from) { return find(close_, from, [this](qsizetype f) { return s_.indexOf("?=", f); }); }
  qsizetype blank(qsizetype from) {
    return find(blank_, from, [this](qsizetype f) {
      for (qsizetype i = f; i < s_.size(); ++i)
        if (s_[i] == ' ' || s_[i] == '\t') return i;
      return qsizetype(-1);
    });
  }

 private:
  struct Last {
    qsizetype from = -1;
    qsizetype found = -1;
  };
  template <typename Search>
  qsizetype find(Last &last, qsizetype from, Search search) {
    // Nothing lies in [last.from, last.found): the answer holds for any later start up to it.
    if (last.from >= 0 && from >= last.from && (last.found < 0 || last.found >= from)) return last.found;
    last = {from, search(from)};
    return last.found;
  }
  const QByteArray &s_;
  Last question_, close_, blank_;
};

// Parses "=?charset?B|Q?text?=" at `pos`; on success sets `end` past it. `pos` never decreases
// from one call to the next on the same `ahead`. Every refusal costs constant time: nothing is
// copied before the word is known to be one.
bool encodedWordAt(const QByteArray &s, qsizetype pos, Ahead &ahead, qsizetype &end, Word &w) {
  if (!s.mid(pos, 2).startsWith("=?")) return false;
  const qsizetype q1 = ahead.question(pos + 2);
  if (q1 < 0 || q1 + 2 >= s.size() || s[q1 + 2] != '?') return false;
  const char enc = s[q1 + 1];
  if (enc != 'b' && enc != 'B' && enc != 'q' && enc != 'Q') return false;
  const qsizetype close = ahead.close(q1 + 3);
  if (close < 0) return false;
  const qsizetype blank = ahead.blank(q1 + 3);
  if (blank >= 0 && blank < close) return false;
  // No charset name, or only an RFC 2231 language.
  if (q1 == pos + 2 || s[pos + 2] == '*') return false;
  QByteArray charset = s.mid(pos + 2, q1 - pos - 2);
  if (const qsizetype star = charset.indexOf('*'); star >= 0) charset.truncate(star);
  const QByteArray text = s.mid(q1 + 3, close - q1 - 3);
  w.encoded = true;
  w.charset = charset.toLower();
  w.bytes = (enc == 'b' || enc == 'B') ? QByteArray::fromBase64(text) : decodeQ(text);
  end = close + 2;
  return true;
}

}  // namespace

QString decodeUnstructured(const QByteArray &raw) {
  if (!raw.contains("=?") && !raw.contains('\r') && !raw.contains('\n')) {
    const QByteArray text = raw.trimmed();
    return text.isEmpty() ? QString() : decodeText(text, QByteArray());
  }
  // Unfold: a line break followed by white space is just that white space.
  QByteArray s;
  s.reserve(raw.size());
  for (qsizetype i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\r' || c == '\n') continue;
    s += c;
  }
  s = s.trimmed();

  QList<Word> words;
  QByteArray plain;
  QByteArray pendingSpace;  // white space after an encoded word, dropped when another follows
  auto flushPlain = [&] {
    if (!plain.isEmpty()) words.append({false, {}, plain});
    plain.clear();
  };
  bool lastEncoded = false;
  Ahead ahead(s);
  qsizetype i = 0;
  while (i < s.size()) {
    qsizetype end = 0;
    Word w;
    if (s[i] == '=' && encodedWordAt(s, i, ahead, end, w)) {
      pendingSpace.clear();
      flushPlain();
      if (!words.isEmpty() && words.last().encoded && words.last().charset == w.charset)
        words.last().bytes += w.bytes;
      else
        words.append(w);
      lastEncoded = true;
      i = end;
      continue;
    }
    if (s[i] == ' ' || s[i] == '\t') {
      if (lastEncoded) {
        pendingSpace += s[i];
        ++i;
        continue;
      }
      plain += s[i++];
      continue;
    }
    if (lastEncoded) {
      plain += pendingSpace;
      pendingSpace.clear();
      lastEncoded = false;
    }
    plain += s[i++];
  }
  plain += pendingSpace;
  flushPlain();

  QString out;
  for (const Word &w : words) out += decodeText(w.bytes, w.encoded ? w.charset : QByteArray());
  return out;
}

QByteArray toCrlf(const QByteArray &in) {
  QByteArray out;
  out.reserve(in.size() + in.size() / 32);
  for (qsizetype i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

QString oneLine(const QString &s) {
  if (std::none_of(s.cbegin(), s.cend(), [](QChar c) { return c == u'\r' || c == u'\n'; })) return s;
  QString out;
  out.reserve(s.size());
  for (qsizetype i = 0; i < s.size(); ++i) {
    const QChar c = s.at(i);
    if (c == u'\r' || c == u'\n') {
      if (c == u'\r' && i + 1 < s.size() && s.at(i + 1) == u'\n') ++i;
      out += u' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace platform::mail::gm
