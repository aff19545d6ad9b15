// libFuzzer target: a list row's packed fields. The input is read as the fields of a row
// (subject, the six address lists, ids, extra headers, a body structure); packing them and
// unpacking the block must give back every field, null texts as null (but in addresses), and
// each single-field reader must agree with the whole.
#include <cstddef>
#include <cstdint>

#include "platform/mail/mime/packed_row.h"
#include "tests/fuzz/support/fuzz_support.h"

using namespace platform::mail;
using fuzzsupport::check;

namespace {

// Reads values off the input; past its end everything is zero or empty.
class Bytes {
 public:
  Bytes(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
  quint8 byte() { return p_ < end_ ? *p_++ : 0; }
  quint32 number() { return quint32(byte()) | quint32(byte()) << 8; }
  // Null, empty, Latin-1 or any UTF-16 (lone surrogates included): what the packer tells apart.
  QString text() {
    const quint8 kind = byte();
    if (kind % 4 == 0) return QString();
    const int n = byte() % 40;
    QString s(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i) s[i] = QChar(kind % 4 == 1 ? char16_t(byte()) : char16_t(number()));
    return kind % 4 == 3 && n == 0 ? QStringLiteral("") : s;
  }
  QByteArray bytes() { return text().toLatin1(); }
  QList<MailAddress> addresses() {
    QList<MailAddress> out;
    for (int i = byte() % 4; i > 0; --i) out.append({text(), text()});
    return out;
  }
  QList<QPair<QString, QString>> pairs() {
    QList<QPair<QString, QString>> out;
    for (int i = byte() % 3; i > 0; --i) out.append({text(), text()});
    return out;
  }
  BodyPart part(int depth) {
    BodyPart b;
    b.type = text();
    b.subtype = text();
    b.params = pairs();
    b.id = text();
    b.description = text();
    b.encoding = text();
    b.size = qint64(number()) * (byte() & 1 ? -1 : 1) << (byte() % 40);
    b.lines = int(number()) * (byte() & 1 ? -1 : 1);
    b.disposition = text();
    b.dispositionParams = pairs();
    b.fetchId = text();
    if (depth < 4)
      for (int i = byte() % 3; i > 0; --i) b.children.append(part(depth + 1));
    return b;
  }

 private:
  const uint8_t *p_, *end_;
};

bool same(const QString &a, const QString &b) { return a == b && a.isNull() == b.isNull(); }
// A sender or reply-to equal to the sender is kept as "the same as From": a null name there may
// come back empty, and nothing tells them apart in an address.
bool same(const QList<MailAddress> &a, const QList<MailAddress> &b) { return a == b; }
bool same(const QList<QPair<QString, QString>> &a, const QList<QPair<QString, QString>> &b) {
  if (a.size() != b.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i)
    if (!same(a[i].first, b[i].first) || !same(a[i].second, b[i].second)) return false;
  return true;
}
bool same(const BodyPart &a, const BodyPart &b) {
  if (!same(a.type, b.type) || !same(a.subtype, b.subtype) || !same(a.params, b.params) || !same(a.id, b.id) ||
      !same(a.description, b.description) || !same(a.encoding, b.encoding) || a.size != b.size ||
      a.lines != b.lines || !same(a.disposition, b.disposition) || !same(a.dispositionParams, b.dispositionParams) ||
      !same(a.fetchId, b.fetchId) || a.children.size() != b.children.size())
    return false;
  for (qsizetype i = 0; i < a.children.size(); ++i)
    if (!same(a.children[i], b.children[i])) return false;
  return true;
}
bool same(const std::optional<BodyPart> &a, const std::optional<BodyPart> &b) {
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}
bool same(const std::optional<QString> &a, const std::optional<QString> &b) {
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}

// The first field in which b differs from a, or nullptr.
const char *difference(const packed::Fields &a, const packed::Fields &b) {
  if (!same(a.subject, b.subject)) return "subject";
  if (!same(a.from, b.from)) return "from";
  if (!same(a.sender, b.sender)) return "sender";
  if (!same(a.replyTo, b.replyTo)) return "reply-to";
  if (!same(a.to, b.to)) return "to";
  if (!same(a.cc, b.cc)) return "cc";
  if (!same(a.bcc, b.bcc)) return "bcc";
  if (!same(a.messageId, b.messageId)) return "message id";
  if (!same(a.inReplyTo, b.inReplyTo)) return "in-reply-to";
  if (a.extra.size() != b.extra.size()) return "extra headers";
  for (qsizetype i = 0; i < a.extra.size(); ++i)
    if (a.extra[i].first != b.extra[i].first || !same(a.extra[i].second, b.extra[i].second)) return "extra headers";
  if (!same(a.structure, b.structure)) return "structure";
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Bytes in(data, size);
  packed::Fields f;
  const quint8 shape = in.byte();
  if (shape & 1) f.subject = in.text();
  f.from = in.addresses();
  // The packer stores a sender or reply-to equal to the sender once: make that case common.
  f.sender = shape & 2 ? f.from : in.addresses();
  f.replyTo = shape & 4 ? f.from : in.addresses();
  f.to = in.addresses();
  f.cc = in.addresses();
  f.bcc = in.addresses();
  f.messageId = in.text();
  f.inReplyTo = in.text();
  for (int i = in.byte() % 3; i > 0; --i) f.extra.append({in.bytes(), in.text()});
  if (shape & 8) f.structure = in.part(0);
  // Whether the structure holds an attachment: no structure, no attachment.
  const bool attachment = (shape & 16) && f.structure;

  const QByteArray block = packed::pack(f, attachment);
  const char *field = difference(f, packed::unpack(block));
  check(!field, "a row does not unpack to what was packed", QString::fromLatin1(field));
  packed::Fields light = packed::unpack(block, false);
  check(!light.structure, "a row unpacked without its structure has one");
  light.structure = f.structure;
  field = difference(f, light);
  check(!field, "a row unpacked without its structure differs", QString::fromLatin1(field));

  check(packed::hasStructure(block) == f.structure.has_value(), "hasStructure disagrees");
  check(packed::hasAttachment(block) == attachment, "hasAttachment disagrees");
  check(same(packed::subject(block), f.subject), "the subject alone differs");
  check(same(packed::addresses(block, packed::Field::From), f.from) &&
            same(packed::addresses(block, packed::Field::Sender), f.sender) &&
            same(packed::addresses(block, packed::Field::ReplyTo), f.replyTo) &&
            same(packed::addresses(block, packed::Field::To), f.to) &&
            same(packed::addresses(block, packed::Field::Cc), f.cc) &&
            same(packed::addresses(block, packed::Field::Bcc), f.bcc),
        "an address list alone differs");
  check(same(packed::text(block, packed::Field::MessageId), f.messageId) &&
            same(packed::text(block, packed::Field::InReplyTo), f.inReplyTo),
        "an id alone differs");
  check(same(packed::structure(block), f.structure), "the structure alone differs");
  return 0;
}
