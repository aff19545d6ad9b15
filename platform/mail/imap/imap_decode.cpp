// GMime first: its GLib headers clash with Qt's keywords otherwise.
#include <gmime/gmime.h>

#include <QTimeZone>
#include <mutex>

#include "platform/mail/mime/mime_text.h"
#include "platform/mail/imap/imap_decode.h"

namespace platform::mail {

namespace {

void ensureGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

bool fail(QString *error, const QString &why) {
  if (error && error->isEmpty()) *error = why;
  return false;
}

QByteArray nstring(const ImapValue &v) { return v.isText() ? v.bytes : QByteArray(); }

QString lower(const ImapValue &v) { return QString::fromUtf8(nstring(v)).toLower(); }

// name/value pairs, decoded by the MIME layer as a full parse's parameters are.
QList<QPair<QString, QString>> decodeParams(const ImapValue &v) {
  QList<QPair<QByteArray, QByteArray>> raw;
  if (!v.isList()) return {};
  for (qsizetype i = 0; i + 1 < v.items.size(); i += 2) raw.append({nstring(v.items[i]), nstring(v.items[i + 1])});
  return decodeMimeParameters(raw);
}

bool decodeAddresses(const ImapValue &v, QList<MailAddress> *out, QString *error) {
  if (v.isNil()) return true;
  if (!v.isList()) return fail(error, QStringLiteral("address list expected"));
  for (const ImapValue &a : v.items) {
    if (!a.isList() || a.items.size() != 4) return fail(error, QStringLiteral("malformed address"));
    const bool hostNil = a.items[3].isNil();
    if (hostNil) continue;  // group start (mailbox = group name) or group end: not an address
    const QByteArray mailbox = nstring(a.items[2]);
    const QByteArray host = nstring(a.items[3]);
    MailAddress m;
    m.name = decodeEncodedWords(nstring(a.items[0]));
    m.address = decodeRawText(host.isEmpty() ? mailbox : mailbox + '@' + host);
    out->append(m);
  }
  return true;
}

bool decodePart(const ImapValue &v, const QString &fetchId, int depth, BodyPart *out, QString *error);

QString childId(const QString &prefix, int k) {
  return prefix.isEmpty() ? QString::number(k) : prefix + QLatin1Char('.') + QString::number(k);
}

void decodeDisposition(const ImapValue &v, BodyPart *out) {
  if (v.isList() && !v.items.isEmpty()) {
    out->disposition = lower(v.items[0]);
    if (v.items.size() > 1) out->dispositionParams = decodeParams(v.items[1]);
  } else if (v.isText()) {
    out->disposition = lower(v);
  }
}

bool decodePart(const ImapValue &v, const QString &fetchId, int depth, BodyPart *out, QString *error) {
  if (depth > 40) return fail(error, QStringLiteral("body structure too deep"));
  if (!v.isList() || v.items.isEmpty()) return fail(error, QStringLiteral("body structure expected"));
  out->fetchId = fetchId;
  const QList<ImapValue> &it = v.items;
  if (it[0].isList()) {
    out->type = QStringLiteral("multipart");
    qsizetype i = 0;
    int k = 0;
    while (i < it.size() && it[i].isList()) {
      BodyPart child;
      if (!decodePart(it[i], childId(fetchId, ++k), depth + 1, &child, error)) return false;
      out->children.append(std::move(child));
      ++i;
    }
    if (i < it.size()) out->subtype = lower(it[i++]);
    if (i < it.size()) out->params = decodeParams(it[i++]);
    if (i < it.size()) decodeDisposition(it[i++], out);
    return true;
  }
  if (it.size() < 7) return fail(error, QStringLiteral("body part too short"));
  out->type = lower(it[0]);
  out->subtype = lower(it[1]);
  out->params = decodeParams(it[2]);
  out->id = decodeRawText(nstring(it[3]));
  out->description = decodeEncodedWords(nstring(it[4]));
  out->encoding = lower(it[5]);
  out->size = parseNumber64(nstring(it[6])).value_or(0);
  qsizetype i = 7;
  if (out->type == QLatin1String("message") && out->subtype == QLatin1String("rfc822") && it.size() >= 10 &&
      it[8].isList()) {
    // The attached message's own structure; its parts number below this one.
    BodyPart inner;
    const bool innerMulti = !it[8].items.isEmpty() && it[8].items[0].isList();
    if (!decodePart(it[8], innerMulti ? fetchId : fetchId + QStringLiteral(".1"), depth + 1, &inner, error))
      return false;
    out->children.append(std::move(inner));
    out->lines = int(parseNumber(nstring(it[9])).value_or(0));
    i = 10;
  } else if (out->type == QLatin1String("text") && it.size() > 7) {
    out->lines = int(parseNumber(nstring(it[7])).value_or(0));
    i = 8;
  }
  ++i;  // MD5
  if (i < it.size()) decodeDisposition(it[i], out);
  return true;
}

}  // namespace

std::optional<QDateTime> parseHeaderDate(QByteArrayView raw) {
  if (raw.trimmed().isEmpty()) return std::nullopt;
  ensureGMime();
  const QByteArray z = raw.toByteArray();
  GDateTime *dt = g_mime_utils_header_decode_date(z.constData());
  if (!dt) return std::nullopt;
  const qint64 secs = g_date_time_to_unix(dt);
  const int offset = int(g_date_time_get_utc_offset(dt) / G_TIME_SPAN_SECOND);
  g_date_time_unref(dt);
  return QDateTime::fromSecsSinceEpoch(secs, QTimeZone(offset));
}

bool decodeEnvelope(const ImapValue &v, Envelope *out, QString *error) {
  if (!v.isList() || v.items.size() < 10) return fail(error, QStringLiteral("malformed envelope"));
  const QList<ImapValue> &it = v.items;
  for (int k : {0, 1, 8, 9})
    if (!it[k].isNil() && !it[k].isText()) return fail(error, QStringLiteral("malformed envelope"));
  *out = Envelope();
  out->date = parseHeaderDate(nstring(it[0]));
  out->subject = decodeEncodedWords(nstring(it[1]));
  if (!decodeAddresses(it[2], &out->from, error) || !decodeAddresses(it[3], &out->sender, error) ||
      !decodeAddresses(it[4], &out->replyTo, error) || !decodeAddresses(it[5], &out->to, error) ||
      !decodeAddresses(it[6], &out->cc, error) || !decodeAddresses(it[7], &out->bcc, error))
    return false;
  out->inReplyTo = decodeRawText(nstring(it[8]));
  out->messageId = decodeRawText(nstring(it[9]));
  return true;
}

bool decodeBodyStructure(const ImapValue &v, BodyPart *out, QString *error) {
  *out = BodyPart();
  const bool multi = v.isList() && !v.items.isEmpty() && v.items[0].isList();
  return decodePart(v, multi ? QString() : QStringLiteral("1"), 0, out, error);
}

bool decodeFetch(const ImapResponse &r, FetchData *out, QString *error) {
  *out = FetchData();
  if (r.name != "FETCH" || !r.number || r.values.size() != 1 || !r.values[0].isList())
    return fail(error, QStringLiteral("not a FETCH response"));
  if (*r.number == 0) return fail(error, QStringLiteral("bad message number"));
  out->meta.sequence = int(qMin<quint32>(*r.number, quint32(std::numeric_limits<int>::max())));
  const QList<ImapValue> &it = r.values[0].items;
  if (it.size() % 2 != 0) return fail(error, QStringLiteral("odd FETCH item list"));
  for (qsizetype i = 0; i < it.size(); i += 2) {
    if (!it[i].isAtom()) return fail(error, QStringLiteral("bad FETCH item name"));
    const QByteArray key = it[i].bytes.toUpper();
    const ImapValue &val = it[i + 1];
    if (key == "UID") {
      const auto uid = parseNzNumber(val.bytes);
      if (!val.isAtom() || !uid) return fail(error, QStringLiteral("bad UID"));
      out->meta.uid = *uid;
    } else if (key == "FLAGS") {
      if (!val.isList()) return fail(error, QStringLiteral("bad FLAGS"));
      out->hasFlags = true;
      for (const ImapValue &f : val.items)
        if (f.isAtom()) out->meta.flags.append(QString::fromUtf8(f.bytes));
    } else if (key == "RFC822.SIZE") {
      const auto n = parseNumber64(val.bytes);
      if (!val.isAtom() || !n) return fail(error, QStringLiteral("bad RFC822.SIZE"));
      out->meta.size = *n;
    } else if (key == "INTERNALDATE") {
      if (val.isText()) out->meta.internalDate = parseInternalDate(val.bytes);
    } else if (key == "ENVELOPE") {
      Envelope env;
      if (!decodeEnvelope(val, &env, error)) return false;
      out->envelope = std::move(env);
    } else if (key == "BODYSTRUCTURE" || key == "BODY") {
      BodyPart body;
      if (!decodeBodyStructure(val, &body, error)) return false;
      out->body = std::move(body);
    } else if (key.startsWith("BODY[") || key.startsWith("BINARY[") || key.startsWith("RFC822")) {
      QByteArray section;
      if (key.startsWith("RFC822")) {
        section = key == "RFC822" ? QByteArray() : key.mid(7);  // RFC822.HEADER -> HEADER
      } else {
        const qsizetype open = key.indexOf('['), close = key.indexOf(']');
        section = key.mid(open + 1, close - open - 1);
      }
      if (!val.isNil() && !val.isText()) return fail(error, QStringLiteral("bad body section"));
      out->sections.insert(section, val.bytes);
    }
    // Other items (MODSEQ, X-GM-*, ...) are not ours to read.
  }
  return true;
}

QDateTime parseInternalDate(QByteArrayView t) {
  // dd-Mon-yyyy hh:mm:ss +zzzz, the day may be space-padded
  QByteArray s = t.toByteArray().trimmed();
  static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const QList<QByteArray> parts = s.split(' ');
  if (parts.size() != 3) return {};
  const QList<QByteArray> dmy = parts[0].split('-');
  if (dmy.size() != 3) return {};
  const auto day = parseNumber(dmy[0]);
  const auto year = parseNumber(dmy[2]);
  int month = 0;
  for (int i = 0; i < 12; ++i)
    if (dmy[1].compare(months[i], Qt::CaseInsensitive) == 0) month = i + 1;
  const QList<QByteArray> hms = parts[1].split(':');
  if (!day || !year || month == 0 || hms.size() != 3 || *year > 9999) return {};
  const auto h = parseNumber(hms[0]), m = parseNumber(hms[1]), sec = parseNumber(hms[2]);
  const QByteArray &z = parts[2];
  if (!h || !m || !sec || z.size() != 5 || (z[0] != '+' && z[0] != '-')) return {};
  const auto zh = parseNumber(z.mid(1, 2)), zm = parseNumber(z.mid(3, 2));
  if (!zh || !zm || *zh > 23 || *zm > 59) return {};
  const QDate date(static_cast<int>(*year), month, static_cast<int>(*day));
  const QTime time(static_cast<int>(*h), static_cast<int>(*m), static_cast<int>(*sec));
  if (!date.isValid() || !time.isValid()) return {};
  const int offset = (z[0] == '-' ? -1 : 1) * int(*zh * 3600 + *zm * 60);
  return QDateTime(date, time, QTimeZone(offset));
}

}  // namespace platform::mail
