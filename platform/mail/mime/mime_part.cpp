#include "platform/mail/mime/gmime_support.h"

#include <cstring>
#include <QStringList>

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

// Content as text: charset converted, CRLF to LF in place (a CR right before an LF goes; the
// text between CRs moves as a block).
QString contentText(const QByteArray &content, const std::optional<QString> &charset) {
  QString s = gm::decodeText(content, charset.value_or(QString()).toLatin1());
  qsizetype cr = s.indexOf(QLatin1Char('\r'));
  if (cr < 0) return s;
  const qsizetype size = s.size();
  QChar *d = s.data();
  qsizetype to = cr;
  while (cr < size) {
    const qsizetype start = cr + 1 < size && d[cr + 1] == QLatin1Char('\n') ? cr + 1 : cr;
    qsizetype next = QStringView(d, size).indexOf(QLatin1Char('\r'), cr + 1);
    if (next < 0) next = size;
    std::memmove(d + to, d + start, size_t(next - start) * sizeof(QChar));
    to += next - start;
    cr = next;
  }
  s.truncate(to);
  return s;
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
  QByteArray content;
  if (GMimeDataWrapper *w = g_mime_part_get_content(GMIME_PART(obj))) {
    Ref<GMimeStream> mem(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(w, mem.get());
    content = bytesOf(mem.get());
  }
  std::optional<QString> charset;
  if (ct) charset = findParam(paramsOf(g_mime_content_type_get_parameters(ct)), u"charset");
  return contentText(content, charset);
}

}  // namespace gm

}  // namespace platform::mail
