// GMime first: its GLib headers clash with Qt's keywords otherwise.
#include <gmime/gmime.h>

#include <QSet>
#include <QTimeZone>
#include <QVarLengthArray>
#include <mutex>

#include "platform/mail/mime/mime_text.h"
#include "platform/mail/imap/imap_decode.h"

namespace platform::mail {

namespace {

// Runs g_mime_init exactly once per process, even with several threads racing here. Only the GMime
// fallback in parseHeaderDate calls it, so dates in the common form never start GMime.
void ensureGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Keeps the first reason given: an outer caller failing after an inner one does not overwrite the
// inner, more precise message. A null error is allowed. It always returns false, so callers can
// write return fail(...).
bool fail(QString *error, const QString &why) {
  if (error && error->isEmpty()) *error = why;
  return false;
}

// A value read the same way from a parsed tree or from a FETCH response's flat nodes.
struct TreeRef {
  // Wraps a node of an already built ImapValue tree. It has no sent text, so every cache keyed by
  // a list's source text is bypassed for trees and the value is decoded afresh.
  const ImapValue *v;
  ImapValue::Type type() const { return v->type; }
  QByteArrayView bytes() const { return v->bytes; }
  qsizetype count() const { return v->items.size(); }
  std::optional<QByteArrayView> source() const { return std::nullopt; }
  template <class F> void each(F f) const {
    for (const ImapValue &i : v->items) f(TreeRef{&i});
  }
};

// Points at node i of a response's flat node array. A list's members follow it directly in the
// array, and each node's next gives the index just past its own subtree.
struct FlatRef {
  const ImapResponse *r;
  size_t i;
  const ImapNode &node() const { return r->nodes[i]; }
  ImapValue::Type type() const { return node().type; }
  // Only atoms and strings carry bytes; Nil and List give an empty view, so nstring and the number
  // parsers see them as empty.
  QByteArrayView bytes() const {
    return type() == ImapValue::Type::Atom || type() == ImapValue::Type::String ? r->bytesOf(node())
                                                                                 : QByteArrayView();
  }
  qsizetype count() const { return type() == ImapValue::Type::List ? node().count : 0; }
  // A list's text as sent: the same text always reads the same.
  std::optional<QByteArrayView> source() const { return r->bytesOf(node()); }
  template <class F> void each(F f) const {
    if (type() != ImapValue::Type::List) return;
    // Walks siblings from i + 1 and jumps each subtree by next, stopping at the list's own next.
    // For "(A (B) C)", the nodes are 0 list (next 5), 1 A (next 2), 2 list (next 4), 3 B (next 4)
    // and 4 C (next 5), so the walk visits 1, 2 and 4.
    for (size_t k = i + 1; k < size_t(node().next); k = size_t(r->nodes[k].next)) f(FlatRef{r, k});
  }
};

// An inline capacity of 12 covers the members of an envelope (10) and of most body parts without a
// heap allocation.
template <class Ref>
using Members = QVarLengthArray<Ref, 12>;

template <class Ref>
Members<Ref> members(const Ref &v) {
  Members<Ref> out;
  v.each([&out](const Ref &m) { out.append(m); });
  return out;
}

template <class Ref>
bool isNil(const Ref &v) { return v.type() == ImapValue::Type::Nil; }
template <class Ref>
bool isList(const Ref &v) { return v.type() == ImapValue::Type::List; }
template <class Ref>
bool isAtom(const Ref &v) { return v.type() == ImapValue::Type::Atom; }
template <class Ref>
bool isText(const Ref &v) { return v.type() == ImapValue::Type::Atom || v.type() == ImapValue::Type::String; }

template <class Ref>
QByteArrayView nstring(const Ref &v) { return isText(v) ? v.bytes() : QByteArrayView(); }

// No encoded word and no line break: one pass over short texts beats three searches.
bool plainHeaderText(QByteArrayView b) {
  for (qsizetype i = 0; i < b.size(); ++i) {
    const char c = b[i];
    if (c == '\r' || c == '\n' || (c == '=' && i + 1 < b.size() && b[i + 1] == '?')) return false;
  }
  return true;
}

// Unstructured header text. Text without encoded words or line breaks is read in place, as
// decodeEncodedWords reads it.
QString headerText(QByteArrayView b) {
  if (plainHeaderText(b)) {
    const QByteArrayView t = b.trimmed();
    return t.isEmpty() ? QString() : decodeRawText(t);
  }
  return decodeEncodedWords(b.toByteArray());
}

// Short texts repeat on every row ("text", "plain", "7bit", "utf-8", "\Seen", "1.2", the
// user's own address): rows share one copy of each. The tables are bounded, so hostile variety
// only stops the sharing.
constexpr qsizetype kLongest = 40;
constexpr qsizetype kEntries = 4096;

// Each thread has its own set, so no locking is needed and the sharing is per thread. A full set
// still returns matches it already holds.
QString shared(QString s) {
  if (s.size() > kLongest) return s;
  thread_local QSet<QString> known;
  const auto it = known.constFind(s);
  if (it != known.constEnd()) return *it;
  if (known.size() < kEntries) known.insert(s);
  return s;
}

// The same, looked up by the bytes as sent, so a known text costs no conversion.
template <class T>
class ByBytes {
 public:
  // fromRawData wraps the view without copying for the lookup. Only add makes an owned key,
  // because the raw bytes may live in a response buffer that is freed later.
  const T *find(QByteArrayView raw) const {
    const auto it = known_.constFind(QByteArray::fromRawData(raw.data(), raw.size()));
    return it == known_.constEnd() ? nullptr : &*it;
  }
  void add(QByteArrayView raw, const T &v) {
    if (known_.size() < kEntries) known_.insert(raw.toByteArray(), v);
  }
  template <class Make>
  T get(QByteArrayView raw, qsizetype longest, Make make) {
    if (raw.size() > longest) return make(raw);
    if (const T *v = find(raw)) return *v;
    T v = make(raw);
    add(raw, v);
    return v;
  }

 private:
  QHash<QByteArray, T> known_;
};

template <class Ref>
QString lower(const Ref &v) {
  thread_local ByBytes<QString> known;
  return known.get(nstring(v), kLongest,
                   [](QByteArrayView b) { return shared(QString::fromUtf8(b).toLower()); });
}

using Params = QList<QPair<QString, QString>>;

// name/value pairs, decoded by the MIME layer as a full parse's parameters are.
template <class Ref>
Params decodeParamsNow(const Ref &v) {
  QList<QPair<QByteArray, QByteArray>> raw;
  const Members<Ref> it = members(v);
  for (qsizetype i = 0; i + 1 < it.size(); i += 2)
    raw.append({nstring(it[i]).toByteArray(), nstring(it[i + 1]).toByteArray()});
  Params out = decodeMimeParameters(raw);
  for (auto &[name, value] : out) {
    name = shared(std::move(name));
    value = shared(std::move(value));
  }
  return out;
}

template <class Ref>
Params decodeParams(const Ref &v) {
  if (!isList(v)) return {};
  const std::optional<QByteArrayView> text = v.source();
  if (!text) return decodeParamsNow(v);
  // ("charset" "utf-8") comes on most parts: decoded once, shared by all.
  thread_local ByBytes<Params> known;
  // The cache key is the list's text, but the value is built from v itself; the lambda ignores its
  // byte argument.
  return known.get(*text, 160, [&v](QByteArrayView) { return decodeParamsNow(v); });
}

template <class Ref>
bool decodeAddressesNow(const Ref &v, QList<MailAddress> *out, QString *error) {
  bool ok = true;
  out->reserve(v.count());  // exact unless the list holds groups
  v.each([&](const Ref &a) {
    if (!ok) return;
    const Members<Ref> f = members(a);
    if (!isList(a) || f.size() != 4) {
      ok = fail(error, QStringLiteral("malformed address"));
      return;
    }
    if (isNil(f[3])) return;  // group start (mailbox = group name) or group end: not an address
    const QByteArrayView mailbox = nstring(f[2]);
    const QByteArrayView host = nstring(f[3]);
    QVarLengthArray<char, 128> spec;
    spec.append(mailbox.data(), mailbox.size());
    // A present but empty host leaves the bare mailbox as the address, with no '@' added.
    if (!host.isEmpty()) {
      spec.append('@');
      spec.append(host.data(), host.size());
    }
    // The same people write again and again: names and addresses are shared.
    thread_local ByBytes<QString> names, addresses;
    MailAddress m;
    const QByteArrayView name = nstring(f[0]);
    // Names go through headerText, so encoded words are decoded; names are cached up to 40 bytes.
    // Addresses are cached up to 80 bytes, since they join two parts.
    if (!name.isEmpty()) m.name = names.get(name, kLongest, headerText);
    m.address = addresses.get(QByteArrayView(spec.data(), spec.size()), 2 * kLongest, decodeRawText);
    out->append(std::move(m));
  });
  return ok;
}

// An address list as sent ("((NIL NIL "me" "example.org"))" on every row) is decoded once.
template <class Ref>
bool decodeAddresses(const Ref &v, QList<MailAddress> *out, QString *error) {
  if (isNil(v)) return true;
  if (!isList(v)) return fail(error, QStringLiteral("address list expected"));
  const std::optional<QByteArrayView> text = v.source();
  if (!text || text->size() > 4 * kLongest) return decodeAddressesNow(v, out, error);
  thread_local ByBytes<QList<MailAddress>> known;
  if (const QList<MailAddress> *list = known.find(*text)) {
    *out = *list;
    return true;
  }
  if (!decodeAddressesNow(v, out, error)) return false;
  known.add(*text, *out);
  return true;
}

// "1", "2", "1.2": the same few on every row, looked up without making the text first.
QString childId(const QString &prefix, int k) {
  QVarLengthArray<char, 64> key;
  for (QChar c : prefix) key.append(char(c.unicode()));  // digits and dots only
  if (!prefix.isEmpty()) key.append('.');
  char digits[12];
  int n = 0;
  // Digits come out least significant first and are appended in reverse. The n == 0 test makes k =
  // 0 yield "0", and 12 bytes hold the 10 digits of any unsigned value.
  for (unsigned v = unsigned(k); n == 0 || v > 0; v /= 10) digits[n++] = char('0' + v % 10);
  while (n > 0) key.append(digits[--n]);
  thread_local ByBytes<QString> known;
  return known.get(QByteArrayView(key.data(), key.size()), kLongest,
                   [](QByteArrayView b) { return QString::fromLatin1(b); });
}

template <class Ref>
void decodeDisposition(const Ref &v, BodyPart *out) {
  if (isList(v) && v.count() > 0) {
    const Members<Ref> it = members(v);
    out->disposition = lower(it[0]);
    if (it.size() > 1) out->dispositionParams = decodeParams(it[1]);
  } else if (isText(v)) {
    out->disposition = lower(v);
  }
}

template <class Ref>
bool decodePart(const Ref &v, const QString &fetchId, int depth, BodyPart *out, QString *error) {
  if (depth > 40) return fail(error, QStringLiteral("body structure too deep"));
  if (!isList(v) || v.count() == 0) return fail(error, QStringLiteral("body structure expected"));
  out->fetchId = fetchId;
  const Members<Ref> it = members(v);
  if (isList(it[0])) {
    out->type = QStringLiteral("multipart");
    qsizetype i = 0;
    int k = 0;
    qsizetype parts = 0;
    while (parts < it.size() && isList(it[parts])) ++parts;
    out->children.reserve(parts);
    while (i < parts) {
      BodyPart child;
      // ++k numbers the first child 1. A failing child stops the whole decode with its own reason.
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
  out->description = headerText(nstring(it[4]));
  out->encoding = lower(it[5]);
  // A missing or malformed size reads as 0 rather than failing the part.
  out->size = parseNumber64(nstring(it[6])).value_or(0);
  qsizetype i = 7;
  if (out->type == QLatin1String("message") && out->subtype == QLatin1String("rfc822") && it.size() >= 10 &&
      isList(it[8])) {
    // The attached message's own structure; its parts number below this one.
    BodyPart inner;
    // An inner multipart keeps this part's id, so its children become "2.1", "2.2" under part "2".
    // An inner single part is itself "2.1". Field 7, the attached message's envelope, is not
    // decoded here.
    const bool innerMulti = it[8].count() > 0 && isList(members(it[8])[0]);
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
  // After the MD5 slot, the next field is the disposition. For a text part the lines count is at
  // 7, MD5 at 8 and the disposition at 9; for other basic parts, MD5 is at 7 and the disposition
  // at 8.
  if (i < it.size()) decodeDisposition(it[i], out);
  return true;
}

template <class Ref>
bool envelopeOf(const Ref &v, Envelope *out, QString *error) {
  if (!isList(v) || v.count() < 10) return fail(error, QStringLiteral("malformed envelope"));
  const Members<Ref> it = members(v);
  for (int k : {0, 1, 8, 9})
    if (!isNil(it[k]) && !isText(it[k])) return fail(error, QStringLiteral("malformed envelope"));
  *out = Envelope();
  out->date = parseHeaderDate(nstring(it[0]));
  out->subject = headerText(nstring(it[1]));
  QList<MailAddress> *lists[] = {&out->from, &out->sender, &out->replyTo, &out->to, &out->cc, &out->bcc};
  for (int k = 0; k < 6; ++k) {
    // Sender and Reply-To are mostly From again: the same text shares the decoded list.
    const std::optional<QByteArrayView> text = isList(it[k + 2]) ? it[k + 2].source() : std::nullopt;
    int same = -1;
    for (int j = 0; text && j < k && same < 0; ++j)
      if (isList(it[j + 2]) && it[j + 2].source() == text) same = j;
    if (same >= 0)
      *lists[k] = *lists[same];
    else if (!decodeAddresses(it[k + 2], lists[k], error))
      return false;
  }
  out->inReplyTo = decodeRawText(nstring(it[8]));
  out->messageId = decodeRawText(nstring(it[9]));
  return true;
}

template <class Ref>
bool bodyStructureOf(const Ref &v, BodyPart *out, QString *error) {
  *out = BodyPart();
  const bool multi = isList(v) && v.count() > 0 && isList(members(v)[0]);
  return decodePart(v, multi ? QString() : QStringLiteral("1"), 0, out, error);
}

}  // namespace

namespace {

// A small cursor for the fixed date forms.
struct DateScan {
  // s is the whole text and i the cursor. Every reader advances i only past what it accepted,
  // except number, which consumes the digits it read even when it then fails.
  QByteArrayView s;
  qsizetype i = 0;
  void spaces() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  // Reads at most maxDigits digits and fails if fewer than minDigits were read or if another digit
  // follows. With (4,4), "2024" passes and "20245" fails; with (1,2), "7" passes.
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
  // Compares the next three bytes case-insensitively with the twelve English month abbreviations.
  // It returns 1 to 12, or 0 with the cursor unmoved.
  int month() {
    static const char names[] = "janfebmaraprmayjunjulaugsepoctnovdec";
    if (s.size() - i < 3) return 0;
    // Setting 0x20 lowers ASCII letters and makes no other byte one.
    const char a = char(s[i] | 0x20), b = char(s[i + 1] | 0x20), c = char(s[i + 2] | 0x20);
    for (int m = 0; m < 12; ++m)
      if (names[3 * m] == a && names[3 * m + 1] == b && names[3 * m + 2] == c) {
        i += 3;
        return m + 1;
      }
    return 0;
  }
  // Needs a sign and exactly four digits, with hours up to 23 and minutes up to 59. "-0700" gives
  // -(7*3600) = -25200 seconds.
  bool zone(int *seconds) {
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
    const int sign = s[i++] == '-' ? -1 : 1;
    int hhmm = 0;
    if (!number(4, 4, &hhmm) || hhmm % 100 > 59 || hhmm / 100 > 23) return false;
    *seconds = sign * ((hhmm / 100) * 3600 + (hhmm % 100) * 60);
    return true;
  }
};

// Remembers, per thread, the last fields and their result, so a repeat returns the same QDateTime.
// An invalid date or time returns an invalid QDateTime and leaves the remembered value unchanged.
QDateTime dateOf(int year, int month, int day, int h, int m, int sec, int offset) {
  // INTERNALDATE and the Date header mostly say the same: the second one shares the first.
  struct Fields {
    int year, month, day, h, m, sec, offset;
    bool operator==(const Fields &) const = default;
  };
  thread_local Fields lastFields{};
  thread_local QDateTime last;
  const Fields fields{year, month, day, h, m, sec, offset};
  // The isValid check keeps the first call, whose remembered fields are all zero, from matching a
  // date made of zeros.
  if (last.isValid() && fields == lastFields) return last;
  const QDate date(year, month, day);
  const QTime time(h, m, sec);
  if (!date.isValid() || !time.isValid()) return {};
  // A zone made afresh formats its name: one per offset, shared.
  thread_local QHash<int, QTimeZone> zones;
  auto zone = zones.constFind(offset);
  if (zone == zones.constEnd()) {
    // Clearing the whole table bounds memory against many distinct offsets. The iterator is taken
    // after the clear, from insert, so it stays usable.
    if (zones.size() > 2048) zones.clear();
    zone = zones.insert(offset, QTimeZone(offset));
  }
  last = QDateTime(date, time, *zone);
  lastFields = fields;
  return last;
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
  // Trailing text must open with '(' and the whole input must end with ')'. Any other trailing
  // word sends the date to GMime.
  if (d.i < d.s.size() && (d.s[d.i] != '(' || !d.s.endsWith(')'))) return std::nullopt;
  const QDateTime dt = dateOf(year, month, day, h, m, sec, offset);
  if (!dt.isValid()) return std::nullopt;
  return dt;
}

}  // namespace

// Blank text gives none without touching GMime. The GMime result is turned into Unix seconds plus
// its UTC offset, so the returned time keeps the sender's offset. The GDateTime is released before
// returning.
std::optional<QDateTime> parseHeaderDate(QByteArrayView raw) {
  if (raw.trimmed().isEmpty()) return std::nullopt;
  if (const auto common = commonHeaderDate(raw)) return common;
  ensureGMime();
  const QByteArray z = raw.toByteArray();
  GDateTime *dt = g_mime_utils_header_decode_date(z.constData());
  if (!dt) return std::nullopt;
  const qint64 secs = g_date_time_to_unix(dt);
  // GTimeSpan counts microseconds; dividing by G_TIME_SPAN_SECOND gives the whole seconds that
  // QTimeZone takes.
  const int offset = int(g_date_time_get_utc_offset(dt) / G_TIME_SPAN_SECOND);
  g_date_time_unref(dt);
  return QDateTime::fromSecsSinceEpoch(secs, QTimeZone(offset));
}

bool decodeEnvelope(const ImapValue &v, Envelope *out, QString *error) { return envelopeOf(TreeRef{&v}, out, error); }

bool decodeBodyStructure(const ImapValue &v, BodyPart *out, QString *error) {
  return bodyStructureOf(TreeRef{&v}, out, error);
}

// Resets *out, then requires a numbered FETCH whose first node is the item list. Items come in
// name/value pairs; unknown names are skipped. The first bad item returns its reason and leaves
// *out holding the items read before it.
bool decodeFetch(const ImapResponse &r, FetchData *out, QString *error) {
  *out = FetchData();
  if (r.name != "FETCH" || !r.number || r.nodes.empty() || r.nodes[0].type != ImapValue::Type::List)
    return fail(error, QStringLiteral("not a FETCH response"));
  if (*r.number == 0) return fail(error, QStringLiteral("bad message number"));
  // Sequence numbers above INT_MAX are clamped: 4294967295 becomes 2147483647.
  out->meta.sequence = int(qMin<quint32>(*r.number, quint32(std::numeric_limits<int>::max())));
  const Members<FlatRef> it = members(FlatRef{&r, 0});
  if (it.size() % 2 != 0) return fail(error, QStringLiteral("odd FETCH item list"));
  for (qsizetype i = 0; i < it.size(); i += 2) {
    if (!isAtom(it[i])) return fail(error, QStringLiteral("bad FETCH item name"));
    QByteArrayView key = it[i].bytes();
    QByteArray upper;  // servers send the names in upper case: no copy then
    if (std::any_of(key.cbegin(), key.cend(), [](char c) { return c >= 'a' && c <= 'z'; }))
      key = upper = key.toByteArray().toUpper();
    const FlatRef &val = it[i + 1];
    if (key == "UID") {
      const auto uid = parseNzNumber(val.bytes());
      // The UID must be a nonzero atom without leading zeros; "0" and a quoted "5" are both
      // rejected.
      if (!isAtom(val) || !uid) return fail(error, QStringLiteral("bad UID"));
      out->meta.uid = *uid;
    } else if (key == "FLAGS") {
      if (!isList(val)) return fail(error, QStringLiteral("bad FLAGS"));
      out->hasFlags = true;
      // "(\\Seen)" and a few more lists come on nearly every row: each is made once.
      thread_local ByBytes<QStringList> lists;
      // A FlatRef always has source text, so the dereference holds here. Whole flag lists of up to
      // 160 bytes are built once per thread. Within a list, members that are not atoms are
      // dropped, and system flags get their canonical spelling, so "\seen" gives "\Seen".
      out->meta.flags = lists.get(*val.source(), 4 * kLongest, [&val](QByteArrayView) {
        QStringList flags;
        flags.reserve(val.count());
        val.each([&flags](const FlatRef &f) {
          if (!isAtom(f)) return;
          thread_local ByBytes<QString> known;
          flags.append(known.get(f.bytes(), kLongest, [](QByteArrayView b) {
            return shared(QString::fromUtf8(b.startsWith('\\') ? canonicalFlag(b) : b.toByteArray()));
          }));
        });
        return flags;
      });
    } else if (key == "RFC822.SIZE") {
      const auto n = parseNumber64(val.bytes());
      if (!isAtom(val) || !n) return fail(error, QStringLiteral("bad RFC822.SIZE"));
      out->meta.size = *n;
    } else if (key == "INTERNALDATE") {
      // A NIL or list value leaves the date unset, while malformed text stores an invalid
      // QDateTime.
      if (isText(val)) out->meta.internalDate = parseInternalDate(val.bytes());
    } else if (key == "ENVELOPE") {
      Envelope env;
      if (!envelopeOf(val, &env, error)) return false;
      out->envelope = std::move(env);
    } else if (key == "BODYSTRUCTURE" || key == "BODY") {
      BodyPart body;
      if (!bodyStructureOf(val, &body, error)) return false;
      out->body = std::move(body);
    } else if (key.startsWith("BODY[") || key.startsWith("BINARY[") || key.startsWith("RFC822")) {
      QByteArrayView section;
      if (key.startsWith("RFC822")) {
        if (key != "RFC822") section = key.sliced(qMin<qsizetype>(7, key.size()));  // RFC822.HEADER -> HEADER
      } else {
        const qsizetype open = key.indexOf('['), close = key.indexOf(']');
        section = key.sliced(open + 1, close - open - 1);
      }
      if (!isNil(val) && !isText(val)) return fail(error, QStringLiteral("bad body section"));
      out->sections.insert(section.toByteArray(), val.bytes().toByteArray());
    }
    // Other items (MODSEQ, X-GM-*, ...) are not ours to read.
  }
  return true;
}

// Trimming allows a leading space before a one-digit day. Single separators are required, and the
// whole text must be consumed. "17-Jul-1996 02:44:25 -0700" gives 02:44:25 at offset -25200, and
// any deviation returns an invalid QDateTime.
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
