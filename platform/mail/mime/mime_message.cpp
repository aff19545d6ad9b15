/*
 * A MimeMessage holds one of two things. It is either a GMime parse (from parse or parseHeaders)
 * or a packed record of fields plus the structure the server described (from fromEnvelope or
 * fromFields), and each accessor branches on Impl::source to answer from one or the other. The
 * structure walkers flatten a GMime tree or a BodyPart tree into Entry lists numbered as IMAP
 * section ids. attachments, partByContentId, partByFetchId and firstText search these lists and
 * materialize hits into MimePart. Packed records change only by unpack, edit and repack, and
 * render builds a throwaway GMime message from them. Each message shares one allocation with its
 * Impl; destruction feeds a deferred malloc_trim, and row construction prefaults fresh heap pages.
 */
#include "platform/mail/mime/gmime_support.h"

#include "platform/mail/mime/mime_message.h"
#include "platform/mail/mime/packed_row.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace platform::mail {

namespace {

// Deeper nesting than this is not walked (hostile input; no real mail comes near it).
constexpr int kMaxDepth = 64;

// Envelope and Fields keep packed fields (see isPlain); Full and Headers keep a GMime message, and
// only Full has its body walked through GMime.
enum class Source : unsigned char { Envelope, Full, Headers, Fields };

// One entity of the structure with its IMAP section number (RFC 3501 6.4.5).
struct Entry {
  // Set for entries from a full parse, and node stays null then.
  GMimeObject *obj = nullptr;   // full parse
  // Set for list-row entries; it points into the tree that the caller of entries() keeps alive.
  const BodyPart *node = nullptr;  // list row
  // The IMAP section number, empty only for a top-level multipart.
  QString id;
  // All three are lowercased, so comparisons against literals like u"attachment" need no case
  // folding.
  QString type, subtype, disposition;
  bool inMessage = false;     // inside an attached message
  // Set only on descendants of an attachment, not on the attachment part itself; attachments()
  // relies on this to return only the outermost ones.
  bool inAttachment = false;  // below a part with disposition attachment
};

// Empty when the part has no Content-Disposition header; otherwise trimmed and lowercased, e.g. "
// Attachment" gives "attachment".
QString dispositionOf(GMimeObject *obj) {
  GMimeContentDisposition *cd = g_mime_object_get_content_disposition(obj);
  return cd ? gm::str(g_mime_content_disposition_get_disposition(cd)).trimmed().toLower() : QString();
}

// type and subtype stay empty when GMime reports no content type for the object.
void addEntry(GMimeObject *obj, const QString &id, bool inMessage, bool inAttachment,
              std::vector<Entry> &out) {
  Entry e;
  e.obj = obj;
  e.id = id;
  if (GMimeContentType *ct = g_mime_object_get_content_type(obj)) {
    e.type = gm::str(g_mime_content_type_get_media_type(ct)).toLower();
    e.subtype = gm::str(g_mime_content_type_get_media_subtype(ct)).toLower();
  }
  e.disposition = dispositionOf(obj);
  e.inMessage = inMessage;
  e.inAttachment = inAttachment;
  out.push_back(std::move(e));
}

// childId("", 2) gives "2"; childId("1.3", 2) gives "1.3.2".
QString childId(const QString &prefix, int i) {
  return prefix.isEmpty() ? QString::number(i) : prefix + u'.' + QString::number(i);
}

void walkEntity(GMimeObject *obj, const QString &id, bool inMessage, bool inAttachment, int depth,
                std::vector<Entry> &out);

// The body of a message (top level or attached at `prefix`): a multipart's children are
// numbered from it directly; a single part is "<prefix>.1" ("1" at the top).
void walkBody(GMimeObject *body, const QString &prefix, bool inMessage, bool inAttachment, int depth,
              std::vector<Entry> &out) {
  // Parts deeper than kMaxDepth are left out of the list, not reported as an error.
  if (!body || depth > kMaxDepth) return;
  if (GMIME_IS_MULTIPART(body)) {
    // Only the top-level multipart gets an entry of its own (empty id). The multipart body of an
    // attached message shares the number of its message/rfc822 part, which walkEntity already
    // listed. So a body at "2" has children "2.1", "2.2".
    if (prefix.isEmpty()) addEntry(body, QString(), inMessage, inAttachment, out);
    const int n = g_mime_multipart_get_count(GMIME_MULTIPART(body));
    // A multipart marked as an attachment passes that mark to every child.
    const bool below = inAttachment || dispositionOf(body) == u"attachment";
    for (int i = 0; i < n; ++i)
      walkEntity(g_mime_multipart_get_part(GMIME_MULTIPART(body), i), childId(prefix, i + 1),
                 inMessage, below, depth + 1, out);
  } else {
    // A single-part body is "1" at the top; inside a message attached at "2" it is "2.1".
    walkEntity(body, childId(prefix, 1), inMessage, inAttachment, depth + 1, out);
  }
}

void walkEntity(GMimeObject *obj, const QString &id, bool inMessage, bool inAttachment, int depth,
                std::vector<Entry> &out) {
  if (!obj || depth > kMaxDepth) return;
  addEntry(obj, id, inMessage, inAttachment, out);
  // Uses the disposition just recorded by addEntry, so a part's own attachment disposition marks
  // its children but not itself.
  const bool below = inAttachment || out.back().disposition == u"attachment";
  if (GMIME_IS_MULTIPART(obj)) {
    const int n = g_mime_multipart_get_count(GMIME_MULTIPART(obj));
    for (int i = 0; i < n; ++i)
      walkEntity(g_mime_multipart_get_part(GMIME_MULTIPART(obj), i), childId(id, i + 1), inMessage,
                 below, depth + 1, out);
  } else if (GMIME_IS_MESSAGE_PART(obj)) {
    GMimeMessage *inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
    // Entries of the inner message carry inMessage true, which makes firstText skip them.
    if (inner) walkBody(g_mime_message_get_mime_part(inner), id, true, below, depth + 1, out);
  }
}

// A list row's structure, numbered by the same rules (the server's own ids are not relied on).
void walkNode(const BodyPart &node, const QString &id, bool inMessage, bool inAttachment, int depth,
              std::vector<Entry> &out) {
  // Must number parts exactly like walkBody/walkEntity, so a fetch id computed from a list row
  // names the same section as one from a full parse.
  if (depth > kMaxDepth) return;
  Entry e;
  e.node = &node;
  e.id = id;
  e.type = node.type.toLower();
  e.subtype = node.subtype.toLower();
  e.disposition = node.disposition.toLower();
  e.inMessage = inMessage;
  e.inAttachment = inAttachment;
  out.push_back(e);
  const bool below = inAttachment || e.disposition == u"attachment";
  if (e.type == u"multipart") {
    for (qsizetype i = 0; i < node.children.size(); ++i)
      walkNode(node.children[i], childId(id, int(i + 1)), inMessage, below, depth + 1, out);
  } else if (e.type == u"message" && e.subtype == u"rfc822" && !node.children.isEmpty()) {
    // The attached message's body: a multipart's children are numbered from this part.
    const BodyPart &body = node.children.first();
    // Compared case-insensitively because this child's type has not been lowercased yet; that
    // happens only when it gets its own entry.
    if (body.type.compare(u"multipart", Qt::CaseInsensitive) == 0) {
      for (qsizetype i = 0; i < body.children.size(); ++i)
        walkNode(body.children[i], childId(id, int(i + 1)), true, below, depth + 1, out);
    } else {
      walkNode(body, childId(id, 1), true, below, depth + 1, out);
    }
  }
}

// Group members are flattened into the result, following at most four nested levels of groups. A
// mailbox whose address is empty after gm::oneLine and trimming is dropped.
QList<MailAddress> addressesOf(InternetAddressList *list, int depth = 0) {
  QList<MailAddress> out;
  if (!list || depth > 4) return out;
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress *ia = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(ia)) {
      out += addressesOf(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), depth + 1);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
      const QString addr =
          gm::oneLine(gm::str(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia)))).trimmed();
      if (addr.isEmpty()) continue;
      out.append({gm::oneLine(gm::str(internet_address_get_name(ia))).trimmed(), addr});
    }
  }
  return out;
}

// Keeps both the instant and the QDateTime's UTC offset. For example, 12:00 at +02:00 becomes the
// GDateTime for 10:00 UTC shown in a +02:00 zone. An invalid date gives null, and the caller owns
// and must unref the result.
GDateTime *toGDateTime(const QDateTime &dt) {
  if (!dt.isValid()) return nullptr;
  GDateTime *utc = g_date_time_new_from_unix_utc(dt.toSecsSinceEpoch());
  if (!utc) return nullptr;
  GTimeZone *tz = g_time_zone_new_offset(dt.offsetFromUtc());
  GDateTime *out = g_date_time_to_timezone(utc, tz);
  g_time_zone_unref(tz);
  g_date_time_unref(utc);
  return out;
}

// An entry whose address is empty after cleaning is skipped. An empty name is passed as null, so
// no display name is written.
void addMailboxes(GMimeMessage *msg, GMimeAddressType type, const QList<MailAddress> &list) {
  InternetAddressList *target = g_mime_message_get_addresses(msg, type);
  for (const MailAddress &a : list) {
    const QByteArray addr = gm::oneLine(a.address).trimmed().toUtf8();
    if (addr.isEmpty()) continue;
    const QByteArray name = gm::oneLine(a.name).trimmed().toUtf8();
    InternetAddress *ia = internet_address_mailbox_new(name.isEmpty() ? nullptr : name.constData(),
                                                      addr.constData());
    // The utf-8 charset governs how a non-ASCII display name is encoded when written.
    internet_address_set_charset(ia, "utf-8");
    internet_address_list_add(target, ia);
    // The list keeps its own reference, so the local one is dropped here.
    g_object_unref(ia);
  }
}

// valueOf reads these headers through GMime's parsed value; all others are decoded as unstructured
// text.
bool isAddressHeader(const QByteArray &name) {
  static const QList<QByteArray> names = {"from", "sender", "reply-to", "to", "cc", "bcc",
                                          "resent-from", "resent-sender", "resent-to", "resent-cc",
                                          "resent-bcc", "resent-reply-to"};
  return names.contains(name.toLower());
}

// An invalid date leaves the Date header unset.
void setDate(GMimeMessage *msg, const QDateTime &dt) {
  if (GDateTime *g = toGDateTime(dt)) {
    g_mime_message_set_date(msg, g);
    g_date_time_unref(g);
  }
}

// Whether walkNode would list a part with disposition attachment: the same parts, the same
// tests, without making their entries.
bool anyAttachment(const BodyPart &node, int depth) {
  if (depth > kMaxDepth) return false;
  if (node.disposition.toLower() == u"attachment") return true;
  const QString type = node.type.toLower();
  if (type == u"multipart")
    return std::any_of(node.children.cbegin(), node.children.cend(),
                       [&](const BodyPart &c) { return anyAttachment(c, depth + 1); });
  if (type != u"message" || node.subtype.toLower() != u"rfc822" || node.children.isEmpty()) return false;
  const BodyPart &body = node.children.first();
  if (body.type.compare(u"multipart", Qt::CaseInsensitive) != 0) return anyAttachment(body, depth + 1);
  return std::any_of(body.children.cbegin(), body.children.cend(),
                     [&](const BodyPart &c) { return anyAttachment(c, depth + 1); });
}

// What oneLine(s).trimmed() would change.
bool needsCleaning(const QString &s) {
  if (s.isEmpty()) return false;
  if (s.front().isSpace() || s.back().isSpace()) return true;
  // Interior CR and LF are what oneLine replaces; interior blanks are left alone.
  return std::any_of(s.cbegin(), s.cend(), [](QChar c) { return c == u'\r' || c == u'\n'; });
}

// A list with nothing to clean is returned as it is, else cleaned in place: no copy either way.
QList<MailAddress> cleanAddresses(QList<MailAddress> list) {
  // An empty address also forces the cleaning path, so that the removeIf below drops it.
  const bool clean = std::none_of(list.cbegin(), list.cend(), [](const MailAddress &a) {
    return a.address.isEmpty() || needsCleaning(a.address) || needsCleaning(a.name);
  });
  if (clean) return list;
  for (MailAddress &a : list) {
    a.address = gm::oneLine(a.address).trimmed();
    a.name = gm::oneLine(a.name).trimmed();
  }
  // Runs after cleaning, so an address made only of blanks or line breaks is dropped too.
  list.removeIf([](const MailAddress &a) { return a.address.isEmpty(); });
  return list;
}

QString formatAddresses(const QList<MailAddress> &list) {
  QStringList parts;
  // Names are not quoted, e.g. {"Ann", "a@x"} and {"", "b@y"} give "Ann <a@x>, b@y".
  for (const MailAddress &a : list) parts.append(a.name.isEmpty() ? a.address : a.name + QLatin1String(" <") + a.address + QLatin1Char('>'));
  return parts.join(u", ");
}

// RFC 5322 3.3, in English whatever the locale.
QString formatDate(const QDateTime &dt) {
  static const char *const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const QDate d = dt.date();
  // The offset is in minutes. For example, -19800 s gives -330, printed as "-0530" (330/60 = 5
  // hours, 330%60 = 30 minutes).
  const int offset = dt.offsetFromUtc() / 60;
  // Qt's dayOfWeek runs from 1 for Monday to 7 for Sunday, hence the -1 index into days.
  return QString::asprintf("%s, %d %s %d %s %c%02d%02d", days[d.dayOfWeek() - 1], d.day(), months[d.month() - 1],
                           d.year(), qPrintable(dt.time().toString(u"hh:mm:ss")), offset < 0 ? '-' : '+',
                           std::abs(offset) / 60, std::abs(offset) % 60);
}

}  // namespace

struct MimeMessage::Impl {
  // Null for packed (Envelope or Fields) messages.
  gm::Ref<GMimeMessage> msg;  // full parses and header blocks only
  Source source = Source::Envelope;
  // Set only by parse; parseHeaders resets it because it parses a header block with an empty body.
  bool full = false;  // the whole message was parsed
  // List rows and cache records: their fields and the structure as the server described it
  // (packed_row.h), and the date (invalid when none), shared with the INTERNALDATE when equal.
  QByteArray packed;
  // Kept outside the packed bytes; an invalid value means no Date.
  QDateTime date;

  bool isPlain() const { return source == Source::Envelope || source == Source::Fields; }

  void setPlain(const packed::Fields &fields) {
    // The attachment flag is recomputed on every pack, so edits through editPlain keep it in step
    // with the structure.
    packed = packed::pack(fields, fields.structure && anyAttachment(*fields.structure, 0));
  }
  template <typename Edit>
  void editPlain(Edit &&edit) {
    packed::Fields fields = packed::unpack(packed);
    edit(fields);
    setPlain(fields);
  }

  // The plain fields as headers, in a fixed order, then the added ones.
  QList<QPair<QByteArray, QString>> plainHeaders() const {
    const packed::Fields plain = packed::unpack(packed, false);
    QList<QPair<QByteArray, QString>> out;
    const std::pair<const char *, const QList<MailAddress> *> lists[] = {
        {"From", &plain.from}, {"Sender", &plain.sender}, {"Reply-To", &plain.replyTo},
        {"To", &plain.to},     {"Cc", &plain.cc},         {"Bcc", &plain.bcc}};
    // Order is From, Sender, Reply-To, To, Cc, Bcc, then Subject, Date, Message-Id, In-Reply-To,
    // then extra headers in the order they were added.
    for (const auto &[name, list] : lists)
      if (!list->isEmpty()) out.append({name, formatAddresses(*list)});
    // A present but empty subject still yields a Subject header; only a missing one is left out.
    if (plain.subject) out.append({"Subject", *plain.subject});
    if (date.isValid()) out.append({"Date", formatDate(date)});
    if (!plain.messageId.isEmpty()) out.append({"Message-Id", plain.messageId});
    if (!plain.inReplyTo.isEmpty()) out.append({"In-Reply-To", plain.inReplyTo});
    out += plain.extra;
    return out;
  }

  // A GMime message of the plain fields, for rendering only.
  gm::Ref<GMimeMessage> buildMessage() const;

  bool structureKnown() const { return source == Source::Full || packed::hasStructure(packed); }

  // A list row's entries point into `tree`, which the caller keeps while it uses them.
  std::vector<Entry> entries(std::optional<BodyPart> &tree) const {
    std::vector<Entry> out;
    if (source == Source::Full) {
      walkBody(g_mime_message_get_mime_part(msg.get()), QString(), false, false, 0, out);
    } else if ((tree = packed::structure(packed))) {
      // The top level is numbered the way walkBody numbers it: an empty id for a multipart, "1"
      // for a single part.
      walkNode(*tree, tree->type.compare(u"multipart", Qt::CaseInsensitive) == 0 ? QString() : QStringLiteral("1"),
               false, false, 0, out);
    }
    return out;
  }

  MimePart materialize(const Entry &e) const {
    if (e.obj) return gm::partFrom(e.obj, e.id, true);
    MimePart p = MimePart::fromStructure(*e.node);
    // Overrides the part's fetch id with the number computed here, not the server's.
    MimePartAccess::info(p).fetchId = e.id;
    return p;
  }

  // Message headers, then those of the top-level body (GMime keeps them apart).
  QList<GMimeHeaderList *> headerLists() const {
    // Message headers come first, so header() takes a message-level value over a body-level one
    // with the same name.
    QList<GMimeHeaderList *> out{g_mime_object_get_header_list(GMIME_OBJECT(msg.get()))};
    if (GMimeObject *body = g_mime_message_get_mime_part(msg.get()))
      out.append(g_mime_object_get_header_list(body));
    return out;
  }

  QList<MailAddress> addresses(GMimeAddressType type) const {
    return addressesOf(g_mime_message_get_addresses(msg.get(), type));
  }

  // Answers only when the top-level body is a single, non-message part. A missing type counts as
  // text. Only the html subtype serves html, so a text/markdown body is returned by
  // bodyText(false).
  std::optional<QString> bodyText(bool html) const {
    if (source != Source::Full) return std::nullopt;
    GMimeObject *body = g_mime_message_get_mime_part(msg.get());
    if (!body || GMIME_IS_MULTIPART(body) || GMIME_IS_MESSAGE_PART(body)) return std::nullopt;
    MimePart p = gm::partFrom(body, QStringLiteral("1"), true);
    if (!p.type().isEmpty() && p.type() != u"text") return std::nullopt;
    if ((p.subtype() == u"html") != html) return std::nullopt;
    return p.text();
  }

  // Takes the first text part of this subtype in depth-first document order, skipping attachments
  // and anything inside attached messages. Only full parses are searched.
  std::optional<QString> firstText(QStringView subtype) const {
    if (source != Source::Full) return std::nullopt;
    std::optional<BodyPart> none;
    for (const Entry &e : entries(none)) {
      if (e.inMessage || e.inAttachment || e.disposition == u"attachment") continue;
      if (e.type == u"text" && e.subtype == subtype) return e.obj ? gm::partText(e.obj) : materialize(e).text();
    }
    return std::nullopt;
  }
};

namespace {

// glibc keeps the pages of freed small blocks: once a large list of messages has been dropped,
// one trim on the next turn of the event loop gives them back (never in the middle of freeing).
constexpr int kTrimAfterFreed = 10000;
// Counts destructions since the last trim, from any thread.
std::atomic<int> freedSinceTrim{0};
// Keeps at most one trim queued at a time.
std::atomic<bool> trimPending{false};

// Destructions on other threads only add to the count; the next one on the application thread at
// or past the threshold queues the trim. Without a QCoreApplication no trim ever runs.
void noteFreed() {
  if (freedSinceTrim.fetch_add(1, std::memory_order_relaxed) + 1 < kTrimAfterFreed) return;
  QCoreApplication *app = QCoreApplication::instance();
  if (!app || QThread::currentThread() != app->thread() || trimPending.exchange(true)) return;
  QTimer::singleShot(0, app, [] {
    // The count resets when the trim runs, not when it is queued.
    freedSinceTrim = 0;
    trimPending = false;
    malloc_trim(0);
  });
}

// The heap grows at its top, and each fresh page is handed out by a fault of its own the first
// time a row lands on it; on some virtual machines one fault costs as long as decoding a few
// rows. Asking for the pages the heap just grew by in one call costs a tenth of that. Only a
// step that rows made (glibc grows by 128 KB and the request): anything larger was grown and
// written by someone else, and below the old top lie pages the allocator gave back on purpose.
void prefaultHeapGrowth() {
#ifdef MADV_POPULATE_WRITE
  // 1 MB: larger growth between two calls is not treated as rows' own growth.
  constexpr uintptr_t kLargestStep = 1 << 20;
  // The heap top seen by the previous call; 0 before the first call.
  static std::atomic<uintptr_t> seen{0};
  static std::atomic<bool> unsupported{false};
  const auto top = reinterpret_cast<uintptr_t>(sbrk(0));
  // The first call only records the top. Shrinking, or growth beyond kLargestStep, likewise only
  // updates the record.
  const uintptr_t before = seen.exchange(top, std::memory_order_relaxed);
  if (top <= before || before == 0 || top - before > kLargestStep || unsupported.load(std::memory_order_relaxed))
    return;
  static const auto page = uintptr_t(sysconf(_SC_PAGESIZE));
  // Rounded down to a page start because the old top may lie mid-page. With 4096-byte pages,
  // 0x5234 gives 0x5000.
  const uintptr_t from = before & ~(page - 1);
  // Only EINVAL disables later calls; any other failure is ignored and retried next time.
  if (madvise(reinterpret_cast<void *>(from), top - from, MADV_POPULATE_WRITE) != 0 && errno == EINVAL)
    unsupported = true;  // a kernel before 5.14
#endif
}

}  // namespace

MimeMessage::MimeMessage(Impl *d) : d_(d) {}

// One block per message: its count, its private part and itself.
struct MimeMessage::Block {
  Impl impl;
  MimeMessage message{&impl};
};

// The aliasing shared_ptr points at the message while owning the whole Block, so count, Impl and
// message come from one allocation.
MimeMessagePtr MimeMessage::make() {
  auto block = std::make_shared<Block>();
  return MimeMessagePtr(block, &block->message);
}

// Every destruction counts toward the deferred heap trim.
MimeMessage::~MimeMessage() { noteFreed(); }

// Builds a new GMime message on every call, so each render of a packed message repeats this work.
gm::Ref<GMimeMessage> MimeMessage::Impl::buildMessage() const {
  gm::ensureInit();
  const packed::Fields plain = packed::unpack(packed, false);
  gm::Ref<GMimeMessage> out(g_mime_message_new(FALSE));
  GMimeMessage *msg = out.get();
  addMailboxes(msg, GMIME_ADDRESS_TYPE_FROM, plain.from);
  addMailboxes(msg, GMIME_ADDRESS_TYPE_SENDER, plain.sender);
  addMailboxes(msg, GMIME_ADDRESS_TYPE_REPLY_TO, plain.replyTo);
  addMailboxes(msg, GMIME_ADDRESS_TYPE_TO, plain.to);
  addMailboxes(msg, GMIME_ADDRESS_TYPE_CC, plain.cc);
  addMailboxes(msg, GMIME_ADDRESS_TYPE_BCC, plain.bcc);
  if (plain.subject) g_mime_message_set_subject(msg, plain.subject->toUtf8().constData(), "utf-8");
  if (date.isValid()) setDate(msg, date);
  auto append = [msg](const char *name, const QString &value) {
    g_mime_object_append_header(GMIME_OBJECT(msg), name, value.toUtf8().constData(), "utf-8");
  };
  if (!plain.messageId.isEmpty()) append("Message-Id", plain.messageId);
  if (!plain.inReplyTo.isEmpty()) append("In-Reply-To", plain.inReplyTo);
  // Extra headers follow Message-Id and In-Reply-To, in insertion order.
  for (const auto &[name, value] : plain.extra) append(name.constData(), value);
  return out;
}

// Address lists are cleaned and emptied of blank addresses. Text fields are made single-line and
// trimmed. A missing or invalid date leaves the message without Date.
MimeMessagePtr MimeMessage::fromEnvelope(MessageMeta meta, Envelope envelope, std::optional<BodyPart> body) {
  MimeMessagePtr m = make();
  m->meta_ = std::move(meta);
  m->d_->source = Source::Envelope;
  packed::Fields p;
  p.structure = std::move(body);
  p.from = cleanAddresses(std::move(envelope.from));
  p.sender = cleanAddresses(std::move(envelope.sender));
  p.replyTo = cleanAddresses(std::move(envelope.replyTo));
  p.to = cleanAddresses(std::move(envelope.to));
  p.cc = cleanAddresses(std::move(envelope.cc));
  p.bcc = cleanAddresses(std::move(envelope.bcc));
  // A null subject stays absent, while an empty one becomes a present, empty Subject.
  if (!envelope.subject.isNull()) p.subject = gm::oneLine(envelope.subject).trimmed();
  if (envelope.date && envelope.date->isValid()) m->d_->date = *envelope.date;
  p.messageId = gm::oneLine(envelope.messageId).trimmed();
  p.inReplyTo = gm::oneLine(envelope.inReplyTo).trimmed();
  m->d_->setPlain(p);
  // Runs after packing, so the heap growth from this row's allocations is covered.
  prefaultHeapGrowth();
  return m;
}

MimeMessagePtr MimeMessage::parse(QByteArray raw, MessageMeta meta) {
  gm::ensureInit();
  // Blank means every byte is what QByteArray::trimmed drops; a copy is never made.
  const bool blank = std::all_of(raw.cbegin(), raw.cend(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
  if (blank) throw MimeError("empty message");
  GMimeMessage *msg = gm::parseMessage(raw);
  if (!msg) throw MimeError("not a MIME message");
  MimeMessagePtr m = make();
  m->d_->msg = gm::Ref<GMimeMessage>(msg);
  bool anyHeader = false;
  // A parse with no header in either list is refused, even when GMime returned a message.
  for (GMimeHeaderList *hl : m->d_->headerLists()) anyHeader |= g_mime_header_list_get_count(hl) > 0;
  if (!anyHeader) throw MimeError("no message header found");
  m->meta_ = std::move(meta);
  m->d_->source = Source::Full;
  m->d_->full = true;
  return m;
}

// Parses only the header block through parse, then relabels the result as Headers with no body.
MimeMessagePtr MimeMessage::parseHeaders(QByteArray headerBlock, MessageMeta meta) {
  gm::ensureInit();
  QByteArray raw = headerBlock;
  // Only the header block counts, even when the server sent a body after it.
  qsizetype end = raw.indexOf("\r\n\r\n");
  const qsizetype lf = raw.indexOf("\n\n");
  // Takes the earlier blank line of either style. For example, "A: 1\nB: 2\n\nbody" ends before
  // "\n\n", which leaves "A: 1\nB: 2".
  if (end < 0 || (lf >= 0 && lf < end)) end = lf;
  if (end >= 0) raw.truncate(end);
  while (raw.endsWith('\n') || raw.endsWith('\r')) raw.chop(1);
  if (raw.trimmed().isEmpty()) throw MimeError("empty header block");
  raw += "\r\n\r\n";
  MimeMessagePtr m = parse(raw, std::move(meta));
  // Overwrites the Full that parse set.
  m->d_->source = Source::Headers;
  m->d_->full = false;
  return m;
}

MimeMessagePtr MimeMessage::fromFields(MessageMeta meta, std::optional<MailAddress> from,
                                       std::optional<QString> subject, std::optional<QDateTime> date,
                                       QString listUnsubscribe) {
  MimeMessagePtr m = make();
  m->meta_ = std::move(meta);
  m->d_->source = Source::Fields;
  packed::Fields p;
  // cleanAddresses may drop a blank sender, leaving From empty.
  if (from) p.from = cleanAddresses({*from});
  if (subject) p.subject = gm::oneLine(*subject).trimmed();
  if (date && date->isValid()) m->d_->date = *date;
  if (!listUnsubscribe.isEmpty()) p.extra.append({"List-Unsubscribe", gm::oneLine(listUnsubscribe).trimmed()});
  m->d_->setPlain(p);
  prefaultHeapGrowth();
  return m;
}

// An exact, case-sensitive match on the flag text.
bool MimeMessage::isSeen() const { return meta_.flags.contains(QStringLiteral("\\Seen")); }

bool MimeMessage::isFull() const { return d_->full; }

bool MimeMessage::hasBody() const { return d_->full || packed::hasStructure(d_->packed); }

// The first value in headerValues order.
std::optional<QString> MimeMessage::header(QByteArrayView name) const {
  const QStringList values = headerValues(name);
  if (values.isEmpty()) return std::nullopt;
  return values.first();
}

namespace {

QString valueOf(GMimeHeader *h, const QByteArray &name) {
  // Address lists are GMime's; every other value is decoded here (split encoded words).
  const QString value = isAddressHeader(name) ? gm::str(g_mime_header_get_value(h))
                                              : gm::decodeUnstructured(g_mime_header_get_raw_value(h));
  return value.trimmed();
}

}  // namespace

QStringList MimeMessage::headerValues(QByteArrayView name) const {
  QStringList out;
  // Only the headers plainHeaders synthesizes can match, for example a References header only when
  // it was added through addHeader.
  if (d_->isPlain()) {
    for (const auto &[n, v] : d_->plainHeaders())
      if (QByteArrayView(n).compare(name, Qt::CaseInsensitive) == 0) out.append(v);
    return out;
  }
  for (GMimeHeaderList *hl : d_->headerLists()) {
    const int n = g_mime_header_list_get_count(hl);
    for (int i = 0; i < n; ++i) {
      GMimeHeader *h = g_mime_header_list_get_header_at(hl, i);
      const QByteArray hname(g_mime_header_get_name(h));
      if (QByteArrayView(hname).compare(name, Qt::CaseInsensitive) == 0) out.append(valueOf(h, hname));
    }
  }
  return out;
}

QList<QPair<QByteArray, QString>> MimeMessage::headers() const {
  if (d_->isPlain()) return d_->plainHeaders();
  QList<QPair<QByteArray, QString>> out;
  for (GMimeHeaderList *hl : d_->headerLists()) {
    const int n = g_mime_header_list_get_count(hl);
    for (int i = 0; i < n; ++i) {
      GMimeHeader *h = g_mime_header_list_get_header_at(hl, i);
      const QByteArray name(g_mime_header_get_name(h));
      out.append({name, valueOf(h, name)});
    }
  }
  return out;
}

void MimeMessage::addHeader(QByteArray name, QString value) {
  // RFC 5322 2.2: printable ASCII other than the colon.
  if (name.isEmpty()) throw MimeError("empty header name");
  for (char c : name)
    if (c < 33 || c > 126 || c == ':') throw MimeError("invalid header name");
  if (d_->isPlain()) {
    // The value is made single-line and trimmed before it is stored.
    d_->editPlain([&](packed::Fields &p) { p.extra.append({name, gm::oneLine(value).trimmed()}); });
    return;
  }
  const QByteArray v = gm::oneLine(value).toUtf8();
  g_mime_object_append_header(GMIME_OBJECT(d_->msg.get()), name.constData(), v.constData(), "utf-8");
}

void MimeMessage::removeHeader(QByteArrayView name) {
  const QByteArray n = name.toByteArray();
  if (d_->isPlain()) {
    const QByteArray lower = n.toLower();
    // Date lives outside the packed record, so it is cleared directly.
    if (lower == "date") d_->date = QDateTime();
    d_->editPlain([&](packed::Fields &p) {
      if (lower == "subject") p.subject.reset();
      if (lower == "message-id") p.messageId.clear();
      if (lower == "in-reply-to") p.inReplyTo.clear();
      const std::pair<const char *, QList<MailAddress> *> lists[] = {
          {"from", &p.from}, {"sender", &p.sender}, {"reply-to", &p.replyTo}, {"to", &p.to}, {"cc", &p.cc}, {"bcc", &p.bcc}};
      for (const auto &[listName, list] : lists)
        if (lower == listName) list->clear();
      // Extra headers with the name are removed as well, case-insensitively.
      p.extra.removeIf([&](const auto &h) { return h.first.toLower() == lower; });
    });
    return;
  }
  for (GMimeHeaderList *hl : d_->headerLists()) {
    // Walks backwards so that removing an entry does not shift the ones still to visit; both the
    // message and body lists are cleaned.
    for (int i = g_mime_header_list_get_count(hl) - 1; i >= 0; --i) {
      GMimeHeader *h = g_mime_header_list_get_header_at(hl, i);
      if (qstricmp(g_mime_header_get_name(h), n.constData()) == 0) g_mime_header_list_remove_at(hl, i);
    }
  }
}

std::optional<QString> MimeMessage::subject() const {
  // A packed subject is already single-line and trimmed from construction.
  if (d_->isPlain()) return packed::subject(d_->packed);
  const std::optional<QString> s = header("Subject");
  if (!s) return std::nullopt;
  return gm::oneLine(*s);
}

QList<MailAddress> MimeMessage::from() const {
  // The same pattern holds for each address accessor: read the packed list, or GMime's parsed list
  // for the type.
  return d_->isPlain() ? packed::addresses(d_->packed, packed::Field::From) : d_->addresses(GMIME_ADDRESS_TYPE_FROM);
}
QList<MailAddress> MimeMessage::sender() const {
  return d_->isPlain() ? packed::addresses(d_->packed, packed::Field::Sender) : d_->addresses(GMIME_ADDRESS_TYPE_SENDER);
}
QList<MailAddress> MimeMessage::replyTo() const {
  return d_->isPlain() ? packed::addresses(d_->packed, packed::Field::ReplyTo) : d_->addresses(GMIME_ADDRESS_TYPE_REPLY_TO);
}
QList<MailAddress> MimeMessage::to() const { return d_->isPlain() ? packed::addresses(d_->packed, packed::Field::To) : d_->addresses(GMIME_ADDRESS_TYPE_TO); }
QList<MailAddress> MimeMessage::cc() const { return d_->isPlain() ? packed::addresses(d_->packed, packed::Field::Cc) : d_->addresses(GMIME_ADDRESS_TYPE_CC); }
QList<MailAddress> MimeMessage::bcc() const {
  return d_->isPlain() ? packed::addresses(d_->packed, packed::Field::Bcc) : d_->addresses(GMIME_ADDRESS_TYPE_BCC);
}

std::optional<QDateTime> MimeMessage::date() const {
  if (d_->isPlain()) return d_->date.isValid() ? std::optional(d_->date) : std::nullopt;
  // Without a Date header there is no date, whatever GMime reports.
  if (!header("Date")) return std::nullopt;
  GDateTime *g = g_mime_message_get_date(d_->msg.get());
  if (!g) return std::nullopt;
  // The UTC offset comes in microseconds; for +0200 it is 7,200,000,000, which divides to 7200 s.
  const QDateTime dt = QDateTime::fromSecsSinceEpoch(g_date_time_to_unix(g), Qt::OffsetFromUTC,
                                                     int(g_date_time_get_utc_offset(g) / G_TIME_SPAN_SECOND));
  if (!dt.isValid()) return std::nullopt;
  return dt;
}

QString MimeMessage::messageId() const {
  if (d_->isPlain()) return packed::text(d_->packed, packed::Field::MessageId);
  return gm::oneLine(header("Message-Id").value_or(QString())).trimmed();
}
QString MimeMessage::inReplyTo() const {
  if (d_->isPlain()) return packed::text(d_->packed, packed::Field::InReplyTo);
  return gm::oneLine(header("In-Reply-To").value_or(QString())).trimmed();
}
QString MimeMessage::references() const {
  // simplified() also collapses runs of blanks between ids into single spaces.
  return gm::oneLine(header("References").value_or(QString())).simplified();
}

// Order is To, then Cc, then Bcc; duplicates are dropped by exact, case-sensitive address string.
QStringList MimeMessage::recipientAddresses() const {
  QStringList out;
  for (const QList<MailAddress> &list : {to(), cc(), bcc()})
    for (const MailAddress &a : list)
      if (!out.contains(a.address)) out.append(a.address);
  return out;
}

// Packed messages use the flag stored at pack time. A full parse counts any attachment, including
// nested ones.
bool MimeMessage::hasAttachments() const {
  if (!d_->structureKnown()) throw MimeError("message structure unknown");
  if (d_->isPlain()) return packed::hasAttachment(d_->packed);
  std::optional<BodyPart> none;
  for (const Entry &e : d_->entries(none))
    if (e.disposition == u"attachment") return true;
  return false;
}

QList<MimePart> MimeMessage::attachments() const {
  if (!d_->structureKnown()) throw MimeError("message structure unknown");
  QList<MimePart> out;
  // tree must outlive the loop because list-row entries and materialize read from it.
  std::optional<BodyPart> tree;
  for (const Entry &e : d_->entries(tree))
    if (e.disposition == u"attachment" && !e.inAttachment) out.append(d_->materialize(e));
  return out;
}

namespace {

BodyPart structureOf(GMimeObject *obj, const QString &id, int depth);

void appendBodyChildren(BodyPart &into, GMimeObject *body, const QString &prefix, int depth) {
  if (!body || depth > kMaxDepth) return;
  if (GMIME_IS_MULTIPART(body)) {
    // The body of an attached message: the multipart shares the message part's number.
    BodyPart mp = structureOf(body, prefix, depth + 1);
    into.children.append(std::move(mp));
  } else {
    into.children.append(structureOf(body, childId(prefix, 1), depth + 1));
  }
}

BodyPart structureOf(GMimeObject *obj, const QString &id, int depth) {
  BodyPart b = gm::partFrom(obj, id, false).structure();
  // A part at the depth limit still gets its own row, just without children.
  if (depth > kMaxDepth) return b;
  if (GMIME_IS_MULTIPART(obj)) {
    const int n = g_mime_multipart_get_count(GMIME_MULTIPART(obj));
    for (int i = 0; i < n; ++i)
      b.children.append(structureOf(g_mime_multipart_get_part(GMIME_MULTIPART(obj), i), childId(id, i + 1), depth + 1));
  } else if (GMIME_IS_MESSAGE_PART(obj)) {
    if (GMimeMessage *inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj)))
      appendBodyChildren(b, g_mime_message_get_mime_part(inner), id, depth + 1);
  }
  return b;
}

}  // namespace

std::optional<BodyPart> MimeMessage::bodyStructure() const {
  // For every non-Full source this is the stored structure, if any.
  if (d_->source != Source::Full) return packed::structure(d_->packed);
  GMimeObject *body = g_mime_message_get_mime_part(d_->msg.get());
  if (!body) return std::nullopt;
  return structureOf(body, GMIME_IS_MULTIPART(body) ? QString() : QStringLiteral("1"), 0);
}

// Blanks and one pair of angle brackets are stripped from both sides, so "<logo.1>" matches a
// Content-Id of " <logo.1> ". The first match in walk order wins, and an empty id matches nothing.
std::optional<MimePart> MimeMessage::partByContentId(QString id) const {
  id = id.trimmed();
  if (id.startsWith(u'<')) id.remove(0, 1);
  if (id.endsWith(u'>')) id.chop(1);
  id = id.trimmed();
  if (id.isEmpty()) return std::nullopt;
  std::optional<BodyPart> tree;
  for (const Entry &e : d_->entries(tree)) {
    QString cid = e.obj ? gm::str(g_mime_object_get_header(e.obj, "Content-Id")) : e.node->id;
    cid = cid.trimmed();
    if (cid.startsWith(u'<')) cid.remove(0, 1);
    if (cid.endsWith(u'>')) cid.chop(1);
    if (cid.trimmed() == id) return d_->materialize(e);
  }
  return std::nullopt;
}

// Exact comparison with the computed numbers; "" finds only a top-level multipart.
std::optional<MimePart> MimeMessage::partByFetchId(QString fetchId) const {
  std::optional<BodyPart> tree;
  for (const Entry &e : d_->entries(tree))
    if (e.id == fetchId) return d_->materialize(e);
  return std::nullopt;
}

std::optional<QString> MimeMessage::textPlain() const { return d_->firstText(u"plain"); }
std::optional<QString> MimeMessage::textHtml() const { return d_->firstText(u"html"); }
std::optional<QString> MimeMessage::bodyAsPlain() const { return d_->bodyText(false); }
std::optional<QString> MimeMessage::bodyAsHtml() const { return d_->bodyText(true); }

QByteArray MimeMessage::render() const {
  // A packed message gets a freshly built GMime message; a parsed one is written as it was parsed.
  const gm::Ref<GMimeMessage> msg = d_->isPlain() ? d_->buildMessage() : d_->msg;
  gm::Ref<GMimeStream> mem(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(GMIME_OBJECT(msg.get()), gm::writeOptions(), mem.get());
  // GMime copies unparsed bodies (a multipart without boundary) as they came.
  return gm::toCrlf(gm::bytesOf(mem.get()));
}

}  // namespace platform::mail
