// GMime first: its GLib headers clash with Qt's keywords otherwise.
#include <gmime/gmime.h>

#include <QSet>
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

// Short texts repeat on every row ("text", "plain", "7bit", "utf-8", "\Seen", "1.2", the
// user's own address): rows share one copy of each. The table is bounded, so hostile variety
// only stops the sharing.
QString shared(QString s) {
  constexpr qsizetype kLongest = 40;
  constexpr qsizetype kEntries = 4096;
  if (s.size() > kLongest) return s;
  thread_local QSet<QString> known;
  const auto it = known.constFind(s);
  if (it != known.constEnd()) return *it;
  if (known.size() < kEntries) known.insert(s);
  return s;
}

QString lower(const ImapValue &v) { return shared(QString::fromUtf8(nstring(v)).toLower()); }

// name/value pairs, decoded by the MIME layer as a full parse's parameters are.
QList<QPair<QString, QString>> decodeParams(const ImapValue &v) {
  QList<QPair<QByteArray, QByteArray>> raw;
  if (!v.isList()) return {};
  for (qsizetype i = 0; i + 1 < v.items.size(); i += 2) raw.append({nstring(v.items[i]), nstring(v.items[i + 1])});
  QList<QPair<QString, QString>> out = decodeMimeParameters(raw);
  for (auto &[name, value] : out) {
    name = shared(std::move(name));
    value = shared(std::move(value));
  }
  return out;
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
    m.address = shared(decodeRawText(host.isEmpty() ? mailbox : mailbox + '@' + host));
    out->append(m);
  }
  return true;
}

bool decodePart(const ImapValue &v, const QString &fetchId, int depth, BodyPart *out, QString *error);

QString childId(const QString &prefix, int k) {
  return shared(prefix.isEmpty() ? QString::number(k) : prefix + QLatin1Char('.') + QString::number(k));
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

namespace {

// A small cursor for the fixed date forms.
struct DateScan {
  QByteArrayView s;
  qsizetype i = 0;
  void spaces() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  bool number(int minDigits, int maxDigits, int *out) {
    int n = 0, k = 0;
    while (i < s.size() && k < maxDigits && s[i] >= '0' && s[i] <= '9') n = n * 10 + (s[i++] - '0'), ++k;
    *out = n;
    return k >= minDigits && !(i < s.size() && s[i] >= '0' && s[i] <= '9');
  }
  bool take(char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  }
  int month() {
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (s.size() - i < 3) return 0;
    for (int m = 0; m < 12; ++m)
      if (s.sliced(i, 3).compare(QByteArrayView(months[m], 3), Qt::CaseInsensitive) == 0) {
        i += 3;
        return m + 1;
      }
    return 0;
  }
  bool zone(int *seconds) {
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
    const int sign = s[i++] == '-' ? -1 : 1;
    int hhmm = 0;
    if (!number(4, 4, &hhmm) || hhmm % 100 > 59 || hhmm / 100 > 23) return false;
    *seconds = sign * ((hhmm / 100) * 3600 + (hhmm % 100) * 60);
    return true;
  }
};

QDateTime dateOf(int year, int month, int day, int h, int m, int sec, int offset) {
  const QDate date(year, month, day);
  const QTime time(h, m, sec);
  if (!date.isValid() || !time.isValid()) return {};
  return QDateTime(date, time, QTimeZone(offset));
}

// The form nearly every mailer writes, "[Mon, ]1 Jan 2024 10:00[:00] +0000[ (comment)]";
// anything else goes to GMime's lenient reader.
std::optional<QDateTime> commonHeaderDate(QByteArrayView raw) {
  DateScan d{raw};
  d.spaces();
  if (d.s.size() - d.i >= 4 && !(d.s[d.i] >= '0' && d.s[d.i] <= '9')) {
    d.i += 3;
    if (!d.take(',')) return std::nullopt;
    d.spaces();
  }
  int day = 0, year = 0, h = 0, m = 0, sec = 0, offset = 0;
  if (!d.number(1, 2, &day)) return std::nullopt;
  d.spaces();
  const int month = d.month();
  if (!month) return std::nullopt;
  d.spaces();
  if (!d.number(4, 4, &year)) return std::nullopt;
  d.spaces();
  if (!d.number(2, 2, &h) || !d.take(':') || !d.number(2, 2, &m)) return std::nullopt;
  if (d.take(':') && !d.number(2, 2, &sec)) return std::nullopt;
  d.spaces();
  if (!d.zone(&offset)) return std::nullopt;
  d.spaces();
  if (d.i < d.s.size() && (d.s[d.i] != '(' || !d.s.endsWith(')'))) return std::nullopt;
  const QDateTime dt = dateOf(year, month, day, h, m, sec, offset);
  if (!dt.isValid()) return std::nullopt;
  return dt;
}

}  // namespace

std::optional<QDateTime> parseHeaderDate(QByteArrayView raw) {
  if (raw.trimmed().isEmpty()) return std::nullopt;
  if (const auto common = commonHeaderDate(raw)) return common;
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
    QByteArray key = it[i].bytes;  // servers send the names in upper case: no copy then
    if (std::any_of(key.cbegin(), key.cend(), [](char c) { return c >= 'a' && c <= 'z'; })) key = key.toUpper();
    const ImapValue &val = it[i + 1];
    if (key == "UID") {
      const auto uid = parseNzNumber(val.bytes);
      if (!val.isAtom() || !uid) return fail(error, QStringLiteral("bad UID"));
      out->meta.uid = *uid;
    } else if (key == "FLAGS") {
      if (!val.isList()) return fail(error, QStringLiteral("bad FLAGS"));
      out->hasFlags = true;
      for (const ImapValue &f : val.items)
        if (f.isAtom()) out->meta.flags.append(shared(QString::fromUtf8(f.bytes)));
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
  DateScan d{t.trimmed()};
  int day = 0, year = 0, h = 0, m = 0, sec = 0, offset = 0;
  if (!d.number(1, 2, &day) || !d.take('-')) return {};
  const int month = d.month();
  if (!month || !d.take('-') || !d.number(4, 4, &year) || !d.take(' ')) return {};
  if (!d.number(2, 2, &h) || !d.take(':') || !d.number(2, 2, &m) || !d.take(':') || !d.number(2, 2, &sec) ||
      !d.take(' ') || !d.zone(&offset) || d.i != d.s.size())
    return {};
  return dateOf(year, month, day, h, m, sec, offset);
}

}  // namespace platform::mail
