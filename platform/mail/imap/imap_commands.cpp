// The IMAP commands the hub uses, each over the session's turns.
#include "platform/mail/imap/imap_client.h"

#include <QRegularExpression>
#include <algorithm>
#include <deque>

#include "platform/mail/imap/imap_mailbox.h"
#include "platform/mail/imap/imap_util.h"
#include "platform/mail/imap/modified_utf7.h"
#include "platform/mail/mime/mime_message.h"

namespace platform::mail {

namespace imaputil {

// *all is true only for a non-empty list in which every message has a UID; messages without one
// are left out of the returned list.
QList<quint32> uidsOf(const QList<MessageMeta> &messages, bool *all) {
  QList<quint32> out;
  *all = !messages.isEmpty();
  for (const MessageMeta &m : messages) {
    if (m.uid)
      out.append(*m.uid);
    else
      *all = false;
  }
  return out;
}

// Messages whose sequence number is zero or negative are dropped.
QList<quint32> sequencesOf(const QList<MessageMeta> &messages) {
  QList<quint32> out;
  for (const MessageMeta &m : messages)
    if (m.sequence > 0) out.append(quint32(m.sequence));
  return out;
}

QByteArray imapDate(const QDate &d) {
  static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Day 5 of month 3 gives "5-Mar-" followed by the year; the day is not zero-padded, and month()
  // - 1 indexes the table, so the date must be valid.
  return QByteArray::number(d.day()) + '-' + months[d.month() - 1] + '-' + QByteArray::number(d.year());
}

bool validFetchId(const QString &id) {
  // Accepts dot-separated part numbers of one to nine digits, with no leading zero and at most 41
  // parts: "1.2.10" passes, while "0", "1." and "1..2" fail.
  static const QRegularExpression re(QStringLiteral("^[1-9][0-9]{0,8}(\\.[1-9][0-9]{0,8}){0,40}$"));
  return re.match(id).hasMatch();
}

}  // namespace imaputil

using imaputil::K;
using imaputil::uidsOf;
using imaputil::sequencesOf;

// ---- mailboxes ----

QByteArray ImapClient::mailboxArg(const MailboxPtr &m) const {
  // A null mailbox throws; a stored encodedPath is preferred over encoding the display path again.
  if (!m) throw MailError(K::Protocol, text("no mailbox"));
  return m->encodedPath.isEmpty() ? encodeModifiedUtf7(m->path) : m->encodedPath;
}

// RFC 3501 6.3.8 LIST; RETURN (SPECIAL-USE) per RFC 6154 / RFC 5258 where offered.
QCoro::Task<QList<MailboxPtr>> ImapClient::listMailboxes(QList<MailboxFlag> order) {
  ImapResult res;
  bool done = false;
  // The extended form is tried only when one of the two capabilities is advertised; if the server
  // refuses it, res.ok() is false and the plain LIST below is sent instead.
  if (hasCapability(text("SPECIAL-USE")) || hasCapability(text("LIST-EXTENDED"))) {
    ImapCommand cmd("LIST");
    cmd.string("").string("*").raw("RETURN (SPECIAL-USE)");
    res = co_await run(std::move(cmd));
    done = res.ok();
  }
  if (!done) {
    ImapCommand cmd("LIST");
    cmd.string("").string("*");
    res = co_await execute(std::move(cmd));
  }
  QList<MailboxPtr> listed;
  for (const ImapResponse &u : res.untagged) {
    // Expects (flags) separator name; a line without a flag list or a text name is skipped.
    if (u.name != "LIST" || u.values.size() < 3 || !u.values[0].isList() || !u.values[2].isText()) continue;
    QByteArrayList flags;
    for (const ImapValue &f : u.values[0].items)
      if (f.isAtom()) flags.append(f.bytes);
    const QByteArray path = u.values[2].bytes;
    // The separator comes from the response's first byte; a NIL or empty separator falls back to
    // the account's.
    const QChar sep = u.values[1].isText() && !u.values[1].bytes.isEmpty() ? QChar::fromLatin1(u.values[1].bytes[0])
                                                                          : account_.separator;
    QByteArray name = path;
    if (u.values[1].isText() && !u.values[1].bytes.isEmpty()) {
      // The name is what follows the last separator, so "Work/Reports" gives "Reports"; without a
      // separator, the whole path is the name.
      const qsizetype cut = path.lastIndexOf(u.values[1].bytes[0]);
      if (cut >= 0) name = path.mid(cut + 1);
    }
    MailboxPtr fresh = makeMailbox(name, path, sep, flags);
    // Keep the records others already hold.
    auto same = std::find_if(mailboxes_.begin(), mailboxes_.end(),
                             [&](const MailboxPtr &m) { return m->encodedPath == path; });
    // An existing record with the same encoded path is updated in place and reused, so pointers
    // already held elsewhere see the new flags.
    if (same != mailboxes_.end()) {
      (*same)->flags = fresh->flags;
      (*same)->separator = sep;
      fresh = *same;
    }
    // A path the server lists twice is added only once.
    if (std::none_of(listed.begin(), listed.end(), [&](const MailboxPtr &m) { return m->encodedPath == path; }))
      listed.append(fresh);
  }
  // mailboxes_ is replaced by this listing, so a mailbox the server no longer lists drops out of
  // it.
  mailboxes_ = orderMailboxes(listed, order);
  QList<MailboxPtr> result = mailboxes_;  // a copy: co_return would move from the member (g++ 12)
  co_return result;
}

// RFC 3501 6.3.3 CREATE and 6.3.6 SUBSCRIBE, inside the personal namespace (RFC 2342).
QCoro::Task<MailboxPtr> ImapClient::createMailbox(QString path) {
  QString full = path;
  // The personal prefix is added unless the path already starts with it or is INBOX (any case):
  // prefix "INBOX." and "Work" give "INBOX.Work".
  if (!personalPrefix_.isEmpty() && !full.startsWith(personalPrefix_) &&
      full.compare(text("INBOX"), Qt::CaseInsensitive) != 0)
    full = personalPrefix_ + full;
  const QByteArray encoded = encodeModifiedUtf7(full);
  ImapCommand create("CREATE");
  create.mailbox(encoded);
  ImapResult r = co_await run(std::move(create));
  // An ALREADYEXISTS code counts as success, so creating an existing mailbox still subscribes to
  // it and returns a record.
  if (!r.ok() && r.code != "ALREADYEXISTS") throw imaputil::refused(r.text, "create refused");
  ImapCommand sub("SUBSCRIBE");
  sub.mailbox(encoded);
  co_await run(std::move(sub));  // not being subscribed does not stop anything
  // A known record is returned first; otherwise a new one without flags is made, named after the
  // last account separator, and appended to mailboxes_ unsorted.
  for (const MailboxPtr &m : mailboxes_)
    if (m->encodedPath == encoded) co_return m;
  const QChar sep = account_.separator;
  const qsizetype cut = encoded.lastIndexOf(char(sep.unicode()));
  MailboxPtr m = makeMailbox(cut >= 0 ? encoded.mid(cut + 1) : encoded, encoded, sep, {});
  mailboxes_.append(m);
  co_return m;
}

// RFC 3501 6.3.1 SELECT.
QCoro::Task<MailboxPtr> ImapClient::select(MailboxPtr mailbox) {
  const QByteArray arg = mailboxArg(mailbox);
  // The turn is held for the whole selection, so no other command runs between SELECT and reading
  // its answers; leaveIdle ends IDLE before sending.
  const TurnQueue::Turn turn = co_await turns_.take();
  co_await leaveIdle();
  // exists_ is read back after the command as the message count, so it is zeroed along with
  // announced_ before SELECT is sent.
  selected_ = mailbox;
  exists_ = announced_ = 0;
  ImapCommand cmd("SELECT");
  cmd.mailbox(arg);
  ImapResult r;
  try {
    r = co_await runHeld(std::move(cmd));
  } catch (...) {
    // On any failure, including a refusal below, selected_ is cleared so no mailbox counts as
    // selected.
    selected_.reset();
    throw;
  }
  if (!r.ok()) {
    selected_.reset();
    throw imaputil::refused(r.text, "select refused");
  }
  for (const ImapResponse &u : r.untagged) {
    if (u.codeArgs.isEmpty()) continue;
    // Unparseable UIDVALIDITY or UIDNEXT values become 0.
    if (u.code == "UIDVALIDITY") mailbox->uidValidity = parseNumber(u.codeArgs[0].bytes).value_or(0);
    if (u.code == "UIDNEXT") mailbox->uidNext = parseNumber(u.codeArgs[0].bytes).value_or(0);
  }
  // The unsigned count is clamped to the largest int.
  mailbox->messageCount = int(qMin<quint32>(exists_, quint32(std::numeric_limits<int>::max())));
  // Messages present at selection count as already announced, so the watch reports only later
  // arrivals.
  announced_ = exists_;
  co_return mailbox;
}

// ---- fetching ----

MimeMessagePtr ImapClient::toMessage(FetchData &&f) const {
  return MimeMessage::fromEnvelope(std::move(f.meta), f.envelope ? std::move(*f.envelope) : Envelope(),
                                   std::move(f.body));
}

namespace {

// Folds a later FETCH response for the same message into what came before (a server may split
// one message's data over several).
void mergeFetch(FetchData &m, FetchData f) {
  // Only fields present in the later answer overwrite earlier ones; flags are taken only when
  // hasFlags, so an answer without FLAGS keeps the earlier flags, and sections are added or
  // replaced by key.
  if (f.meta.uid) m.meta.uid = f.meta.uid;
  if (f.hasFlags) {
    m.meta.flags = f.meta.flags;
    m.hasFlags = true;
  }
  if (f.meta.size) m.meta.size = f.meta.size;
  if (f.meta.internalDate.isValid()) m.meta.internalDate = f.meta.internalDate;
  if (f.envelope) m.envelope = std::move(f.envelope);
  if (f.body) m.body = std::move(f.body);
  for (auto it = f.sections.cbegin(); it != f.sections.cend(); ++it) m.sections.insert(it.key(), it.value());
}

// bySequence maps a sequence number to its index in out: the first answer is appended, and later
// ones are merged into it. Deque indexes stay valid as rows are pushed.
void addFetch(FetchData f, std::deque<FetchData> *out, QHash<int, qsizetype> *bySequence) {
  const auto known = bySequence->constFind(f.meta.sequence);
  if (known == bySequence->constEnd()) {
    bySequence->insert(f.meta.sequence, qsizetype(out->size()));
    out->push_back(std::move(f));
    return;
  }
  mergeFetch((*out)[*known], std::move(f));
}

// What a row was made from, for making it again with more.
FetchData fetchOf(const MimeMessage &m) {
  // hasFlags is set so the message's flags count as known when later answers are merged in.
  FetchData f;
  f.meta = m.meta();
  f.hasFlags = true;
  Envelope &e = f.envelope.emplace();
  e.date = m.date();
  // A subject that is present but null becomes an empty string, so it stays present rather than
  // missing.
  if (const auto subject = m.subject()) e.subject = subject->isNull() ? QStringLiteral("") : *subject;
  e.from = m.from();
  e.sender = m.sender();
  e.replyTo = m.replyTo();
  e.to = m.to();
  e.cc = m.cc();
  e.bcc = m.bcc();
  e.inReplyTo = m.inReplyTo();
  e.messageId = m.messageId();
  f.body = m.bodyStructure();
  return f;
}

// A FETCH answer's data when it is about a message asked for: one of `uids` when given, else a
// sequence number in lo..hi. Throws on a malformed answer.
std::optional<FetchData> wantedFetch(const ImapResponse &u, const QSet<quint32> &uids, quint32 lo, quint32 hi) {
  FetchData f;
  QString why;
  // Any malformed FETCH throws, which abandons the whole command's decoding.
  if (!decodeFetch(u, &f, &why)) throw MailError(MailError::Kind::Protocol, text("malformed response: ") + why);
  const quint32 seq = quint32(f.meta.sequence);
  // Without uids, the sequence range decides: with lo 41 and hi 60, sequence 40 is dropped. With
  // uids, an answer without a UID is dropped, as are unsolicited FETCH responses about other
  // messages.
  if (uids.isEmpty() ? (seq >= lo && seq <= hi) : (f.meta.uid && uids.contains(*f.meta.uid))) return f;
  return std::nullopt;
}

}  // namespace

// RFC 3501 6.4.5 FETCH (6.4.8 UID FETCH), decoded as the answers arrive.
QCoro::Task<std::deque<FetchData>> ImapClient::fetchData(ImapCommand command, QSet<quint32> uids, quint32 lo,
                                                         quint32 hi) {
  std::deque<FetchData> rows;
  QHash<int, qsizetype> bySequence;
  // Decoded as they arrive: a listing of many messages is never held as parsed trees.
  auto sink = [&rows, &bySequence, &uids, lo, hi](const ImapResponse &u) {
    if (u.name != "FETCH") return false;
    if (auto f = wantedFetch(u, uids, lo, hi)) addFetch(std::move(*f), &rows, &bySequence);
    return true;
  };
  // The command's result is not checked here; rows are gathered only through the sink.
  co_await execute(std::move(command), sink);
  co_return rows;
}

// Each answer becomes its row as it arrives, so the decoder's strings and lists are freed while
// the next answer reuses their blocks. Made after the whole answer, 100,000 rows freed them with
// nothing of their sizes asked for, and the allocator stopped the event loop for 15-50 ms to
// sort them all in one call.
QCoro::Task<QList<MimeMessagePtr>> ImapClient::fetchRows(ImapCommand command, QSet<quint32> uids, quint32 lo,
                                                         quint32 hi) {
  // Takes the turn and leaves IDLE, then does the work in fetchRowsHeld, which fetchPage calls
  // directly because it already holds the turn.
  const TurnQueue::Turn turn = co_await turns_.take();
  co_await leaveIdle();
  QList<MimeMessagePtr> rows = co_await fetchRowsHeld(std::move(command), std::move(uids), lo, hi);
  co_return rows;
}

QCoro::Task<QList<MimeMessagePtr>> ImapClient::fetchRowsHeld(ImapCommand command, QSet<quint32> uids, quint32 lo,
                                                             quint32 hi) {
  QList<MimeMessagePtr> rows;
  QHash<int, qsizetype> bySequence;
  // Each sequence number gets its index in rows on its first answer; the row stays null until an
  // envelope arrives, with the partial data kept in early.
  QHash<int, FetchData> early;  // answers that came before their envelope; their row is null
  auto sink = [&](const ImapResponse &u) {
    if (u.name != "FETCH") return false;
    std::optional<FetchData> answer = wantedFetch(u, uids, lo, hi);
    if (!answer) return true;
    FetchData &f = *answer;
    const int seq = f.meta.sequence;
    const auto known = bySequence.constFind(seq);
    if (known == bySequence.constEnd()) {
      bySequence.insert(seq, rows.size());
      if (f.envelope) {
        rows.append(toMessage(std::move(f)));
      } else {
        rows.append(nullptr);
        early.insert(seq, std::move(f));
      }
      return true;
    }
    MimeMessagePtr &row = rows[*known];
    // A null row means no envelope yet: the answer is merged into early, and the row is built once
    // the envelope is there.
    if (!row) {
      FetchData &before = early[seq];
      mergeFetch(before, std::move(f));
      if (before.envelope) {
        row = toMessage(std::move(before));
        early.remove(seq);
      }
      return true;
    }
    // A built row is turned back into FetchData and merged; it is rebuilt only when an envelope or
    // body structure arrived, so a later answer carrying only FLAGS just replaces its meta in
    // place.
    FetchData all = fetchOf(*row);
    const bool shape = f.envelope || f.body;
    mergeFetch(all, std::move(f));
    if (shape)
      row = toMessage(std::move(all));
    else
      row->meta() = std::move(all.meta);
    return true;
  };
  const ImapResult r = co_await runHeld(std::move(command), sink);
  if (!r.ok()) throw imaputil::refused(r.text, "command refused");
  // Rows whose envelope never came are dropped, so there can be fewer rows than answered messages.
  rows.removeIf([](const MimeMessagePtr &m) { return !m; });
  co_return rows;
}

// RFC 3501 6.4.5 FETCH of a sequence range, newest page first.
QCoro::Task<QList<MimeMessagePtr>> ImapClient::fetchPage(int page, int pageSize) {
  QList<MimeMessagePtr> out;
  const TurnQueue::Turn turn = co_await turns_.take();
  co_await leaveIdle();
  // The check runs after taking the turn, so selected_ cannot change in between.
  if (!selected_) throw MailError(K::Protocol, text("no mailbox selected"));
  const qint64 n = exists_;
  if (page < 1 || pageSize < 1 || n == 0) co_return out;
  // With 100 messages and a page size of 20, page 2 covers 61:80 and page 5 covers 1:20; page 6
  // gives hi 0 and an empty list.
  const qint64 hi = n - qint64(pageSize) * (page - 1);
  const qint64 lo = std::max<qint64>(1, n - qint64(pageSize) * page + 1);
  if (hi < 1) co_return out;
  ImapCommand cmd("FETCH");
  cmd.raw(QByteArray::number(lo) + ':' + QByteArray::number(hi))
      .raw("(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)");
  out = co_await fetchRowsHeld(std::move(cmd), {}, quint32(lo), quint32(hi));
  // Listed now: the watch must not announce these again.
  if (page == 1) announced_ = std::max(announced_, quint32(hi));
  co_return out;
}

// RFC 3501 6.4.8 UID FETCH of the listing items.
QCoro::Task<QList<MimeMessagePtr>> ImapClient::fetchByUids(QList<quint32> uids) {
  QList<MimeMessagePtr> out;
  if (uids.isEmpty()) co_return out;
  ImapCommand cmd("UID FETCH");
  cmd.sequenceSet(uids).raw("(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)");
  // The set limits the rows to the UIDs asked for.
  out = co_await fetchRows(std::move(cmd), QSet<quint32>(uids.begin(), uids.end()));
  co_return out;
}

// RFC 3501 6.4.8 UID FETCH: envelopes, then BODY.PEEK[] (never setting \Seen) of the small ones.
QCoro::Task<QList<MimeMessagePtr>> ImapClient::fetchWholeIfSmall(QList<quint32> uids) {
  QList<MimeMessagePtr> out;
  if (uids.isEmpty()) co_return out;
  ImapCommand first("UID FETCH");
  // The first pass asks only for sizes and envelopes, so no body is downloaded before its size is
  // known.
  first.sequenceSet(uids).raw("(UID FLAGS RFC822.SIZE ENVELOPE)");
  const QSet<quint32> wanted(uids.begin(), uids.end());
  const std::deque<FetchData> items = co_await fetchData(std::move(first), wanted);
  QList<quint32> small;
  for (const FetchData &f : items)
    if (f.envelope && wanted.contains(*f.meta.uid) && f.meta.size && *f.meta.size < options_.downloadLimit)
      small.append(*f.meta.uid);
  QHash<quint32, QByteArray> bodies;
  if (!small.isEmpty()) {
    ImapCommand second("UID FETCH");
    second.sequenceSet(small).raw("(UID BODY.PEEK[])");
    const std::deque<FetchData> whole =
        co_await fetchData(std::move(second), QSet<quint32>(small.begin(), small.end()));
    for (const FetchData &f : whole) {
      // BODY[] is stored under the empty section key.
      const auto it = f.sections.constFind(QByteArray());
      if (it != f.sections.constEnd()) bodies.insert(*f.meta.uid, *it);
    }
  }
  for (const FetchData &f : items) {
    if (!f.envelope || !wanted.contains(*f.meta.uid)) continue;
    const auto body = bodies.constFind(*f.meta.uid);
    MimeMessagePtr m;
    if (body != bodies.constEnd()) {
      try {
        m = MimeMessage::parse(*body, f.meta);
      } catch (const std::exception &) {
        m = nullptr;  // an unreadable body: the envelope row stands
      }
    }
    // Rows follow the order of the first pass's answers; a message without a usable whole body
    // gets its envelope row.
    out.append(m ? m : toMessage(FetchData(f)));
  }
  co_return out;
}

QCoro::Task<std::deque<FetchData>> ImapClient::fetchOne(MessageMeta message, QByteArray items) {
  // Addressed by UID when there is one, else by sequence number; with neither it throws. In UID
  // mode seq is 0, since the UID set does the filtering.
  ImapCommand cmd(message.uid ? "UID FETCH" : "FETCH");
  if (message.uid)
    cmd.number(*message.uid);
  else if (message.sequence > 0)
    cmd.number(quint32(message.sequence));
  else
    throw MailError(K::Protocol, text("message without number"));
  cmd.raw(std::move(items));
  QSet<quint32> uid;
  if (message.uid) uid.insert(*message.uid);
  const quint32 seq = message.uid ? 0 : quint32(message.sequence);
  std::deque<FetchData> out = co_await fetchData(std::move(cmd), uid, seq, seq);
  co_return out;
}

// RFC 3501 6.4.5 FETCH BODY.PEEK[].
QCoro::Task<MimeMessagePtr> ImapClient::fetchWhole(MessageMeta message) {
  QByteArray what = "(UID FLAGS BODY.PEEK[])";
  const std::deque<FetchData> items = co_await fetchOne(message, std::move(what));
  for (const FetchData &f : items) {
    // The first matching answer carrying BODY[] wins; its flags replace the given ones only when
    // FLAGS came, and its UID fills a missing one.
    if (message.uid && f.meta.uid != message.uid) continue;
    if (!message.uid && f.meta.sequence != message.sequence) continue;
    const auto it = f.sections.constFind(QByteArray());
    if (it == f.sections.constEnd()) continue;
    MessageMeta meta = message;
    if (f.hasFlags) meta.flags = f.meta.flags;
    if (!meta.uid) meta.uid = f.meta.uid;
    co_return MimeMessage::parse(*it, meta);
  }
  // Throws Refused when no answer carried the body.
  throw MailError(K::Refused, text("message not found"));
}

// RFC 3501 6.4.5 FETCH BODY.PEEK[n.MIME] and BODY.PEEK[n].
QCoro::Task<FetchedPart> ImapClient::fetchPart(MessageMeta message, QString fetchId) {
  // The id goes unquoted inside BODY.PEEK[...], so it must match the part-number pattern before it
  // is placed there.
  if (!imaputil::validFetchId(fetchId)) throw MailError(K::Protocol, text("invalid part number"));
  const QByteArray id = fetchId.toLatin1();
  QByteArray what = "(UID BODY.PEEK[" + id + ".MIME] BODY.PEEK[" + id + "])";
  const std::deque<FetchData> items = co_await fetchOne(message, std::move(what));
  for (const FetchData &f : items) {
    if (message.uid && f.meta.uid != message.uid) continue;
    const auto body = f.sections.constFind(id);
    if (body == f.sections.constEnd()) continue;
    FetchedPart part;
    part.fetchId = fetchId;
    // Sections are keyed as asked, e.g. "1.2" and "1.2.MIME"; the header is empty when the server
    // sent no MIME section.
    part.header = f.sections.value(id + ".MIME");
    part.body = *body;
    co_return part;
  }
  throw MailError(K::Refused, text("message part not found"));
}

// ---- sort and search ----

// RFC 5256 3 UID SORT (REVERSE DATE).
QCoro::Task<QList<quint32>> ImapClient::sortByDateDescending(std::optional<QDate> since) {
  // Without SORT this throws Unsupported rather than sorting locally.
  if (!hasCapability(text("SORT"))) throw MailError(K::Unsupported, text("server cannot sort"));
  ImapCommand cmd("UID SORT");
  cmd.raw("(REVERSE DATE)").raw("UTF-8");
  // A missing or invalid date searches ALL.
  if (since && since->isValid())
    cmd.raw("SINCE").raw(imaputil::imapDate(*since));
  else
    cmd.raw("ALL");
  const ImapResult r = co_await execute(std::move(cmd));
  QList<quint32> out;
  for (const ImapResponse &u : r.untagged) {
    if (u.name != "SORT") continue;
    // UIDs come from the decoder's numbers plus any atom values; a non-atom or a zero value
    // throws.
    out += u.numbers;
    for (const ImapValue &v : u.values) {
      const auto n = parseNzNumber(v.bytes);
      if (!v.isAtom() || !n) throw MailError(K::Protocol, text("malformed response: bad UID"));
      out.append(*n);
    }
  }
  co_return out;
}

namespace {

// Control characters change what a server matches (a NUL made Dovecot match every message);
// tab stays, as white space.
QString searchableText(const QString &text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    // Drops C0 controls except tab, DEL, and the C1 range, so "a\0b" is searched as "ab".
    if ((u < 0x20 && u != u'\t') || (u >= 0x7f && u <= 0x9f)) continue;
    out += c;
  }
  return out;
}

}  // namespace

// RFC 3501 6.4.4 SEARCH (UID SEARCH, 6.4.8), CHARSET UTF-8 for text outside ASCII.
QCoro::Task<QList<MimeMessagePtr>> ImapClient::search(QString query, int pageSize) {
  if (!selected_) throw MailError(K::Protocol, text("no mailbox selected"));
  const QByteArray needle = searchableText(query).toUtf8();
  QList<MimeMessagePtr> out;
  // A query that was nothing but control characters sends no command.
  if (needle.isEmpty()) co_return out;
  // With CR, LF and NUL already removed, needsLiteral is true here only for 8-bit bytes, which
  // need CHARSET UTF-8.
  const bool ascii = !ImapCommand::needsLiteral(needle);
  // This choice decides whether the ids below are UIDs or sequence numbers, through to the FETCH.
  const bool byUid = hasCapability(text("UIDPLUS"));
  const QByteArray verb = byUid ? "UID SEARCH" : "SEARCH";
  ImapCommand first(verb);
  if (!ascii) first.raw("CHARSET UTF-8");
  first.raw("TEXT").string(needle);
  ImapResult r = co_await run(std::move(first));
  // If the server refuses the TEXT search, it is retried on the sender and subject, matching TO
  // instead of FROM in a Sent mailbox.
  if (!r.ok()) {
    ImapCommand second(verb);
    if (!ascii) second.raw("CHARSET UTF-8");
    const bool sent = selected_ && selected_->flags.has(MailboxFlag::Sent);
    second.raw("OR").raw(sent ? "TO" : "FROM").string(needle).raw("SUBJECT").string(needle);
    r = co_await execute(std::move(second));
  }
  QList<quint32> ids;
  for (const ImapResponse &u : r.untagged) {
    if (u.name != "SEARCH") continue;
    ids += u.numbers;
    for (const ImapValue &v : u.values) {
      if (v.isList()) continue;  // (MODSEQ n)
      const auto n = parseNzNumber(v.bytes);
      if (!v.isAtom() || !n) throw MailError(K::Protocol, text("malformed response: bad number"));
      ids.append(*n);
    }
  }
  if (ids.isEmpty() || pageSize < 1) co_return out;
  // Only the first pageSize ids, in the server's order, are fetched.
  if (ids.size() > pageSize) ids = ids.first(pageSize);
  ImapCommand fetch(byUid ? "UID FETCH" : "FETCH");
  fetch.sequenceSet(ids).raw("(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)");
  if (byUid) {
    out = co_await fetchRows(std::move(fetch), QSet<quint32>(ids.begin(), ids.end()));
  } else {
    // By sequence, answers are filtered by the range from the smallest to the largest id.
    const auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
    out = co_await fetchRows(std::move(fetch), {}, *lo, *hi);
  }
  co_return out;
}

// ---- flags, moves, deletion, append ----

// RFC 3501 6.4.6 STORE (6.4.8 UID STORE).
QCoro::Task<void> ImapClient::storeFlags(QList<MessageMeta> messages, QStringList flags, bool add) {
  if (messages.isEmpty()) co_return;
  bool allUid = false;
  // If any message lacks a UID, all are addressed by sequence number; sequenceSet throws on an
  // empty list, so a batch with no usable numbers fails before anything is sent.
  const QList<quint32> uids = uidsOf(messages, &allUid);
  ImapCommand cmd(allUid ? "UID STORE" : "STORE");
  cmd.sequenceSet(allUid ? uids : sequencesOf(messages)).raw(add ? "+FLAGS" : "-FLAGS").flagList(flags);
  co_await execute(std::move(cmd));
}

// RFC 6851 UID MOVE, else COPY, \Deleted and EXPUNGE.
QCoro::Task<void> ImapClient::moveMessages(QList<quint32> uids, MailboxPtr target) {
  if (uids.isEmpty()) co_return;
  const QByteArray to = mailboxArg(target);
  // MOVE is used when advertised; otherwise the messages are copied, marked \Deleted and expunged,
  // in that order.
  if (hasCapability(text("MOVE"))) {
    ImapCommand cmd("UID MOVE");
    cmd.sequenceSet(uids).mailbox(to);
    co_await execute(std::move(cmd));
    co_return;
  }
  co_await copyMessages(uids, target);
  ImapCommand store("UID STORE");
  store.sequenceSet(uids).raw("+FLAGS.SILENT").raw("(\\Deleted)");
  co_await execute(std::move(store));
  // With UIDPLUS only these UIDs are expunged; without it, plain EXPUNGE removes every \Deleted
  // message in the selected mailbox.
  co_await expunge(uids);
}

// RFC 3501 6.4.7 COPY (6.4.8 UID COPY).
QCoro::Task<void> ImapClient::copyMessages(QList<quint32> uids, MailboxPtr target) {
  if (uids.isEmpty()) co_return;
  ImapCommand cmd("UID COPY");
  cmd.sequenceSet(uids).mailbox(mailboxArg(target));
  co_await execute(std::move(cmd));
}

// RFC 3501 6.4.6 STORE +FLAGS.SILENT (\Deleted), then the expunge below.
QCoro::Task<void> ImapClient::deleteMessages(QList<MessageMeta> messages) {
  if (messages.isEmpty()) co_return;
  bool allUid = false;
  const QList<quint32> uids = uidsOf(messages, &allUid);
  ImapCommand store(allUid ? "UID STORE" : "STORE");
  store.sequenceSet(allUid ? uids : sequencesOf(messages)).raw("+FLAGS.SILENT").raw("(\\Deleted)");
  co_await execute(std::move(store));
  // UID EXPUNGE needs UIDs, so a batch addressed by sequence number always uses plain EXPUNGE.
  if (allUid)
    co_await expunge(uids);
  else
    co_await execute(ImapCommand("EXPUNGE"));
}

// RFC 4315 2.1 UID EXPUNGE, else RFC 3501 6.4.3 EXPUNGE.
QCoro::Task<void> ImapClient::expunge(QList<quint32> uids) {
  if (!uids.isEmpty() && hasCapability(text("UIDPLUS"))) {
    ImapCommand cmd("UID EXPUNGE");
    cmd.sequenceSet(uids);
    co_await execute(std::move(cmd));
  } else {
    co_await execute(ImapCommand("EXPUNGE"));
  }
}

// RFC 3501 6.4.6 STORE 1:* +FLAGS.SILENT (\Deleted) and 6.4.3 EXPUNGE.
QCoro::Task<void> ImapClient::deleteAll() {
  if (!selected_) throw MailError(K::Protocol, text("no mailbox selected"));
  // An empty mailbox sends nothing; otherwise 1:* marks every message before the expunge.
  if (exists_ == 0) co_return;
  ImapCommand store("STORE");
  store.raw("1:*").raw("+FLAGS.SILENT").raw("(\\Deleted)");
  co_await execute(std::move(store));
  co_await execute(ImapCommand("EXPUNGE"));
}

// RFC 3501 6.3.11 APPEND.
QCoro::Task<void> ImapClient::append(MailboxPtr mailbox, QByteArray raw, QStringList flags) {
  ImapCommand cmd("APPEND");
  cmd.mailbox(mailboxArg(mailbox));
  // The message always goes as a literal, even when it is plain ASCII, and a large one waits for
  // the server's "+".
  if (!flags.isEmpty()) cmd.flagList(flags);
  cmd.literal(std::move(raw));
  co_await execute(std::move(cmd));
}

}  // namespace platform::mail
