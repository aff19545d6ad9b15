// IMAP listing speed and memory over a loopback Dovecot holding N messages (default 100,000) in
// INBOX, beside a minimal raw client sending the same commands in the same run (the floor):
// (1) connect to the first page of 40 envelopes (LOGIN, SELECT, UID SORT (REVERSE DATE), UID
// FETCH of the 40 newest); (2) UID SORT of all messages on a selected connection; (3) the
// envelopes of all messages (fetchPage of all), with the longest event-loop stall seen by a
// 1 ms timer in the same process beside an idle control; (4) the memory of the listed rows
// while they are held and after they are freed; (5) decoding the captured FETCH answer into
// rows in process, beside the bare response parser. Prints figures and ratios. Not a test.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <malloc.h>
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

// Parser alone, and parser + FETCH decoding + rows, over the same bytes.
void decodeSpeed(const QByteArray &answer) {
  const QList<QByteArray> lines = linesOf(answer);
  const double mb = double(answer.size()) / (1024 * 1024);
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
  t.start();
  qsizetype rows = 0;
  {
    ImapResponseParser p({}, false);  // as the client reads them
    QList<MimeMessagePtr> out;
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
    rows = out.size();
  }
  const double allMs = msSince(t);
  std::printf("  decoding %.1f MB (%lld rows): parser alone %.0f ms (%.0f MB/s); parse, decode and rows %.0f ms "
              "(%.0f MB/s)\n",
              mb, static_cast<long long>(rows), parseMs, mb * 1000 / parseMs, allMs, mb * 1000 / allMs);
}

int benchMain(int argc, char **argv) {
  QCoreApplication app(argc, argv);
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
