#include "platform/mail/mime/gmime_support.h"

#include <QStringList>
#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::mail {

namespace {

std::optional<QString> findParam(const QList<QPair<QString, QString>> &params, QStringView name) {
  for (const auto &[k, v] : params)
    if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
  return std::nullopt;
}

QList<QPair<QString, QString>> paramsOf(GMimeParamList *list) {
  QList<QPair<QString, QString>> out;
  if (!list) return out;
  const int n = g_mime_param_list_length(list);
  for (int i = 0; i < n; ++i) {
    GMimeParam *p = g_mime_param_list_get_parameter_at(list, i);
    out.append({gm::str(g_mime_param_get_name(p)).toLower(), gm::str(g_mime_param_get_value(p))});
  }
  return out;
}

QString headerValue(GMimeObject *obj, const char *name) {
  return gm::str(g_mime_object_get_header(obj, name)).trimmed();
}

QString quoteParam(const QString &v) {
  QString q = v;
  q.replace(u'\\', QStringLiteral("\\\\")).replace(u'"', QStringLiteral("\\\""));
  return u'"' + q + u'"';
}

}  // namespace

namespace gm {

MimePart partFrom(GMimeObject *obj, const QString &fetchId, bool withContent) {
  MimePart p;
  BodyPart &b = MimePartAccess::info(p);
  b.fetchId = fetchId;
  if (GMimeContentType *ct = g_mime_object_get_content_type(obj)) {
    b.type = str(g_mime_content_type_get_media_type(ct)).toLower();
    b.subtype = str(g_mime_content_type_get_media_subtype(ct)).toLower();
    b.params = paramsOf(g_mime_content_type_get_parameters(ct));
  }
  b.id = headerValue(obj, "Content-Id");
  b.description = headerValue(obj, "Content-Description");
  b.encoding = headerValue(obj, "Content-Transfer-Encoding").toLower();
  if (GMimeContentDisposition *cd = g_mime_object_get_content_disposition(obj)) {
    b.disposition = str(g_mime_content_disposition_get_disposition(cd)).trimmed().toLower();
    b.dispositionParams = paramsOf(g_mime_content_disposition_get_parameters(cd));
  }
  if (GMimeHeaderList *hl = g_mime_object_get_header_list(obj)) {
    const int n = g_mime_header_list_get_count(hl);
    for (int i = 0; i < n; ++i) {
      GMimeHeader *h = g_mime_header_list_get_header_at(hl, i);
      MimePartAccess::headers(p).append(
          {QByteArray(g_mime_header_get_name(h)), str(g_mime_header_get_value(h))});
    }
  }
  if (GMIME_IS_PART(obj)) {
    GMimeDataWrapper *w = g_mime_part_get_content(GMIME_PART(obj));
    if (w) {
      if (GMimeStream *raw = g_mime_data_wrapper_get_stream(w)) {
        const gint64 len = g_mime_stream_length(raw);
        b.size = len > 0 ? len : 0;
      }
    }
    if (withContent) {
      QByteArray content;
      if (w) {
        Ref<GMimeStream> mem(g_mime_stream_mem_new());
        g_mime_data_wrapper_write_to_stream(w, mem.get());
        content = bytesOf(mem.get());
      }
      MimePartAccess::setContent(p, std::move(content));
    }
  } else if (withContent) {
    // A multipart or an attached message: its body as written.
    Ref<GMimeStream> mem(g_mime_stream_mem_new());
    if (GMIME_IS_MESSAGE_PART(obj)) {
      if (GMimeMessage *inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj)))
        g_mime_object_write_to_stream(GMIME_OBJECT(inner), writeOptions(), mem.get());
    } else {
      g_mime_object_write_content_to_stream(obj, writeOptions(), mem.get());
    }
    QByteArray content = bytesOf(mem.get());
    b.size = content.size();
    MimePartAccess::setContent(p, std::move(content));
  }
  return p;
}

}  // namespace gm

MimePart MimePart::fromSectionBytes(QByteArray mimeHeaders, QByteArray encodedBody, QString fetchId) {
  gm::ensureInit();
  QByteArray raw = mimeHeaders;
  // The header block must end with an empty line, whatever the server sent.
  while (raw.endsWith('\n') || raw.endsWith('\r')) raw.chop(1);
  if (!raw.trimmed().isEmpty()) raw += "\r\n";
  raw += "\r\n";
  raw += encodedBody;
  gm::Ref<GMimeObject> obj(gm::parsePart(raw));
  if (!obj) {
    MimePart p;
    p.info_.type = QStringLiteral("application");
    p.info_.subtype = QStringLiteral("octet-stream");
    p.info_.fetchId = fetchId;
    p.info_.size = encodedBody.size();
    p.content_ = encodedBody;
    p.present_ = true;
    return p;
  }
  return gm::partFrom(obj.get(), fetchId, true);
}

MimePart MimePart::fromStructure(const BodyPart &node) {
  MimePart p;
  p.info_ = node;
  p.info_.children.clear();
  return p;
}

QString MimePart::mediaType() const {
  if (info_.type.isEmpty()) return QStringLiteral("text/plain");
  return info_.type + u'/' + (info_.subtype.isEmpty() ? QStringLiteral("octet-stream") : info_.subtype);
}

std::optional<QString> MimePart::parameter(QStringView name) const {
  return findParam(info_.params, name);
}

std::optional<QString> MimePart::dispositionParameter(QStringView name) const {
  return findParam(info_.dispositionParams, name);
}

std::optional<QString> MimePart::fileName() const {
  std::optional<QString> name = dispositionParameter(u"filename");
  if (!name || name->trimmed().isEmpty()) name = parameter(u"name");
  if (!name || name->trimmed().isEmpty()) return std::nullopt;
  return gm::oneLine(*name);
}

std::optional<QString> MimePart::contentId() const {
  QString id = info_.id.trimmed();
  if (id.startsWith(u'<')) id.remove(0, 1);
  if (id.endsWith(u'>')) id.chop(1);
  id = id.trimmed();
  if (id.isEmpty()) return std::nullopt;
  return id;
}

std::optional<qint64> MimePart::dispositionSize() const {
  const std::optional<QString> v = dispositionParameter(u"size");
  if (!v) return std::nullopt;
  bool ok = false;
  const qint64 n = v->trimmed().toLongLong(&ok);
  if (!ok || n < 0) return std::nullopt;
  return n;
}

std::optional<QString> MimePart::header(QByteArrayView name) const {
  for (const auto &[k, v] : headers_)
    if (QByteArrayView(k).compare(name, Qt::CaseInsensitive) == 0) return v;
  return std::nullopt;
}

std::optional<QString> MimePart::contentDisposition() const {
  if (std::optional<QString> h = header("Content-Disposition")) return h->trimmed();
  if (info_.disposition.isEmpty()) return std::nullopt;
  // Known from BODYSTRUCTURE only: written back in header form.
  QString out = info_.disposition;
  for (const auto &[k, v] : info_.dispositionParams) out += QStringLiteral("; ") + k + u'=' + quoteParam(v);
  return out;
}

std::optional<QByteArray> MimePart::content() const {
  if (!present_) return std::nullopt;
  return content_;
}

namespace {

// A CR right before an LF removed in place; blocks of 8 units without a CR move at once.
void dropCrBeforeLf(QString &s) {
  const qsizetype cr = s.indexOf(QLatin1Char('\r'));
  if (cr < 0) return;
  const qsizetype size = s.size();
  char16_t *d = reinterpret_cast<char16_t *>(s.data());
  qsizetype to = cr, i = cr;
  while (i < size) {
#if defined(__SSE2__)
    if (size - i >= 8) {
      typedef unsigned short Units __attribute__((vector_size(16)));
      Units v;
      std::memcpy(&v, d + i, sizeof v);
      // No CR in the block: it is read whole before it is written back at `to` (at or before i).
      if (!_mm_movemask_epi8(reinterpret_cast<__m128i>(v == 0x0d))) {
        std::memcpy(d + to, &v, sizeof v);
        to += 8;
        i += 8;
        continue;
      }
    }
#endif
    const char16_t u = d[i];
    const bool drop = u == u'\r' && i + 1 < size && d[i + 1] == u'\n';
    d[to] = u;
    to += !drop;
    ++i;
  }
  s.truncate(to);
}

// ASCII bytes widened to UTF-16 with a CR right before an LF dropped, 16 bytes at a time up to
// the next CR. False at the first byte of 0x80 or more.
bool asciiText(QByteArrayView bytes, QString &out) {
  const qsizetype size = bytes.size();
  const uchar *from = reinterpret_cast<const uchar *>(bytes.data());
  out = QString(size, Qt::Uninitialized);
  char16_t *to = reinterpret_cast<char16_t *>(out.data());
  qsizetype i = 0, n = 0;
  while (i < size) {
#if defined(__SSE2__)
    if (size - i >= 16) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i));
      if (_mm_movemask_epi8(b)) return false;
      // n <= i: the 16 units written stay inside `out`; only those before a CR are kept.
      const __m128i zero = _mm_setzero_si128();
      _mm_storeu_si128(reinterpret_cast<__m128i *>(to + n), _mm_unpacklo_epi8(b, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(to + n + 8), _mm_unpackhi_epi8(b, zero));
      const unsigned cr = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_set1_epi8('\r'))));
      const int run = cr ? __builtin_ctz(cr) : 16;
      n += run;
      i += run;
      if (run == 16) continue;
    }
#endif
    const uchar c = from[i];
    if (c >= 0x80) return false;
    const bool drop = c == '\r' && i + 1 < size && from[i + 1] == '\n';
    to[n] = c;
    n += !drop;
    ++i;
  }
  out.truncate(n);
  return true;
}

// Content as text: charset converted, CRLF turned into LF. ASCII text in a charset where it
// means ASCII is widened as it is, in the same pass.
QString contentText(QByteArrayView content, const std::optional<QString> &charset) {
  const QByteArray label = charset.value_or(QString()).toLatin1();
  QString s;
  if (gm::asciiMeansAscii(label) && asciiText(content, s)) return s;
  s = gm::decodeText(content, label);
  dropCrBeforeLf(s);
  return s;
}

// The content of a parsed part decoded by its transfer encoding, read straight from the
// message's own buffer: no stream, and no copy at all for the identity encodings. False when
// the content is not held in a memory stream or is uuencoded (its "begin" line is the
// stream filter's business); the caller then decodes it through the stream.
bool decodedContent(GMimeDataWrapper *w, QByteArray &decoded, QByteArrayView &out) {
  GMimeStream *s = g_mime_data_wrapper_get_stream(w);
  if (!s || !GMIME_IS_STREAM_MEM(s)) return false;
  GByteArray *buffer = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(s));
  if (!buffer) return false;
  g_mime_stream_reset(s);  // at its start, as the stream path reads it
  const gint64 start = g_mime_stream_tell(s), length = g_mime_stream_length(s);
  if (start < 0 || length < 0 || start > gint64(buffer->len)) return false;
  const char *raw = reinterpret_cast<const char *>(buffer->data) + start;
  const size_t rawLength = size_t(std::min<gint64>(length, gint64(buffer->len) - start));
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(w);
  switch (encoding) {
    case GMIME_CONTENT_ENCODING_DEFAULT:
    case GMIME_CONTENT_ENCODING_7BIT:
    case GMIME_CONTENT_ENCODING_8BIT:
    case GMIME_CONTENT_ENCODING_BINARY:
      out = QByteArrayView(raw, qsizetype(rawLength));
      return true;
    case GMIME_CONTENT_ENCODING_BASE64:
    case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE: {
      GMimeEncoding state;
      g_mime_encoding_init_decode(&state, encoding);
      decoded.resize(qsizetype(g_mime_encoding_outlen(&state, rawLength)));
      size_t n = g_mime_encoding_step(&state, raw, rawLength, decoded.data());
      n += g_mime_encoding_flush(&state, raw + rawLength, 0, decoded.data() + n);
      decoded.truncate(qsizetype(n));
      out = decoded;
      return true;
    }
    default:
      return false;
  }
}

// The charset parameter as findParam(paramsOf(…), u"charset") finds it, without copying the
// other parameters: ASCII names compared as ASCII, any other name as that lookup does.
std::optional<QString> charsetOf(GMimeContentType *ct) {
  GMimeParamList *list = g_mime_content_type_get_parameters(ct);
  const int n = list ? g_mime_param_list_length(list) : 0;
  for (int i = 0; i < n; ++i) {
    GMimeParam *p = g_mime_param_list_get_parameter_at(list, i);
    const char *name = g_mime_param_get_name(p);
    const QByteArrayView view(name ? name : "");
    const bool match = std::all_of(view.begin(), view.end(), [](char c) { return uchar(c) < 0x80; })
                           ? g_ascii_strcasecmp(view.data(), "charset") == 0
                           : gm::str(name).toLower().compare(u"charset", Qt::CaseInsensitive) == 0;
    if (match) return gm::str(g_mime_param_get_value(p));
  }
  return std::nullopt;
}

}  // namespace

std::optional<QString> MimePart::text() const {
  if (!present_) return std::nullopt;
  if (!info_.type.isEmpty() && info_.type != u"text") return std::nullopt;
  return contentText(content_, charset());
}

namespace gm {

std::optional<QString> partText(GMimeObject *obj) {
  if (!GMIME_IS_PART(obj)) return partFrom(obj, QString(), true).text();
  GMimeContentType *ct = g_mime_object_get_content_type(obj);
  const QString type = ct ? str(g_mime_content_type_get_media_type(ct)).toLower() : QString();
  if (!type.isEmpty() && type != u"text") return std::nullopt;
  const std::optional<QString> charset = ct ? charsetOf(ct) : std::nullopt;
  GMimeDataWrapper *w = g_mime_part_get_content(GMIME_PART(obj));
  if (!w) return contentText({}, charset);
  QByteArray decoded;
  QByteArrayView content;
  if (!decodedContent(w, decoded, content)) {
    Ref<GMimeStream> mem(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(w, mem.get());
    decoded = bytesOf(mem.get());
    content = decoded;
  }
  return contentText(content, charset);
}

}  // namespace gm

}  // namespace platform::mail
