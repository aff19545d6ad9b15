// IMAP listing speed over a loopback Dovecot holding 100,000 messages in INBOX, beside a
// minimal raw client sending the same commands (the floor): (1) connect to the first page of
// 40 envelopes (UID SORT (REVERSE DATE), then UID FETCH of the 40 newest); (2) the envelopes of
// all messages. Prints wall times and ratios. Not a test.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <ctime>

#include "bench/support/bench_support.h"
#include "platform/mail/imap/imap_client.h"
#include "platform/mail/imap/imap_mailbox.h"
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

constexpr int kMessages = 100000;

double rawAll(int port) {
  RawClient c(port);
  c.loginAndSelect();
  QElapsedTimer t;
  t.start();
  c.run("c", "FETCH 1:* " + kListItems);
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

double oursAll(int port, int *count) {
  ImapClient c(benchsupport::plainImapAccount(port), ClientOptions());
  tasktest::await(c.connectToServer());
  tasktest::await(c.select(makeMailbox("INBOX", "INBOX", '/', {})));
  QElapsedTimer t;
  t.start();
  const std::clock_t cpu = std::clock();
  *count = int(tasktest::await(c.fetchPage(1, kMessages), 600000).size());
  const double ms = msSince(t);
  std::printf("  (ours, all: %.0f ms of processor time)\n", double(std::clock() - cpu) * 1000 / CLOCKS_PER_SEC);
  tasktest::await(c.disconnectFromServer());
  return ms;
}

int benchMain(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  DovecotServer server;
  if (!benchsupport::startDovecot(server)) return 1;
  if (!benchsupport::seedListingInbox(server, kMessages)) return 1;
  QElapsedTimer t;
  t.start();
  rawAll(server.imapPort());  // Dovecot builds its index and cache once
  std::printf("warm-up (index and cache) %.0f ms\n", msSince(t));

  const int runs = argc > 1 ? QByteArray(argv[1]).toInt() : 3;
  for (int run = 0; run < runs; ++run) {
    int first = 0, all = 0;
    const double rf = rawFirstPage(server.imapPort());
    const double of = oursFirstPage(server.imapPort(), &first);
    const double ra = rawAll(server.imapPort());
    const double oa = oursAll(server.imapPort(), &all);
    std::printf("run %d: first page (%d): raw %.1f ms, ours %.1f ms, ratio %.2f | all (%d): raw %.0f ms, ours %.0f ms, "
                "ratio %.2f\n",
                run + 1, first, rf, of, of / rf, all, ra, oa, oa / ra);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) { return benchsupport::runReporting(benchMain, argc, argv); }
