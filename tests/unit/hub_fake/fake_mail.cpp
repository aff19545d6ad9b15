/*
 * An in-memory IMAP/POP server double for unit tests: FakeMailServer holds folders, per-path
 * message lists, gates, scripted failures, counters and a log, and each FakeMailClient runs the
 * MailClient calls against one shared server. Most calls first pass through step(), which logs a
 * line, waits on any gate set up for that step, and then throws any scripted failure, so tests can
 * pause, fail or check the order of calls. Message calls act on the mailbox given by
 * selectedPath(), which select() sets up by storing selected_. Flags such as pop, movesTakeEffect
 * and createdFolderListed change how the calls behave.
 */
#include "tests/unit/hub_fake/fake_mail.h"

#include <algorithm>

#include "platform/mail/imap/imap_mailbox.h"
#include "platform/mail/imap/modified_utf7.h"
#include "platform/mail/net/signal_wait.h"

namespace hubfake {

namespace {

QString s(const char *t) { return QString::fromUtf8(t); }

// Returns at once if the gate is already open; otherwise it raises the waiting count only while
// suspended and resumes on the gate's opened signal.
QCoro::Task<void> pass(std::shared_ptr<Gate> gate) {
  if (gate->isOpen) co_return;
  ++gate->waiting;
  co_await signalWait(gate.get(), &Gate::opened);
  --gate->waiting;
}

// A message without an attachment is a single text/plain part; with one, it becomes
// multipart/mixed holding that text part and a base64 PDF part.
BodyPart structureOf(const FakeMessage &m) {
  BodyPart text;
  text.type = s("text");
  text.subtype = s("plain");
  text.params = {{s("charset"), s("utf-8")}};
  text.encoding = s("7bit");
  if (!m.attachment) return text;
  BodyPart file;
  file.type = s("application");
  file.subtype = s("pdf");
  file.params = {{s("name"), s("report.pdf")}};
  file.encoding = s("base64");
  file.disposition = s("attachment");
  file.dispositionParams = {{s("filename"), s("report.pdf")}};
  BodyPart top;
  top.type = s("multipart");
  top.subtype = s("mixed");
  top.children = {text, file};
  return top;
}

}  // namespace

// Joins UIDs with commas, e.g. {3, 7} gives "3,7", in the form used by the log lines.
QString uidText(const QList<quint32> &uids) {
  QStringList out;
  for (quint32 u : uids) out << QString::number(u);
  return out.join(QLatin1Char(','));
}

// Creates the gate on first use and returns the same one for later calls with that name, so a test
// can hold a gate before any client reaches the step.
std::shared_ptr<Gate> FakeMailServer::gate(const QString &step) {
  std::shared_ptr<Gate> &g = gates[step];
  if (!g) g = std::make_shared<Gate>();
  return g;
}

// Appends UIDs 1..n with message n dated exactly at newest and each earlier one fillSecondsApart
// before it; e.g. n=3 puts message 1 at newest minus two gaps. Calling it twice on one path
// appends a second run with the same UIDs.
void FakeMailServer::fill(const QString &path, int n, const QDateTime &newest) {
  QList<FakeMessage> &list = mail[path];
  for (int i = 1; i <= n; ++i) {
    FakeMessage m;
    m.uid = quint32(i);
    m.date = newest.addSecs(fillSecondsApart * (i - n));
    m.subject = QStringLiteral("m%1").arg(i);
    m.from = {QStringLiteral("Sender %1").arg(i), QStringLiteral("s%1@example.org").arg(i)};
    list.append(m);
  }
}

FakeMailClient::FakeMailClient(std::shared_ptr<FakeMailServer> server, MailAccount account, ClientOptions options)
    : MailClient(std::move(account), std::move(options)), server_(std::move(server)) {
  // A client whose download limit equals this value counts as a preview client, and its log lines
  // are prefixed with "preview ".
  preview_ = options_.downloadLimit == 61440;
  ++server_->clientsMade;
}

// A UID of 0 is left unset in the meta, and an empty sender address leaves the envelope with no
// from list.
MimeMessagePtr FakeMailClient::listed(const FakeMessage &m, int sequence, bool structure) {
  MessageMeta meta;
  meta.sequence = sequence;
  if (m.uid) meta.uid = m.uid;
  meta.flags = m.flags;
  meta.size = m.size;
  meta.internalDate = m.date;
  Envelope e;
  e.date = m.date;
  e.subject = m.subject;
  if (!m.from.address.isEmpty()) e.from = {m.from};
  if (structure) return MimeMessage::fromEnvelope(meta, e, structureOf(m));
  return MimeMessage::fromEnvelope(meta, e);
}

QCoro::Task<void> FakeMailClient::step(QString name) {
  server_->log << (preview_ ? s("preview ") : QString()) + name;
  const QString head = name.section(QLatin1Char(' '), 0, 0);
  // Gate and failure key: the first word, except select, which is keyed per folder; e.g. "page 2"
  // gives "page" and "select INBOX" gives "select:INBOX".
  const QString key = head == s("select") ? s("select:") + name.section(QLatin1Char(' '), 1) : head;
  // A gate named plain "select" holds every select before the per-folder gate is checked.
  if (head == s("select") && server_->gates.contains(head)) co_await pass(server_->gates.value(head));
  if (server_->gates.contains(key)) co_await pass(server_->gates.value(key));
  if (!server_->failures.contains(key)) co_return;
  // A scripted failure is raised only after any gates have opened; connect failures are auth
  // errors and all others are refusals.
  const MailError::Kind kind = key == s("connect") ? MailError::Kind::Auth : MailError::Kind::Refused;
  throw MailError(kind, server_->failures.value(key));
}

QCoro::Task<void> FakeMailClient::connectToServer() {
  if (preview_) ++server_->previewConnects;
  // connected_ is set only once the step succeeds, so a failed connect leaves the client
  // unconnected.
  co_await step(s("connect"));
  connected_ = true;
}

QCoro::Task<void> FakeMailClient::disconnectFromServer() {
  connected_ = false;
  watching_ = false;
  co_return;
}

bool FakeMailClient::hasCapability(const QString &name) const {
  // A POP server reports no capabilities at all; names are matched in upper case.
  return !server_->pop && server_->capabilities.contains(name.toUpper());
}

QCoro::Task<QList<MailboxPtr>> FakeMailClient::listMailboxes(QList<MailboxFlag> order) {
  server_->log << s("list");
  QList<MailboxPtr> list;
  for (const FakeFolder &f : server_->folders) {
    const QByteArray encoded = encodeModifiedUtf7(f.path);
    // The mailbox name is the encoded path after its last '/', or the whole path when it has none.
    MailboxPtr m = makeMailbox(encoded.mid(encoded.lastIndexOf('/') + 1), encoded, QLatin1Char('/'), {});
    for (MailboxFlag flag : f.flags) m->flags.add(flag);
    m->messageCount = int(server_->mail.value(f.path).size());
    list.append(m);
  }
  mailboxes_ = orderMailboxes(list, order);
  QList<MailboxPtr> out = mailboxes_;
  co_return out;
}

QCoro::Task<MailboxPtr> FakeMailClient::createMailbox(QString path) {
  co_await step(s("create ") + path);
  if (server_->pop) throw MailError(MailError::Kind::Unsupported, s("POP does not support folders."));
  // The new folder appears in later listings only when the server is set to list created folders.
  if (server_->createdFolderListed) server_->folders.append({path, {}});
  const QByteArray encoded = encodeModifiedUtf7(path);
  MailboxPtr m = makeMailbox(encoded, encoded, QLatin1Char('/'), {});
  co_return m;
}

QCoro::Task<MailboxPtr> FakeMailClient::select(MailboxPtr mailbox) {
  co_await step(s("select ") + mailbox->path);
  // This check runs after the step, so a select on an unconnected client is still logged and gated
  // before it fails.
  if (!connected_) throw MailError::connectionClosed();
  mailbox->messageCount = int(server_->mail.value(mailbox->path).size());
  mailbox->uidValidity = server_->uidValidity.value(mailbox->path, 1);
  selected_ = mailbox;
  co_return mailbox;
}

QCoro::Task<QList<MimeMessagePtr>> FakeMailClient::fetchPage(int page, int pageSize) {
  co_await step(s("page ") + QString::number(page));
  const QList<FakeMessage> all = server_->mail.value(selectedPath());
  const int count = int(all.size());
  // Pages count back from the newest sequence number; e.g. with 120 messages and pageSize 50, page
  // 1 is 71..120, page 2 is 21..70, page 3 is clamped to 1..20, and page 4 has hi < lo and returns
  // nothing. Each page is returned in ascending sequence order.
  const int hi = count - pageSize * (page - 1), lo = std::max(1, count - pageSize * page + 1);
  QList<MimeMessagePtr> out;
  for (int seq = lo; seq <= hi; ++seq) out.append(listed(all.at(seq - 1), seq));
  co_return out;
}

QCoro::Task<QList<MimeMessagePtr>> FakeMailClient::fetchByUids(QList<quint32> uids) {
  co_await step(s("fetch ") + uidText(uids));
  const QList<FakeMessage> all = server_->mail.value(selectedPath());
  QList<MimeMessagePtr> out;
  // Results follow the order of the requested UIDs; unknown UIDs are skipped, and sequence numbers
  // are 1-based list positions.
  for (quint32 u : uids)
    for (int i = 0; i < all.size(); ++i)
      if (all.at(i).uid == u) out.append(listed(all.at(i), i + 1));
  co_return out;
}

QCoro::Task<QList<MimeMessagePtr>> FakeMailClient::fetchWholeIfSmall(QList<quint32> uids) {
  co_await step(s("peek ") + uidText(uids));
  const QList<FakeMessage> all = server_->mail.value(selectedPath());
  QList<MimeMessagePtr> out;
  for (quint32 u : uids) {
    for (int i = 0; i < all.size(); ++i) {
      const FakeMessage &m = all.at(i);
      if (m.uid != u) continue;
      // A message is small only when its size is known, strictly below the download limit and raw
      // bytes exist; otherwise only the envelope comes back, without body structure.
      const bool small = m.size && *m.size < options_.downloadLimit && !m.raw.isEmpty();
      if (!small) {
        out.append(listed(m, i + 1, false));  // envelope only
        continue;
      }
      MessageMeta meta;
      meta.sequence = i + 1;
      meta.uid = m.uid;
      meta.flags = m.flags;
      meta.size = m.size;
      out.append(MimeMessage::parse(m.raw, meta));
    }
  }
  co_return out;
}

QCoro::Task<MimeMessagePtr> FakeMailClient::fetchWhole(MessageMeta message) {
  co_await step(s("whole ") + QString::number(message.uid.value_or(0)));
  for (const FakeMessage &m : server_->mail.value(selectedPath()))
    if (message.uid && m.uid == *message.uid && !m.raw.isEmpty()) co_return MimeMessage::parse(m.raw, message);
  co_return MimeMessagePtr();  // nothing came back
}

QCoro::Task<FetchedPart> FakeMailClient::fetchPart(MessageMeta message, QString fetchId) {
  co_await step(s("part ") + QString::number(message.uid.value_or(0)) + s(" ") + fetchId);
  if (server_->pop) throw MailError(MailError::Kind::Unsupported, s("POP does not support fetching message parts."));
  // Every part fetch returns the same canned server part, stamped with the requested fetch id.
  FetchedPart p = server_->part;
  p.fetchId = fetchId;
  co_return p;
}

QCoro::Task<QList<quint32>> FakeMailClient::sortByDateDescending(std::optional<QDate> since) {
  const QString line = since ? s("sort since ") + since->toString(Qt::ISODate) : s("sort all");
  co_await step(line);
  QList<FakeMessage> all = server_->mail.value(selectedPath());
  // A stable sort keeps stored order for equal dates; the since filter then compares calendar
  // dates and includes the since day.
  std::stable_sort(all.begin(), all.end(), [](const FakeMessage &a, const FakeMessage &b) { return a.date > b.date; });
  QList<quint32> out;
  for (const FakeMessage &m : all)
    if (!since || m.date.date() >= *since) out.append(m.uid);
  co_return out;
}

QCoro::Task<QList<MimeMessagePtr>> FakeMailClient::search(QString text, int pageSize) {
  co_await step(s("search ") + selectedPath() + s(" ") + text);
  if (server_->pop) throw MailError(MailError::Kind::Unsupported, s("POP does not support searching."));
  const QList<FakeMessage> all = server_->mail.value(selectedPath());
  QList<MimeMessagePtr> out;
  // Case-insensitive subject match in stored order, stopping once pageSize results are found.
  for (int i = 0; i < all.size() && out.size() < pageSize; ++i)
    if (all.at(i).subject.contains(text, Qt::CaseInsensitive)) out.append(listed(all.at(i), i + 1, false));
  co_return out;
}

QCoro::Task<void> FakeMailClient::storeFlags(QList<MessageMeta> messages, QStringList flags, bool add) {
  QList<quint32> uids;
  for (const MessageMeta &m : messages) uids.append(m.uid.value_or(0));
  const QString sign = add ? s(" + ") : s(" - ");  // a conditional inside co_await breaks g++ 12
  const QString line = s("store ") + flags.join(QLatin1Char(' ')) + sign + uidText(uids);
  co_await step(line);
  if (server_->pop) throw MailError(MailError::Kind::Unsupported, s("POP does not support storing flags."));
  QList<FakeMessage> &all = server_->mail[selectedPath()];
  for (FakeMessage &m : all) {
    if (!uids.contains(m.uid)) continue;
    for (const QString &f : flags) {
      // Removing before appending keeps a flag from being listed twice on add, and on remove
      // clears every copy.
      m.flags.removeAll(f);
      if (add) m.flags.append(f);
    }
  }
}

QCoro::Task<void> FakeMailClient::moveMessages(QList<quint32> uids, MailboxPtr target) {
  co_await step(s("move ") + uidText(uids) + s(" -> ") + target->path);
  // With moves switched off the move is only logged and both folders stay unchanged.
  if (!server_->movesTakeEffect) co_return;
  QList<FakeMessage> &from = server_->mail[selectedPath()];
  QList<FakeMessage> &to = server_->mail[target->path];
  // Walking backwards keeps takeAt from shifting indices not yet visited; moved messages land in
  // the target in reverse of their source order.
  for (qsizetype i = from.size() - 1; i >= 0; --i)
    if (uids.contains(from.at(i).uid)) to.append(from.takeAt(i));
}

QCoro::Task<void> FakeMailClient::copyMessages(QList<quint32> uids, MailboxPtr target) {
  // Copy is only logged and gated; no folder changes.
  co_await step(s("copy ") + uidText(uids) + s(" -> ") + target->path);
}

QCoro::Task<void> FakeMailClient::deleteMessages(QList<MessageMeta> messages) {
  QList<quint32> uids;
  for (const MessageMeta &m : messages) uids.append(m.uid.value_or(0));
  co_await step(s("delete ") + selectedPath() + s(" ") + uidText(uids));
  QList<FakeMessage> &from = server_->mail[selectedPath()];
  // Deletion takes effect at once; expunge below only logs.
  for (qsizetype i = from.size() - 1; i >= 0; --i)
    if (uids.contains(from.at(i).uid)) from.removeAt(i);
}

QCoro::Task<void> FakeMailClient::expunge(QList<quint32> uids) { co_await step(s("expunge ") + uidText(uids)); }

QCoro::Task<void> FakeMailClient::deleteAll() {
  co_await step(s("deleteAll ") + selectedPath());
  if (server_->pop) throw MailError(MailError::Kind::Unsupported, s("POP does not support deleting all messages."));
  server_->mail[selectedPath()].clear();
}

QCoro::Task<void> FakeMailClient::append(MailboxPtr mailbox, QByteArray raw, QStringList flags) {
  co_await step(s("append ") + mailbox->path + s(" ") + flags.join(QLatin1Char(' ')));
  if (server_->pop) throw MailError(MailError::Kind::Unsupported, s("POP does not support storing messages."));
  FakeMessage m;
  // UIDs start at 1000 plus the folder's current count, e.g. a folder holding 2 messages gives the
  // appended one UID 1002.
  m.uid = 1000 + quint32(server_->mail.value(mailbox->path).size());
  m.flags = flags;
  m.raw = raw;
  server_->mail[mailbox->path].append(m);
}

// The interval argument is ignored; only the start is counted and logged.
void FakeMailClient::startWatch(int) {
  watching_ = true;
  ++server_->watchStarts;
  server_->log << (preview_ ? s("preview ") : QString()) + s("watch");
}

QCoro::Task<void> FakeMailClient::stopWatch() {
  watching_ = false;
  server_->log << (preview_ ? s("preview ") : QString()) + s("stop");
  co_return;
}

// Bypasses step(), so no gate, failure or log line applies; the emitted message gets the new last
// sequence number.
void FakeMailClient::announce(const FakeMessage &m) {
  QList<FakeMessage> &list = server_->mail[selectedPath()];
  list.append(m);
  Q_EMIT newMessage(listed(m, int(list.size())));
}

}  // namespace hubfake
