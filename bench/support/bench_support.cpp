/*
 * Helpers shared by the benchmarks: timing (msSince, median, StallProbe, idleStall), set-up of the
 * run (a filter for debug output, private data folders, starting and seeding Dovecot, a plain IMAP
 * account) and RawClient, a blocking IMAP client that reads replies line by line and skips
 * literals, used as the floor the app's clients are measured against. runReporting wraps a
 * benchmark body so that an escaping std::exception becomes a message on stderr and exit code 1.
 */
#include "bench/support/bench_support.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "tests/support/test_support.h"

using testsupport::DovecotServer;

namespace benchsupport {

namespace {

// Warnings, critical and fatal messages still reach stderr; debug and info lines are dropped.
void dropDebugLines(QtMsgType type, const QMessageLogContext &, const QString &text) {
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  std::fprintf(stderr, "%s\n", qPrintable(text));
}

// "{123}\r\n" at a line's end: the size of the literal that follows, or -1.
qint64 literalSize(const QByteArray &l) {
  // For "* 1 FETCH (BODY[] {123}\r\n" the slice starts after '{' and leaves out "}\r\n", giving
  // "123"; a non-number or a negative size gives -1.
  if (!l.endsWith("}\r\n")) return -1;
  const qsizetype open = l.lastIndexOf('{');
  if (open < 0) return -1;
  bool ok = false;
  const qint64 n = l.mid(open + 1, l.size() - open - 4).toLongLong(&ok);
  return ok && n >= 0 ? n : -1;
}

}  // namespace

double msSince(const QElapsedTimer &t) { return t.nsecsElapsed() / 1e6; }

// Sorts a copy; with an even count the upper middle is taken, index 2 of 4, and an empty list
// gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int runReporting(int (*body)(int, char **), int argc, char **argv) {
  try {
    return body(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
}

// The timer asks for a tick every millisecond; the time between two ticks, minus that 1 ms, is how
// long the event loop was kept from running. The largest such gap and when it happened, counted
// from start(), are kept.
StallProbe::StallProbe() {
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(1);
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    if (last_.isValid()) {
      const double gap = double(last_.nsecsElapsed()) / 1e6 - 1.0;
      if (gap > worst_) {
        worst_ = gap;
        worstAt_ = msSince(since_);
      }
    }
    last_.start();
  });
}

// last_ is invalidated so the first tick measures nothing from before this start.
void StallProbe::start() {
  worst_ = worstAt_ = 0;
  last_.invalidate();
  since_.start();
  timer_.start();
}

double StallProbe::stop() {
  timer_.stop();
  return worst_;
}

double StallProbe::worstAt() const { return worstAt_; }

// Runs an otherwise idle event loop for ms milliseconds and returns its worst stall: the baseline
// for stalls measured under load.
double idleStall(double ms) {
  StallProbe p;
  p.start();
  QElapsedTimer t;
  t.start();
  while (msSince(t) < ms) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  return p.stop();
}

void dropDebugOutput() { qInstallMessageHandler(dropDebugLines); }

// Points the Windows and XDG data and config locations into dir_, so the app writes there; it must
// be built before anything reads those locations.
PrivateDataFolders::PrivateDataFolders() {
  const QString root = dir_.path();
  qputenv("APPDATA", QFile::encodeName(root + QStringLiteral("/appdata")));
  qputenv("XDG_DATA_HOME", QFile::encodeName(root + QStringLiteral("/data")));
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(root + QStringLiteral("/config")));
}

bool startDovecot(DovecotServer &server) {
  if (!QFile::exists(testsupport::serverCertPath()))
    QProcess::execute(QStringLiteral(VELUN_TEST_SERVERS_DIR "/make-ca.sh"), {testsupport::caDir()});
  if (server.start()) return true;
  std::fprintf(stderr, "dovecot did not start\n");
  return false;
}

// Messages are 837 s apart, beginning 1000 days ago; every fifth (0, 5, 10...) is multipart with a
// PDF attachment, and the seed's third field is true for even i.
bool seedListingInbox(DovecotServer &server, int count) {
  QList<testsupport::SeedMessage> seed;
  seed.reserve(count);
  const QDateTime base = QDateTime::currentDateTime().addDays(-1000);
  for (int i = 0; i < count; ++i) {
    const QDateTime when = base.addSecs(qint64(i) * 837);
    const QByteArray n = QByteArray::number(i);
    QByteArray raw = "From: Sender " + n + " <s" + n + "@example.org>\r\nTo: test@example.org\r\nSubject: Message " + n +
                     "\r\nDate: " + when.toString(Qt::RFC2822Date).toUtf8() + "\r\nMessage-ID: <" + n +
                     "@example.org>\r\nMIME-Version: 1.0\r\n";
    if (i % 5 == 0)
      raw += "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
             "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=a.pdf\r\n\r\nx\r\n--b--\r\n";
    else
      raw += "Content-Type: text/plain; charset=utf-8\r\n\r\nhello " + n + "\r\n";
    seed.append({raw, when, i % 2 == 0});
  }
  QElapsedTimer t;
  t.start();
  if (!server.seed(QStringLiteral("INBOX"), seed)) {
    std::fprintf(stderr, "seeding INBOX failed\n");
    return false;
  }
  std::printf("seeded %d messages in %.0f ms\n", count, msSince(t));
  return true;
}

platform::mail::MailAccount plainImapAccount(int port) {
  platform::mail::MailAccount a;
  a.login = DovecotServer::user();
  a.password = DovecotServer::password();
  a.incoming = {platform::mail::ServerType::Imap, "127.0.0.1", quint16(port), platform::mail::SocketType::Plain};
  return a;
}

QList<QByteArray> sortedUids(const QByteArray &untagged) {
  for (const QByteArray &l : untagged.split('\n'))
    if (l.startsWith("* SORT")) return l.trimmed().mid(7).split(' ');
  return {};
}

// The greeting is read here, so the first run() starts on a reply boundary; no connection within
// 10 s throws.
RawClient::RawClient(int port, bool lowDelay) {
  s_.connectToHost("127.0.0.1", quint16(port));
  if (!s_.waitForConnected(10000))
    throw std::runtime_error("raw client: no connection to port " + std::to_string(port));
  if (lowDelay) s_.setSocketOption(QAbstractSocket::LowDelayOption, 1);
  line();  // greeting
}

// A slow answer is waited for as long as it takes; only a closed connection ends the wait.
void RawClient::waitForData() {
  // A timeout while still connected returns, and the caller's loop simply waits again.
  if (!s_.waitForReadyRead(60000) && s_.state() != QAbstractSocket::ConnectedState)
    throw std::runtime_error("raw client: the connection was lost");
}

QByteArray RawClient::line() {
  while (!s_.canReadLine()) waitForData();
  return s_.readLine();
}

// Reads exactly n bytes, waiting whenever nothing is buffered.
QByteArray RawClient::bytes(qint64 n) {
  QByteArray out;
  while (out.size() < n) {
    if (!s_.bytesAvailable()) waitForData();
    out += s_.read(n - out.size());
  }
  return out;
}

// Collects every untagged line until the line that starts with this tag, which is not returned.
// Literal payloads are read and thrown away, so their contents are never taken for a reply line.
QByteArray RawClient::run(const QByteArray &tag, const QByteArray &command) {
  s_.write(tag + ' ' + command + "\r\n");
  const QByteArray tagged = tag + ' ';
  QByteArray all;
  for (;;) {
    const QByteArray l = line();
    if (l.startsWith(tagged)) return all;
    all += l;
    if (const qint64 n = literalSize(l); n >= 0) bytes(n);
  }
}

void RawClient::login() {
  run("a", "LOGIN \"" + DovecotServer::user().toUtf8() + "\" \"" + DovecotServer::password().toUtf8() + "\"");
}

void RawClient::selectInbox() { run("b", "SELECT INBOX"); }

void RawClient::loginAndSelect() {
  login();
  selectInbox();
}

// Times a fresh connection through login, SELECT, a reverse-date SORT and the FETCH of the first
// 40 UIDs.
double rawFirstPage(int port, const QByteArray &criteria) {
  QElapsedTimer t;
  t.start();
  RawClient c(port);
  c.loginAndSelect();
  const QList<QByteArray> uids = sortedUids(c.run("c", "UID SORT (REVERSE DATE) UTF-8 " + criteria));
  c.run("d", "UID FETCH " + uids.mid(0, 40).join(',') + ' ' + kListItems);
  return msSince(t);
}

}  // namespace benchsupport
