// The mail hub over a loopback Dovecot holding 100,000 messages in INBOX: the time from
// MailHub::open of that inbox to the notification that lists its first 40, cold (no cache file)
// and warm (cache file present: the time to the cached list, then to the refreshed one), and
// loadMore for the next page. Beside it, a minimal blocking raw client sending the same
// commands (the floor of the protocol component's benchmark in bench/imap). Not a test.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/settings.h"
#include "bench/support/bench_support.h"
#include "platform/os/files.h"
#include "tests/support/mail_servers.h"
#include "tests/unit/hub_fake/hub_access.h"
#include "tests/unit/net/task_wait.h"

using namespace velun;
using benchsupport::kListItems;
using benchsupport::msSince;
using benchsupport::rawFirstPage;
using benchsupport::RawClient;
using benchsupport::sortedUids;
using testsupport::DovecotServer;

namespace {

constexpr int kMessages = 100000;

// The hub's window criterion: 60 days before now, as "SINCE d-Mon-yyyy".
QByteArray windowCriteria() {
  static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const QDate d = QDateTime::currentDateTime().addSecs(-5184000).date();
  return "SINCE " + QByteArray::number(d.day()) + '-' + months[d.month() - 1] + '-' + QByteArray::number(d.year());
}

// On a selected connection: the sort of all messages and the fetch of positions 40 to 79.
double rawNextPage(int port) {
  RawClient c(port);
  c.loginAndSelect();
  QElapsedTimer t;
  t.start();
  const QList<QByteArray> uids = sortedUids(c.run("c", "UID SORT (REVERSE DATE) UTF-8 ALL"));
  c.run("d", "UID FETCH " + uids.mid(40, 40).join(',') + ' ' + kListItems);
  return msSince(t);
}

AccountPtr makeAccount(int port) {
  auto a = std::make_shared<Account>();
  a->id = QStringLiteral("bench");
  a->email = DovecotServer::user();
  a->login = DovecotServer::user();
  a->protocol = QStringLiteral("imap");
  a->secret = QStringLiteral("b64:") + QString::fromLatin1(DovecotServer::password().toUtf8().toBase64());
  a->incoming.host = QStringLiteral("127.0.0.1");
  a->incoming.port = port;
  a->incoming.security = QStringLiteral("none");  // plain loopback IMAP, as the floor
  return a;
}

// A hub as at program start: nothing connected, one account, the list cache as it is on disk.
MailHub &freshHub(int port) {
  MailHub::resetForTesting();
  AccountStore::resetForTesting();
  AccountStore::instance().append(makeAccount(port));  // no save: nothing written but the cache
  return MailHub::instance();
}

// Times from the call of open() to the notifications that matter.
struct OpenTimes {
  double cached = -1;     // the notification listing 40 before the refresh began
  double online = -1;     // the account's connect ended
  double refreshed = -1;  // the refresh's own notification listing 40
  double loadMore = -1;   // loadMore's notification listing 80
  double stall = 0;       // longest event-loop stall from open() to the end of the preview pass
  double stallAt = 0;     // when it ended, ms after open()
  double passEnd = -1;    // the preview pass of the first page ended (every row filled)
};

OpenTimes openInbox(int port, bool withLoadMore) {
  OpenTimes times;
  MailHub &hub = freshHub(port);
  const MailView inbox{QStringLiteral("bench"), MailboxFlag::Inbox, std::nullopt};
  QElapsedTimer t;
  bool inLoadMore = false;
  bool refreshing = false;
  QObject guard;
  QObject::connect(&hub, &MailHub::changed, &guard, [&] {
    if (!(hub.view() == inbox)) return;
    if (inLoadMore) {
      if (!hub.loading() && hub.msgs().size() >= 80 && times.loadMore < 0) times.loadMore = msSince(t);
      return;
    }
    if (hub.loading()) refreshing = true;
    if (times.online < 0 && hub.stateOf(QStringLiteral("bench")) == AccountState::online) times.online = msSince(t);
    if (hub.msgs().size() < 40) return;
    if (!refreshing && times.cached < 0) times.cached = msSince(t);
    if (refreshing && !hub.loading() && times.refreshed < 0) times.refreshed = msSince(t);
  });
  benchsupport::StallProbe probe;
  probe.start();
  t.start();
  tasktest::await(hub.open(inbox), 120000);
  // The preview pass of the first page runs on its own: wait for its last chunk.
  QElapsedTimer wait;
  wait.start();
  while (wait.elapsed() < 30000 && (hub.msgs().size() < 40 || !std::all_of(hub.msgs().cbegin(), hub.msgs().cend(),
                                                                           [](const MsgPtr &m) { return m->full; })))
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  times.passEnd = msSince(t);
  times.stall = probe.stop();
  times.stallAt = probe.worstAt();
  if (withLoadMore) {
    inLoadMore = true;
    t.restart();
    tasktest::await(hub.loadMore(), 120000);
  }
  tasktest::await(platform::os::waitForWrites(MailHubTestAccess::cacheFile(hub, inbox)));
  for (const AccountPtr &a : AccountStore::instance().accounts()) tasktest::await(hub.disconnect(a));
  // A preview pass cut short by the disconnect may save the list once more: let it land before
  // the next run, or the private folder's removal, begins.
  QCoreApplication::processEvents();
  tasktest::await(platform::os::waitForWrites(MailHubTestAccess::cacheFile(hub, inbox)));
  return times;
}

struct Range {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double lo() const { return *std::min_element(v.begin(), v.end()); }
  double hi() const { return *std::max_element(v.begin(), v.end()); }
  double median() const { return benchsupport::median(v); }
};

int benchMain(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  benchsupport::dropDebugOutput();
  // The hub writes only into its data folder: a private one.
  const benchsupport::PrivateDataFolders dataFolders;
  resetDataDirForTesting();

  DovecotServer server;
  if (!benchsupport::startDovecot(server)) return 1;
  // The messages of bench/imap: about 3,000 fall in the hub's 60-day window.
  if (!benchsupport::seedListingInbox(server, kMessages)) return 1;

  const int port = server.imapPort();
  const QByteArray window = windowCriteria();
  QElapsedTimer t;
  t.start();
  {
    // Dovecot builds its index, its cache and its sort data once.
    RawClient c(port);
    c.loginAndSelect();
    c.run("c", "FETCH 1:* " + kListItems);
    c.run("d", "UID SORT (REVERSE DATE) UTF-8 ALL");
    const int inWindow = int(sortedUids(c.run("e", "UID SORT (REVERSE DATE) UTF-8 " + window)).size());
    std::printf("warm-up (index, cache, sort) %.0f ms; %d messages in the window (%s)\n", msSince(t), inWindow,
                window.constData());
  }

  Settings::instance();
  const QString cacheFile = MailHubTestAccess::cacheFile(MailHub::instance(), MailView{QStringLiteral("bench"), MailboxFlag::Inbox, std::nullopt});
  const int runs = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 5;
  Range rawAll, rawWindow, rawMore, cold, coldOnline, warmCached, warmRefreshed, more, stallCold, stallWarm, stallIdle;
  for (int run = 0; run < runs; ++run) {
    const double ra = rawFirstPage(port, "ALL");
    const double rw = rawFirstPage(port, window);
    const double rm = rawNextPage(port);
    QFile::remove(cacheFile);
    const OpenTimes c = openInbox(port, true);
    if (!QFile::exists(cacheFile)) {
      std::fprintf(stderr, "no cache file was written\n");
      return 1;
    }
    const OpenTimes w = openInbox(port, false);
    const double idle = benchsupport::idleStall(std::max(c.passEnd, w.passEnd));
    std::printf("run %d: raw first page ALL %.1f ms, window %.1f ms, next page %.1f ms | hub cold %.1f ms "
                "(online at %.1f ms), load-more %.1f ms, warm cached %.1f ms (refreshed %.1f ms)\n"
                "       longest stall from open to the preview pass's end: cold %.1f ms (at %.0f of %.0f ms), "
                "warm %.1f ms (at %.0f of %.0f ms); idle control %.1f ms\n",
                run + 1, ra, rw, rm, c.refreshed, c.online, c.loadMore, w.cached, w.refreshed, c.stall, c.stallAt,
                c.passEnd, w.stall, w.stallAt, w.passEnd, idle);
    if (c.refreshed < 0 || c.cached >= 0 || c.loadMore < 0 || w.cached < 0 || w.refreshed < 0) {
      std::fprintf(stderr, "a notification was missing\n");
      return 1;
    }
    if (run == 0 && runs > 1) continue;  // the first run pays the first connections and allocations
    rawAll.add(ra);
    rawWindow.add(rw);
    rawMore.add(rm);
    cold.add(c.refreshed);
    coldOnline.add(c.online);
    more.add(c.loadMore);
    warmCached.add(w.cached);
    warmRefreshed.add(w.refreshed);
    stallCold.add(c.stall);
    stallWarm.add(w.stall);
    stallIdle.add(idle);
  }
  std::printf("\nmedian (min-max) over runs 2-%d, ms:\n", runs);
  auto row = [](const char *name, const Range &r, const Range &floor) {
    std::printf("%-40s %8.1f (%.1f-%.1f)  ratio to floor %.2f\n", name, r.median(), r.lo(), r.hi(),
                r.median() / floor.median());
  };
  row("raw first page, SORT ALL (bench/imap)", rawAll, rawAll);
  row("raw first page, SORT window", rawWindow, rawWindow);
  row("hub cold: open -> connected", coldOnline, rawWindow);
  row("hub cold: open -> first 40", cold, rawWindow);
  row("hub warm: open -> cached 40", warmCached, rawWindow);
  row("hub warm: open -> refreshed 40", warmRefreshed, rawWindow);
  row("raw next page (SORT ALL + 40)", rawMore, rawMore);
  row("hub loadMore -> 80 listed", more, rawMore);
  auto stallRow = [](const char *name, const Range &r) {
    std::printf("%-40s %8.1f (%.1f-%.1f)\n", name, r.median(), r.lo(), r.hi());
  };
  stallRow("longest stall, cold open + preview pass", stallCold);
  stallRow("longest stall, warm open + preview pass", stallWarm);
  stallRow("longest stall, idle control", stallIdle);
  return 0;
}

}  // namespace

int main(int argc, char **argv) { return benchsupport::runReporting(benchMain, argc, argv); }
