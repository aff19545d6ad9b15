/*
 * Serialises packed::Fields into a compact byte block and reads single fields back without
 * unpacking the rest. pack drives a Writer over a thread-local scratch vector: a flag byte, then
 * subject, address lists, message ids, extra headers and an optional body-structure tree, in the
 * order of Field. Reader mirrors each Writer encoding. unpack reads everything in that order,
 * while the single-field accessors read the flag byte and use skipTo to step over the fields in
 * front of the one asked for. Reads stop at the block's end, so a short block yields empty or
 * truncated values.
 */
#include "platform/mail/mime/packed_row.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace platform::mail::packed {

namespace {

// The first byte says which optional fields follow.
enum Bit : unsigned char {
  HasSubject = 1, SenderIsFrom = 2, ReplyToIsFrom = 4, HasStructure = 8, HasAttachment = 16,
};

// Numbers are LEB128. A string starts with 0 when null, else with 1 + its length shifted left
// once, the low bit set when it is UTF-16 (else one Latin-1 byte per character); its units follow.
class Writer {
 public:
  explicit Writer(std::vector<char> &buffer) : buf_(buffer) {}

  QByteArray result() const { return QByteArray(buf_.data(), qsizetype(n_)); }

  void byte(unsigned char b) { *room(1) = char(b); }
  // Reserves the 10 bytes a 64-bit LEB128 value can need, then gives back the unused ones; 300
  // becomes 0xAC 0x02.
  void number(quint64 v) {
    char *p = room(10);
    char *at = p;
    while (v >= 0x80) {
      *at++ = char((v & 0x7f) | 0x80);
      v >>= 7;
    }
    *at++ = char(v);
    n_ -= size_t(10 - (at - p));
  }
  // Sizes and line counts come from the server and may be negative.
  void signedNumber(qint64 v) { number((quint64(v) << 1) ^ quint64(v >> 63)); }

  // Writes each unit as one byte while OR-ing all units together; only if some unit is 0x100 or
  // more does it rewind and write the UTF-16 form. So "é" packs as head 3 and one byte, "€" as
  // head 4 and two bytes, a null string as a single 0 and an empty one as head 1.
  void string(const QString &s) {
    if (s.isNull()) return number(0);
    const qsizetype n = s.size();
    const auto *u = reinterpret_cast<const char16_t *>(s.constData());  // utf16() would copy literals
    // Narrowed and tested in one pass (no early exit, so the loop vectorises); mostly it fits.
    const size_t start = n_;
    number(1 + (quint64(n) << 1));
    char *d = room(size_t(n));
    char16_t high = 0;
    for (qsizetype i = 0; i < n; ++i) {
      d[i] = char(u[i]);
      high |= u[i];
    }
    if (high < 0x100) return;
    // Rewinding discards the narrowed bytes; the buffer keeps the room it already grew.
    n_ = start;
    number(1 + ((quint64(n) << 1) | 1));
    std::memcpy(room(size_t(n) * 2), u, size_t(n) * 2);
  }
  // No null marker here: just a length and the raw bytes.
  void bytes(const QByteArray &b) {
    number(quint64(b.size()));
    std::memcpy(room(size_t(b.size())), b.constData(), size_t(b.size()));
  }
  void addresses(const QList<MailAddress> &list) {
    number(quint64(list.size()));
    for (const MailAddress &a : list) {
      string(a.name);
      string(a.address);
    }
  }
  void pairs(const QList<QPair<QString, QString>> &list) {
    number(quint64(list.size()));
    for (const auto &[name, value] : list) {
      string(name);
      string(value);
    }
  }
  // Field order must match Reader::part exactly; children follow recursively after their count.
  void part(const BodyPart &b) {
    string(b.type);
    string(b.subtype);
    pairs(b.params);
    string(b.id);
    string(b.description);
    string(b.encoding);
    signedNumber(b.size);
    signedNumber(b.lines);
    string(b.disposition);
    pairs(b.dispositionParams);
    string(b.fetchId);
    number(quint64(b.children.size()));
    for (const BodyPart &c : b.children) part(c);
  }

 private:
  // Grows to at least double, so a returned pointer is only valid until the next room call.
  char *room(size_t k) {
    if (n_ + k > buf_.size()) buf_.resize(std::max(buf_.size() * 2, n_ + k));
    char *p = buf_.data() + n_;
    n_ += k;
    return p;
  }

  std::vector<char> &buf_;
  size_t n_ = 0;
};

// Reads only blocks Writer made.
class Reader {
 public:
  explicit Reader(QByteArrayView block)
      : p_(reinterpret_cast<const unsigned char *>(block.data())), end_(p_ + block.size()) {}

  unsigned char byte() { return p_ < end_ ? *p_++ : 0; }
  quint64 number() {
    quint64 v = 0;
    // Stops at the block's end or after ten groups of seven bits, whichever comes first.
    for (int shift = 0; p_ < end_ && shift < 64; shift += 7) {
      const unsigned char b = *p_++;
      v |= quint64(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  }
  qint64 signedNumber() {
    const quint64 v = number();
    // Zigzag decoding: 1 gives -1, 2 gives 1.
    return qint64(v >> 1) ^ -qint64(v & 1);
  }

  QString string() {
    quint64 head = number();
    // The head is tested before the decrement: 0 means null, otherwise head-1 holds the length
    // shifted left once with the UTF-16 flag in the low bit.
    if (head-- == 0) return QString();
    const qsizetype n = qsizetype(head >> 1);
    // A head of 1 is an empty but non-null string.
    if (n == 0) return QStringLiteral("");
    if (head & 1) {
      // take clamps to what remains, so a truncated block gives a shorter string and an odd
      // leftover byte is ignored.
      const qsizetype bytes = take(n * 2);
      QString s(bytes / 2, Qt::Uninitialized);
      std::memcpy(s.data(), p_ - bytes, size_t(bytes / 2 * 2));
      return s;
    }
    const qsizetype bytes = take(n);
    return QString::fromLatin1(reinterpret_cast<const char *>(p_ - bytes), bytes);
  }
  void skipString() {
    const quint64 head = number();
    if (head == 0) return;
    take(qsizetype((head - 1) >> 1) * (((head - 1) & 1) ? 2 : 1));
  }
  QByteArray bytes() {
    const qsizetype n = take(qsizetype(number()));
    return QByteArray(reinterpret_cast<const char *>(p_ - n), n);
  }

  QList<MailAddress> addresses() {
    QList<MailAddress> out;
    const quint64 n = number();
    // The reservation is capped by the bytes left, so a corrupt count cannot reserve a huge list.
    out.reserve(qsizetype(std::min<quint64>(n, quint64(end_ - p_))));
    for (quint64 i = 0; i < n && p_ < end_; ++i) {
      MailAddress a;
      a.name = string();
      a.address = string();
      out.append(std::move(a));
    }
    return out;
  }
  void skipAddresses() {
    const quint64 n = number();
    for (quint64 i = 0; i < n && p_ < end_; ++i) {
      skipString();
      skipString();
    }
  }
  QList<QPair<QString, QString>> pairs() {
    QList<QPair<QString, QString>> out;
    const quint64 n = number();
    for (quint64 i = 0; i < n && p_ < end_; ++i) {
      QString name = string();
      out.append({std::move(name), string()});
    }
    return out;
  }
  QList<QPair<QByteArray, QString>> headers() {
    QList<QPair<QByteArray, QString>> out;
    const quint64 n = number();
    for (quint64 i = 0; i < n && p_ < end_; ++i) {
      QByteArray name = bytes();
      out.append({std::move(name), string()});
    }
    return out;
  }
  void skipHeaders() {
    const quint64 n = number();
    for (quint64 i = 0; i < n && p_ < end_; ++i) {
      take(qsizetype(number()));
      skipString();
    }
  }
  // Mirror of Writer::part; children are read while bytes remain, up to the stored count.
  BodyPart part() {
    BodyPart b;
    b.type = string();
    b.subtype = string();
    b.params = pairs();
    b.id = string();
    b.description = string();
    b.encoding = string();
    b.size = signedNumber();
    b.lines = int(signedNumber());
    b.disposition = string();
    b.dispositionParams = pairs();
    b.fetchId = string();
    const quint64 n = number();
    for (quint64 i = 0; i < n && p_ < end_; ++i) b.children.append(part());
    return b;
  }

  // Positions the reader at `field` (which must be present) of a block whose first byte was read.
  void skipTo(unsigned char bits, Field field) {
    // Steps over each field before the target in packing order: Subject only when flagged, Sender
    // and Reply-To only when stored apart from From, and Structure never, as nothing follows it.
    for (int f = int(Field::Subject); f < int(field); ++f) {
      switch (Field(f)) {
        case Field::Subject:
          if (bits & HasSubject) skipString();
          break;
        case Field::Sender:
          if (!(bits & SenderIsFrom)) skipAddresses();
          break;
        case Field::ReplyTo:
          if (!(bits & ReplyToIsFrom)) skipAddresses();
          break;
        case Field::From:
        case Field::To:
        case Field::Cc:
        case Field::Bcc: skipAddresses(); break;
        case Field::MessageId:
        case Field::InReplyTo: skipString(); break;
        case Field::Extra: skipHeaders(); break;
        case Field::Structure: break;
      }
    }
  }

 private:
  // Steps over up to n bytes; returns how many there were.
  qsizetype take(qsizetype n) {
    // Negative or oversized requests are clamped into the remaining bytes.
    n = std::clamp<qsizetype>(n, 0, end_ - p_);
    p_ += n;
    return n;
  }

  const unsigned char *p_;
  const unsigned char *end_;
};

// An empty block has no flags, so every flag test on it is false.
unsigned char bitsOf(QByteArrayView block) { return block.isEmpty() ? 0 : static_cast<unsigned char>(block.front()); }

// Sender and Reply-To are mostly From again (servers fill them in so): kept once.
Field stored(unsigned char bits, Field list) {
  // Example: asking for Sender when SenderIsFrom is set reads the From list instead.
  if (list == Field::Sender && (bits & SenderIsFrom)) return Field::From;
  if (list == Field::ReplyTo && (bits & ReplyToIsFrom)) return Field::From;
  return list;
}

}  // namespace

QByteArray pack(const Fields &f, bool attachment) {
  // Written into a reused buffer, then copied once at its exact size.
  thread_local std::vector<char> scratch(4096);
  Writer w(scratch);
  // A list equal to From is not written; its flag bit tells the reader to reuse From.
  const bool senderIsFrom = f.sender == f.from, replyToIsFrom = f.replyTo == f.from;
  // HasAttachment is only ever set together with HasStructure.
  w.byte((f.subject ? HasSubject : 0) | (senderIsFrom ? SenderIsFrom : 0) | (replyToIsFrom ? ReplyToIsFrom : 0) |
         (f.structure ? HasStructure : 0) | (f.structure && attachment ? HasAttachment : 0));
  if (f.subject) w.string(*f.subject);
  w.addresses(f.from);
  if (!senderIsFrom) w.addresses(f.sender);
  if (!replyToIsFrom) w.addresses(f.replyTo);
  w.addresses(f.to);
  w.addresses(f.cc);
  w.addresses(f.bcc);
  w.string(f.messageId);
  w.string(f.inReplyTo);
  // Extra headers go inline as a count, then a byte name and a string value each, matching
  // Reader::headers.
  w.number(quint64(f.extra.size()));
  for (const auto &[name, value] : f.extra) {
    w.bytes(name);
    w.string(value);
  }
  if (f.structure) w.part(*f.structure);
  QByteArray out = w.result();
  if (scratch.size() > 64 * 1024) scratch = std::vector<char>(4096);  // one huge row keeps no buffer
  return out;
}

// An empty block unpacks to default Fields; the structure is last in the block, so leaving it out
// just stops reading early.
Fields unpack(QByteArrayView block, bool withStructure) {
  Fields f;
  if (block.isEmpty()) return f;
  Reader r(block);
  const unsigned char bits = r.byte();
  if (bits & HasSubject) f.subject = r.string();
  f.from = r.addresses();
  // Sender and Reply-To copy the From list when flagged as equal.
  f.sender = (bits & SenderIsFrom) ? f.from : r.addresses();
  f.replyTo = (bits & ReplyToIsFrom) ? f.from : r.addresses();
  f.to = r.addresses();
  f.cc = r.addresses();
  f.bcc = r.addresses();
  f.messageId = r.string();
  f.inReplyTo = r.string();
  f.extra = r.headers();
  if (withStructure && (bits & HasStructure)) f.structure = r.part();
  return f;
}

bool hasStructure(QByteArrayView block) { return bitsOf(block) & HasStructure; }
bool hasAttachment(QByteArrayView block) { return bitsOf(block) & HasAttachment; }

std::optional<QString> subject(QByteArrayView block) {
  if (!(bitsOf(block) & HasSubject)) return std::nullopt;
  Reader r(block);
  r.byte();
  return r.string();
}

QList<MailAddress> addresses(QByteArrayView block, Field list) {
  if (block.isEmpty()) return {};
  Reader r(block);
  const unsigned char bits = r.byte();
  r.skipTo(bits, stored(bits, list));
  return r.addresses();
}

QString text(QByteArrayView block, Field field) {
  if (block.isEmpty()) return {};
  Reader r(block);
  // Meant for MessageId and InReplyTo; skipTo steps over everything before the requested field.
  r.skipTo(r.byte(), field);
  return r.string();
}

std::optional<BodyPart> structure(QByteArrayView block) {
  // Checks the flag first because skipTo expects the requested field to be present.
  if (!hasStructure(block)) return std::nullopt;
  Reader r(block);
  r.skipTo(r.byte(), Field::Structure);
  return r.part();
}

}  // namespace platform::mail::packed
