/*
 * Turns the builder's collected fields into one GMime message. These are the addresses, subject,
 * date, reply headers, the plain and HTML bodies, and any inline images, files and forwarded
 * parts. The two bodies always form a multipart/alternative. That part goes directly into the
 * message, or first into a multipart/mixed followed by each attachment when mixed_ is set or any
 * attachment exists. A bad address or content id throws MimeError part-way through, and the
 * unfinished message is released by its Ref. The result is written to memory with CRLF line ends
 * and parsed again, so the returned message holds exactly the bytes that were produced.
 */
#include "platform/mail/mime/gmime_support.h"

#include "platform/mail/mime/mime_builder.h"

#include <QHash>
#include <QRandomGenerator>

namespace platform::mail {

namespace {

// Trims the address, throws MimeError when it is empty or canWriteAddress refuses it, and returns
// it as UTF-8.
QByteArray checkedAddress(const QString &address) {
  const QString a = address.trimmed();
  if (a.isEmpty()) throw MimeError("empty address");
  if (!MimeBuilder::canWriteAddress(a)) throw MimeError("invalid address");
  return a.toUtf8();
}

void addMailboxes(GMimeMessage *msg, GMimeAddressType type, const QList<MailAddress> &list) {
  InternetAddressList *target = g_mime_message_get_addresses(msg, type);
  for (const MailAddress &m : list) {
    const QByteArray addr = checkedAddress(m.address);
    // The display name is forced onto one line and trimmed. An empty name becomes a null pointer,
    // so the mailbox carries the address alone.
    const QByteArray name = gm::oneLine(m.name).trimmed().toUtf8();
    InternetAddress *ia =
        internet_address_mailbox_new(name.isEmpty() ? nullptr : name.constData(), addr.constData());
    // With a UTF-8 charset, a non-ASCII display name can be encoded in the header.
    internet_address_set_charset(ia, "utf-8");
    internet_address_list_add(target, ia);
    // Drops the local reference once the list holds the address.
    g_object_unref(ia);
  }
}

// A msg-id style token (content ids): printable ASCII without blanks, quotes or brackets.
bool plainToken(const QString &s) {
  if (s.isEmpty()) return false;
  for (QChar c : s)
    if (c.unicode() < 0x21 || c.unicode() > 0x7e || c == u'<' || c == u'>' || c == u'"' || c == u'\\')
      return false;
  return true;
}

// Both CRLF and a lone CR become LF: "a\r\nb\rc" becomes "a\nb\nc". The write options put CRLF
// back on output.
QString normalizedNewlines(QString s) {
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  s.replace(u'\r', u'\n');
  return s;
}

// Quoted-printable for 8-bit text and for lines too long to travel as they are (RFC 5322 2.1.1).
GMimeContentEncoding textEncoding(const QByteArray &bytes) {
  // line counts the bytes since the last LF. A 79-byte line, any byte of 0x80 or above, DEL, or a
  // control character other than tab selects quoted-printable. Empty text stays 7bit.
  int line = 0;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      line = 0;
      continue;
    }
    if (c >= 0x80 || (c < 0x20 && c != '\t') || c == 0x7f) return GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
    if (++line > 78) return GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
  }
  return GMIME_CONTENT_ENCODING_7BIT;
}

void setContent(GMimePart *part, const QByteArray &bytes) {
  gm::Ref<GMimeStream> stream = gm::streamOf(bytes);
  // The stream holds the bytes unencoded; each caller picks the transfer encoding separately.
  gm::Ref<GMimeDataWrapper> w(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, w.get());
}

gm::Ref<GMimeObject> textPart(const char *subtype, const QString &text) {
  GMimeTextPart *part = g_mime_text_part_new_with_subtype(subtype);
  // The text goes out as UTF-8, and the charset parameter below says so.
  const QByteArray bytes = normalizedNewlines(text).toUtf8();
  setContent(GMIME_PART(part), bytes);
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", "utf-8");
  g_mime_part_set_content_encoding(GMIME_PART(part), textEncoding(bytes));
  return gm::Ref<GMimeObject>(GMIME_OBJECT(part));
}

bool isToken(const QString &t) {
  if (t.isEmpty()) return false;
  // Only ASCII letters and digits and the listed signs pass, so "x-foo" and "vnd.a+b" are tokens
  // while "a b" and "a/b" are not.
  for (QChar c : t)
    if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && !QStringView(u"!#$&-^_.+").contains(c)) return false;
  return true;
}

// "type/subtype" when it looks like one, else application/octet-stream.
QPair<QByteArray, QByteArray> splitMediaType(const QString &mediaType) {
  const QString mt = mediaType.trimmed().toLower();
  const qsizetype slash = mt.indexOf(u'/');
  // " Text/HTML " gives ("text", "html"). "image/" has an empty subtype and "a/b/c" a subtype
  // containing '/', so both fall back.
  if (slash > 0 && isToken(mt.left(slash)) && isToken(mt.mid(slash + 1)))
    return {mt.left(slash).toLatin1(), mt.mid(slash + 1).toLatin1()};
  return {"application", "octet-stream"};
}

gm::Ref<GMimeObject> base64Part(const QString &mediaType, const QByteArray &data) {
  const auto [type, subtype] = splitMediaType(mediaType);
  GMimePart *part = g_mime_part_new_with_type(type.constData(), subtype.constData());
  setContent(part, data);
  // Whatever the data, these parts always travel base64.
  g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
  return gm::Ref<GMimeObject>(GMIME_OBJECT(part));
}

// A forwarded attachment. message/* may only travel as 7bit, 8bit or binary (RFC 2046 5.2.1):
// such a part goes as it is when its lines allow it, else as an opaque file.
gm::Ref<GMimeObject> forwardedPart(const QString &mediaType, const QByteArray &content) {
  const auto [type, subtype] = splitMediaType(mediaType);
  if (type != "message") return base64Part(mediaType, content);
  bool eightBit = false, fits = true;
  int line = 0;
  for (char ch : content) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n' || c == '\r') {
      line = 0;
      continue;
    }
    // Every CR or LF resets the count. A NUL or a line longer than 998 bytes cannot travel as 7bit
    // or 8bit, so the part becomes an opaque file.
    if (c == 0 || ++line > 998) {
      fits = false;
      break;
    }
    if (c >= 0x80) eightBit = true;
  }
  if (!fits) return base64Part(QStringLiteral("application/octet-stream"), content);
  GMimePart *part = g_mime_part_new_with_type(type.constData(), subtype.constData());
  setContent(part, content);
  // A single byte of 0x80 or above is enough to require 8bit.
  g_mime_part_set_content_encoding(part, eightBit ? GMIME_CONTENT_ENCODING_8BIT : GMIME_CONTENT_ENCODING_7BIT);
  return gm::Ref<GMimeObject>(GMIME_OBJECT(part));
}

void setUtf8Param(GMimeParamList *list, const char *name, GMimeParamEncodingMethod method) {
  // Only a parameter that already exists is changed; a missing list or name does nothing.
  if (GMimeParam *p = list ? g_mime_param_list_get_parameter(list, name) : nullptr) {
    g_mime_param_set_charset(p, "utf-8");
    g_mime_param_set_encoding_method(p, method);
  }
}

void setAttachmentDisposition(GMimeObject *obj, const std::optional<QString> &fileName, qint64 size,
                              const std::optional<QDateTime> &modified) {
  gm::Ref<GMimeContentDisposition> cd(g_mime_content_disposition_new());
  g_mime_content_disposition_set_disposition(cd.get(), "attachment");
  if (fileName) {
    const QByteArray name = fileName->toUtf8();
    g_mime_content_disposition_set_parameter(cd.get(), "filename", name.constData());
    // The filename parameter is written in RFC 2231 form.
    setUtf8Param(g_mime_content_disposition_get_parameters(cd.get()), "filename", GMIME_PARAM_ENCODING_METHOD_RFC2231);
    g_mime_object_set_content_type_parameter(obj, "name", name.constData());
    // The name= of Content-Type in RFC 2047 form too: older readers know only that one.
    setUtf8Param(g_mime_content_type_get_parameters(g_mime_object_get_content_type(obj)), "name",
                 GMIME_PARAM_ENCODING_METHOD_RFC2047);
  }
  // size is the byte count of the data as given, before base64.
  g_mime_content_disposition_set_parameter(cd.get(), "size", QByteArray::number(size).constData());
  if (modified && modified->isValid()) {
    // The time goes through UTC and is shown at its own offset: an offsetFromUtc of 3600 gives a
    // date ending in "+0100". takeStr frees the formatted string.
    GDateTime *utc = g_date_time_new_from_unix_utc(modified->toSecsSinceEpoch());
    if (utc) {
      GTimeZone *tz = g_time_zone_new_offset(modified->offsetFromUtc());
      GDateTime *local = g_date_time_to_timezone(utc, tz);
      const QString date = gm::takeStr(g_mime_utils_header_format_date(local));
      g_mime_content_disposition_set_parameter(cd.get(), "modification-date", date.toUtf8().constData());
      g_date_time_unref(local);
      g_time_zone_unref(tz);
      g_date_time_unref(utc);
    }
  }
  g_mime_object_set_content_disposition(obj, cd.get());
}

QString baseName(const QString &path) {
  // When there is no separator, cut is -1 and the whole name is kept. Both separators count, so
  // "C:\dir/a.pdf" gives "a.pdf".
  const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
  return path.mid(cut + 1);
}

// GMime drops the blanks that end a header's text ("Re: " for a reply to a message without a
// subject); they are put back at the end of the header as it will be written.
void keepTrailingBlanks(GMimeHeader *header, const QString &text) {
  qsizetype n = text.size();
  while (n > 0 && (text[n - 1] == u' ' || text[n - 1] == u'\t')) --n;
  if (!header || n == text.size()) return;
  // For "Re: " the tail is a single space, which is appended to the raw value unless it already
  // ends with it.
  const QByteArray tail = text.mid(n).toLatin1();
  QByteArray raw = g_mime_header_get_raw_value(header);
  while (raw.endsWith('\n') || raw.endsWith('\r')) raw.chop(1);
  if (raw.endsWith(tail)) return;
  g_mime_header_set_raw_value(header, (raw + tail + '\n').constData());
}

QByteArray messageIdDomain(const std::optional<MailAddress> &from) {
  if (from) {
    const qsizetype at = from->address.lastIndexOf(u'@');
    if (at >= 0) {
      const QString domain = from->address.mid(at + 1).trimmed().toLower();
      bool ok = !domain.isEmpty();
      for (QChar c : domain)
        if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'.' || c == u'-')) ok = false;
      if (ok) return domain.toLatin1();
    }
  }
  return "localhost";
}

}  // namespace

void MimeBuilder::addInlineImage(QString contentId, QByteArray data, QString mediaType) {
  inline_.append({std::move(contentId), std::move(data), std::move(mediaType)});
}

void MimeBuilder::addFile(QString fileName, QByteArray data, QDateTime modified) {
  files_.append({std::move(fileName), std::move(data), std::move(modified)});
}

void MimeBuilder::addForwarded(std::optional<QString> fileName, QString mediaType, QByteArray content,
                               QList<QPair<QString, QString>> parameters) {
  // The parameters are copied later into the part's Content-Type.
  forwarded_.append({std::move(fileName), std::move(mediaType), std::move(content), std::move(parameters)});
}

// An addr-spec travels as it is: anything that could end or split a header is refused.
bool MimeBuilder::canWriteAddress(const QString &address) {
  const QString a = address.trimmed();
  if (a.isEmpty()) return false;
  for (QChar c : a)
    if (c.unicode() < 0x21 || c.unicode() == 0x7f || c == u'<' || c == u'>' || c == u',' || c == u';' || c.isSpace())
      return false;
  return true;
}

QString MimeBuilder::mediaTypeForFileName(const QString &fileName) {
  static const QHash<QString, QString> table = {
      {QStringLiteral("txt"), QStringLiteral("text/plain")},
      {QStringLiteral("html"), QStringLiteral("text/html")},
      {QStringLiteral("vcf"), QStringLiteral("text/vcard")},
      {QStringLiteral("jpg"), QStringLiteral("image/jpeg")},
      {QStringLiteral("jpeg"), QStringLiteral("image/jpeg")},
      {QStringLiteral("png"), QStringLiteral("image/png")},
      {QStringLiteral("webp"), QStringLiteral("image/webp")},
      {QStringLiteral("pdf"), QStringLiteral("application/pdf")},
      {QStringLiteral("doc"), QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document")},
      {QStringLiteral("docx"), QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document")},
      {QStringLiteral("ppt"), QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation")},
      {QStringLiteral("pptx"), QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation")},
      {QStringLiteral("xls"), QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")},
      {QStringLiteral("xlsx"), QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")},
      {QStringLiteral("mp3"), QStringLiteral("audio/mp3")},
      {QStringLiteral("mp4"), QStringLiteral("video/mp4")},
      {QStringLiteral("zip"), QStringLiteral("application/zip")},
  };
  // The lookup uses the lower-cased text after the last dot, so "Report.PDF" gives
  // application/pdf. A name without a dot, ending in a dot, or with an unknown extension gives
  // application/octet-stream.
  const qsizetype dot = fileName.lastIndexOf(u'.');
  if (dot < 0 || dot == fileName.size() - 1) return QStringLiteral("application/octet-stream");
  return table.value(fileName.mid(dot + 1).toLower(), QStringLiteral("application/octet-stream"));
}

MimeMessagePtr MimeBuilder::build() const {
  gm::ensureInit();
  gm::Ref<GMimeMessage> ref(g_mime_message_new(FALSE));
  GMimeMessage *msg = ref.get();
  GMimeObject *obj = GMIME_OBJECT(msg);

  if (from_) addMailboxes(msg, GMIME_ADDRESS_TYPE_FROM, {*from_});
  addMailboxes(msg, GMIME_ADDRESS_TYPE_TO, to_);
  addMailboxes(msg, GMIME_ADDRESS_TYPE_CC, cc_);
  addMailboxes(msg, GMIME_ADDRESS_TYPE_BCC, bcc_);
  const QString subject = gm::oneLine(subject_);
  g_mime_message_set_subject(msg, subject.toUtf8().constData(), "utf-8");
  // This runs after the subject is set, because setting it drops trailing blanks.
  keepTrailingBlanks(g_mime_header_list_get_header(g_mime_object_get_header_list(obj), "Subject"), subject);

  // Without a set date, the current local time is used; as with attachments, the Date header keeps
  // the offset of the value.
  const QDateTime when = date_.value_or(QDateTime::currentDateTime());
  if (GDateTime *utc = g_date_time_new_from_unix_utc(when.toSecsSinceEpoch())) {
    GTimeZone *tz = g_time_zone_new_offset(when.offsetFromUtc());
    GDateTime *local = g_date_time_to_timezone(utc, tz);
    g_mime_message_set_date(msg, local);
    g_date_time_unref(local);
    g_time_zone_unref(tz);
    g_date_time_unref(utc);
  }

  // 128 random bits: unique without revealing anything about the sender's machine.
  QByteArray random(16, Qt::Uninitialized);
  // Four 32-bit words fill the 16 bytes; in hex that is 32 characters before "@domain".
  QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(random.data()),
                                       reinterpret_cast<quint32 *>(random.data() + random.size()));
  const QByteArray id = random.toHex() + '@' + messageIdDomain(from_);
  g_mime_message_set_message_id(msg, id.constData());
  if (!inReplyTo_.trimmed().isEmpty())
    g_mime_object_append_header(obj, "In-Reply-To", gm::oneLine(inReplyTo_).trimmed().toUtf8().constData(), nullptr);
  if (!references_.trimmed().isEmpty())
    g_mime_object_append_header(obj, "References", gm::oneLine(references_).simplified().toUtf8().constData(), nullptr);
  g_mime_object_append_header(obj, "MIME-Version", "1.0", nullptr);

  gm::Ref<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
  g_mime_multipart_add(alternative.get(), textPart("plain", plain_).get());
  // Plain comes first and HTML last, even when either text is empty; the last alternative is the
  // preferred one.
  g_mime_multipart_add(alternative.get(), textPart("html", html_).get());

  const bool mixed = mixed_ || !inline_.isEmpty() || !files_.isEmpty() || !forwarded_.isEmpty();
  if (!mixed) {
    g_mime_message_set_mime_part(msg, GMIME_OBJECT(alternative.get()));
  } else {
    gm::Ref<GMimeMultipart> top(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_multipart_add(top.get(), GMIME_OBJECT(alternative.get()));
    for (const Inline &img : inline_) {
      // A single bad content id aborts the whole build.
      if (!plainToken(img.contentId)) throw MimeError("invalid content id");
      gm::Ref<GMimeObject> part = base64Part(img.mediaType, img.data);
      // The name parameter is the part of the content id before '@': "logo.png@x" gives
      // "logo.png".
      const QByteArray name = img.contentId.section(u'@', 0, 0).toUtf8();
      g_mime_object_set_content_type_parameter(part.get(), "name", name.constData());
      g_mime_object_set_disposition(part.get(), "inline");
      const QByteArray cid = '<' + img.contentId.toUtf8() + '>';
      g_mime_object_set_header(part.get(), "Content-Id", cid.constData(), nullptr);
      g_mime_multipart_add(top.get(), part.get());
    }
    for (const File &f : files_) {
      // Only the base name is sent and its type is guessed from it. An empty name leaves out the
      // filename and name parameters.
      const QString name = gm::oneLine(baseName(f.fileName));
      gm::Ref<GMimeObject> part = base64Part(mediaTypeForFileName(name), f.data);
      setAttachmentDisposition(part.get(), name.isEmpty() ? std::nullopt : std::optional<QString>(name),
                               f.data.size(), f.modified);
      g_mime_multipart_add(top.get(), part.get());
    }
    for (const Forwarded &f : forwarded_) {
      std::optional<QString> name;
      // A blank name counts as none.
      if (f.fileName && !f.fileName->trimmed().isEmpty()) name = gm::oneLine(*f.fileName);
      gm::Ref<GMimeObject> part = forwardedPart(f.mediaType, f.content);
      // A text keeps its charset (and format): without it the reader guesses, and guesses wrong.
      for (const auto &[param, value] : f.parameters) {
        const QString n = param.toLower();
        // Names that are not tokens are skipped, and so are name and boundary. name is written
        // from the file name by setAttachmentDisposition.
        if (!isToken(n) || n == u"name" || n == u"boundary") continue;
        const QByteArray v = gm::oneLine(value).toUtf8();
        g_mime_object_set_content_type_parameter(part.get(), n.toLatin1().constData(), v.constData());
      }
      // The size is the byte count of the content; no modification date is written.
      setAttachmentDisposition(part.get(), name, f.content.size(), std::nullopt);
      g_mime_multipart_add(top.get(), part.get());
    }
    g_mime_message_set_mime_part(msg, GMIME_OBJECT(top.get()));
  }

  gm::Ref<GMimeStream> mem(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(obj, gm::writeOptions(), mem.get());
  // The written bytes are parsed again to form the returned message.
  return MimeMessage::parse(gm::bytesOf(mem.get()));
}

}  // namespace platform::mail
