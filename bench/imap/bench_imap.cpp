// IMAP listing speed and memory over a loopback Dovecot holding N messages (default 100,000) in
// INBOX, beside a minimal raw client sending the same commands in the same run (the floor):
// (1) connect to the first page of 40 envelopes (LOGIN, SELECT, UID SORT (REVERSE DATE), UID
// FETCH of the 40 newest); (2) UID SORT of all messages on a selected connection; (3) the
// envelopes of all messages (fetchPage of all), with the longest event-loop stall seen by a
// 1 ms timer in the same process beside an idle control; (4) the memory of the listed rows
// while they are held and after they are freed; (5) decoding the captured FETCH answer into
// rows in process, beside the bare response parser. Prints figures and ratios. Not a test.
// `bench_imap capture FILE [messages]` writes the answer of (5) to FILE; `bench_imap decode FILE
// [pairs]` runs only (5) over it, without Dovecot, and prints a checksum of every row's fields.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QTimeZone>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "bench/support/bench_support.h"
#include "platform/mail/imap/imap_client.h"
#include "platform/mail/imap/imap_decode.h"
#include "platform/mail/imap/imap_mailbox.h"
#include "platform/mail/imap/imap_parser.h"
#include "platform/mail/mime/mime_message.h"
#include "tests/support/mail_servers.h"
#include "tests/unit/net/task_wait.h"

using namespace platform::mail;
using benchsupport::kListItems;
using benchsupport::msSince;
using benchsupport::rawFirstPage;
using benchsupport::RawClient;
using testsupport::DovecotServer;

namespace {

int gMessages = 100000;

double rssMb() {
  QFile f(QStringLiteral("/proc/self/statm"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QList<QByteArray> fields = f.readAll().split(' ');
  return fields.size() > 1 ? fields[1].toDouble() * double(sysconf(_SC_PAGESIZE)) / (1024 * 1024) : 0;
}


double rawAll(int port, QByteArray *answer = nullptr) {
  RawClient c(port);
  c.loginAndSelect();
  QElapsedTimer t;
  t.start();
  const QByteArray lines = c.run("c", "FETCH 1:* " + kListItems);
  const double ms = msSince(t);
  if (answer) *answer = lines;
  return ms;
}

double rawSort(int port) {
  RawClient c(port);
  c.loginAndSelect();
  QElapsedTimer t;
  t.start();
  c.run("c", "UID SORT (REVERSE DATE) UTF-8 ALL");
  return msSince(t);
}

double oursFirstPage(int port, int *count) {
  QElapsedTimer t;
  t.start();
  ImapClient c(benchsupport::plainImapAccount(port), ClientOptions());
  tasktest::await(c.connectToServer());
  tasktest::await(c.select(makeMailbox("INBOX", "INBOX", '/', {})));
  const QList<quint32> uids = tasktest::await(c.sortByDateDescending(std::nullopt));
  *count = int(tasktest::await(c.fetchByUids(uids.mid(0, 40))).size());
  const double ms = msSince(t);
  tasktest::await(c.disconnectFromServer());
  return ms;
}

double oursSort(int port, int *count) {
  ImapClient c(benchsupport::plainImapAccount(port), ClientOptions());
  tasktest::await(c.connectToServer());
  tasktest::await(c.select(makeMailbox("INBOX", "INBOX", '/', {})));
  QElapsedTimer t;
  t.start();
  *count = int(tasktest::await(c.sortByDateDescending(std::nullopt)).size());
  const double ms = msSince(t);
  tasktest::await(c.disconnectFromServer());
  return ms;
}

double heapMb() { return double(mallinfo2().uordblks) / (1024 * 1024); }

long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

struct AllFigures {
  double ms = 0, cpuMs = 0, stallMs = 0, stallAt = 0, rowKb = 0, rssHeldMb = 0, rssFreedMb = 0, rssBeforeMb = 0, heapRowKb = 0;
  int count = 0;
};

AllFigures oursAll(int port) {
  AllFigures f;
  ImapClient c(benchsupport::plainImapAccount(port), ClientOptions());
  tasktest::await(c.connectToServer());
  tasktest::await(c.select(makeMailbox("INBOX", "INBOX", '/', {})));
  f.rssBeforeMb = rssMb();
  const double heapBefore = heapMb();
  benchsupport::StallProbe probe;
  probe.start();
  QElapsedTimer t;
  t.start();
  const std::clock_t cpu = std::clock();
  {
    QList<MimeMessagePtr> rows = tasktest::await(c.fetchPage(1, gMessages), 600000);
    f.ms = msSince(t);
    f.cpuMs = double(std::clock() - cpu) * 1000 / CLOCKS_PER_SEC;
    f.stallMs = probe.stop();
    f.stallAt = probe.worstAt();
    f.count = int(rows.size());
    f.rssHeldMb = rssMb();
    f.rowKb = f.count ? (f.rssHeldMb - f.rssBeforeMb) * 1024 / f.count : 0;
    f.heapRowKb = f.count ? (heapMb() - heapBefore) * 1024 / f.count : 0;
  }
  QCoreApplication::processEvents();  // the turn after the rows went
  f.rssFreedMb = rssMb();
  tasktest::await(c.disconnectFromServer());
  return f;
}

// The captured answer, split into responses as the connection hands them over (line by line).
QList<QByteArray> linesOf(const QByteArray &answer) {
  QList<QByteArray> out;
  qsizetype at = 0;
  while (at < answer.size()) {
    qsizetype nl = answer.indexOf('\n', at);
    if (nl < 0) nl = answer.size() - 1;
    out.append(answer.mid(at, nl + 1 - at));
    at = nl + 1;
  }
  return out;
}

// Every field a row answers with, hashed: the same answer must give the same rows.
class RowSum {
 public:
  void add(const MimeMessage &m) {
    const MessageMeta &meta = m.meta();
    num(meta.sequence);
    num(meta.uid.value_or(0));
    for (const QString &f : meta.flags) text(f);
    num(meta.size.value_or(-1));
    date(meta.internalDate);
    text(m.subject().value_or(QStringLiteral("<none>")));
    for (const QList<MailAddress> &list : {m.from(), m.sender(), m.replyTo(), m.to(), m.cc(), m.bcc()}) {
      num(list.size());
      for (const MailAddress &a : list) text(a.name), text(a.address);
    }
    date(m.date().value_or(QDateTime()));
    text(m.messageId());
    text(m.inReplyTo());
    const std::optional<BodyPart> body = m.bodyStructure();
    num(body.has_value());
    if (body) part(*body);
  }
  QByteArray result() const { return h_.result().toHex().left(16); }

 private:
  void num(qint64 n) { h_.addData(QByteArrayView(reinterpret_cast<const char *>(&n), sizeof n)); }
  void text(const QString &s) {
    num(s.isNull() ? -1 : s.size());
    h_.addData(QByteArrayView(reinterpret_cast<const char *>(s.constData()), s.size() * 2));
  }
  void date(const QDateTime &d) {
    num(d.isValid());
    if (!d.isValid()) return;
    num(d.toMSecsSinceEpoch());
    num(d.offsetFromUtc());
    num(int(d.timeSpec()));
    text(QString::fromLatin1(d.timeZone().id()));
  }
  void params(const QList<QPair<QString, QString>> &p) {
    num(p.size());
    for (const auto &[n, v] : p) text(n), text(v);
  }
  void part(const BodyPart &b) {
    for (const QString *s : {&b.type, &b.subtype, &b.id, &b.description, &b.encoding, &b.disposition, &b.fetchId})
      text(*s);
    num(b.size);
    num(b.lines);
    params(b.params);
    params(b.dispositionParams);
    num(b.children.size());
    for (const BodyPart &c : b.children) part(c);
  }
  QCryptographicHash h_{QCryptographicHash::Sha1};
};

// The floor of a first pass: the same number of first touches of fresh pages, with no work on
// them. On some virtual machines one costs tens of microseconds, as long as decoding 4 KB.
double freshPagesMs(long pages) {
  const long page = sysconf(_SC_PAGESIZE);
  const size_t bytes = size_t(std::max(pages, 1L)) * size_t(page);
  QElapsedTimer t;
  t.start();
  void *block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return 0;
  auto *bytesAt = static_cast<volatile char *>(block);
  for (size_t at = 0; at < bytes; at += size_t(page)) bytesAt[at] = 1;
  munmap(block, bytes);
  return msSince(t);
}

// Parser alone, and parser + FETCH decoding + rows (freeing them included), over the same bytes,
// in pairs; the checksum of the rows is not timed.
void decodeSpeed(const QByteArray &answer, int pairs = 1) {
  const QList<QByteArray> lines = linesOf(answer);
  const double mb = double(answer.size()) / (1024 * 1024);
  for (int pair = 0; pair < pairs; ++pair) {
    QElapsedTimer t;
    t.start();
    {
      ImapResponseParser p({}, false);  // as the client reads them
      qsizetype n = 0;
      for (const QByteArray &l : lines) {
        p.feed(l);
        ImapResponse r;
        while (p.next(&r) == ImapResponseParser::Status::Response) ++n;
      }
    }
    const double parseMs = msSince(t);
    QList<MimeMessagePtr> out;
    const double heapBefore = heapMb();
    const long faultsBefore = minorFaults();
    t.start();
    {
      ImapResponseParser p({}, false);
      out.reserve(lines.size());
      for (const QByteArray &l : lines) {
        p.feed(l);
        ImapResponse r;
        while (p.next(&r) == ImapResponseParser::Status::Response) {
          FetchData f;
          QString why;
          if (!decodeFetch(r, &f, &why)) continue;
          out.append(MimeMessage::fromEnvelope(std::move(f.meta), std::move(*f.envelope), std::move(f.body)));
        }
      }
    }
    double allMs = msSince(t);
    const long faults = minorFaults() - faultsBefore;
    const qsizetype rows = out.size();
    const double heapRowKb = rows ? (heapMb() - heapBefore) * 1024 / double(rows) : 0;
    RowSum sum;
    for (const MimeMessagePtr &m : std::as_const(out)) sum.add(*m);
    t.start();
    out = {};
    allMs += msSince(t);
    const double touchMs = freshPagesMs(faults);
    std::printf("  decoding %.1f MB (%lld rows, checksum %s): parser alone %.0f ms (%.0f MB/s); parse, decode and "
                "rows %.0f ms (%.0f MB/s; %ld page faults, heap in use %.2f KB per row); as many first touches "
                "alone %.0f ms, the rest %.0f MB/s\n",
                mb, static_cast<long long>(rows), sum.result().constData(), parseMs, mb * 1000 / parseMs, allMs,
                mb * 1000 / allMs, faults, heapRowKb, touchMs, mb * 1000 / std::max(allMs - touchMs, 1.0));
  }
}

// The modes that need no full run: capture the answer of (5) once, decode it many times.
int fileMode(int argc, char **argv) {
  const QByteArray mode(argv[1]);
  QFile file(QString::fromLocal8Bit(argv[2]));
  if (mode == "decode") {
    if (!file.open(QIODevice::ReadOnly)) {
      std::fprintf(stderr, "cannot read %s\n", argv[2]);
      return 1;
    }
    decodeSpeed(file.readAll(), argc > 3 ? QByteArray(argv[3]).toInt() : 3);
    return 0;
  }
  if (argc > 3) gMessages = QByteArray(argv[3]).toInt();
  DovecotServer server;
  if (!benchsupport::startDovecot(server) || !benchsupport::seedListingInbox(server, gMessages)) return 1;
  QByteArray answer;
  rawAll(server.imapPort(), &answer);
  if (!file.open(QIODevice::WriteOnly) || file.write(answer) != answer.size()) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  std::printf("wrote the answer to FETCH 1:* (%.1f MB)\n", double(answer.size()) / (1024 * 1024));
  return 0;
}

int benchMain(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  if (argc > 2 && (QByteArrayView(argv[1]) == "decode" || QByteArrayView(argv[1]) == "capture"))
    return fileMode(argc, argv);
  const int runs = argc > 1 ? QByteArray(argv[1]).toInt() : 3;
  if (argc > 2) gMessages = QByteArray(argv[2]).toInt();
  DovecotServer server;
  if (!benchsupport::startDovecot(server)) return 1;
  if (!benchsupport::seedListingInbox(server, gMessages)) return 1;
  QElapsedTimer t;
  t.start();
  QByteArray answer;
  rawAll(server.imapPort(), &answer);  // Dovecot builds its index and cache once
  rawSort(server.imapPort());
  std::printf("warm-up (index, cache and sort) %.0f ms; the answer to FETCH 1:* is %.1f MB\n", msSince(t),
              double(answer.size()) / (1024 * 1024));

  for (int run = 0; run < runs; ++run) {
    int first = 0, sorted = 0;
    const double rf = rawFirstPage(server.imapPort());
    const double of = oursFirstPage(server.imapPort(), &first);
    const double rs = rawSort(server.imapPort());
    const double os = oursSort(server.imapPort(), &sorted);
    const double ra = rawAll(server.imapPort());
    const AllFigures oa = oursAll(server.imapPort());
    const double idle = benchsupport::idleStall(std::min(oa.ms, 3000.0));
    std::printf("run %d: first page (%d): raw %.1f ms, ours %.1f ms, ratio %.2f | UID SORT (%d): raw %.1f ms, ours "
                "%.1f ms, ratio %.2f\n",
                run + 1, first, rf, of, of / rf, sorted, rs, os, os / rs);
    std::printf("       all (%d): raw %.0f ms, ours %.0f ms (%.0f ms of processor time), ratio %.2f | longest "
                "stall %.1f ms, ending %.0f ms in (idle control %.1f ms)\n",
                oa.count, ra, oa.ms, oa.cpuMs, oa.ms / ra, oa.stallMs, oa.stallAt, idle);
    std::printf("       memory: RSS %.0f MB before, %.0f MB holding the rows (%.2f KB per row; heap in use %.2f KB "
                "per row), %.0f MB after they were freed\n",
                oa.rssBeforeMb, oa.rssHeldMb, oa.rowKb, oa.heapRowKb, oa.rssFreedMb);
  }
  decodeSpeed(answer);
  return 0;
}

}  // namespace

int main(int argc, char **argv) { return benchsupport::runReporting(benchMain, argc, argv); }
