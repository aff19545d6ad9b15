/*
 * Runs a private Dovecot and a Python SMTP sink as child processes of the test, each on a randomly
 * chosen port base. A failed start caused by a port clash is retried with a fresh base. For
 * Dovecot, a shell script writes the configuration into a new temp directory before every launch.
 * The server counts as up once the IMAP port sends a greeting. The sink counts as up once it logs
 * that it is ready. Seeding writes Maildir files directly and hands them over with chown; doveadm
 * and delivery use the instance's own dovecot.conf. Received SMTP mail is read back from the
 * sink's output directory as .eml/.json pairs.
 */
#include "tests/support/mail_servers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <sys/types.h>
#include <utime.h>

#include "tests/support/test_support.h"
#include "tests/support/tied_process.h"

namespace testsupport {

namespace {

QString serversDir() { return QStringLiteral(VELUN_TEST_SERVERS_DIR); }

// Returns the child's exit code. It returns -1 when the child does not start, does not finish
// within timeoutMs (it is then killed), or does not exit normally. Stderr is logged only for a
// non-zero exit.
int runProcess(const QString &program, const QStringList &args, const QByteArray &input = {},
               QByteArray *out = nullptr, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(),
               int timeoutMs = 30000) {
  QProcess p;
  p.setProcessEnvironment(env);
  tieToTest(p);
  p.start(program, args);
  if (!p.waitForStarted(timeoutMs)) return -1;
  if (!input.isEmpty()) p.write(input);
  // Closed even when there is no input, so a child reading stdin gets end-of-file instead of
  // waiting until the timeout.
  p.closeWriteChannel();
  if (!p.waitForFinished(timeoutMs)) {
    p.kill();
    p.waitForFinished();
    return -1;
  }
  if (out) *out = p.readAllStandardOutput();
  const QByteArray err = p.readAllStandardError();
  if (p.exitCode() != 0 && !err.isEmpty()) qWarning("%s: %s", qPrintable(program), err.constData());
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Maildir++ on disk: INBOX is the root, "A/B" is ".A.B".
QString maildirFor(const QString &home, const QString &mailbox) {
  // "INBOX" in any case maps to the root. "Parent/Child" maps to home/Maildir/.Parent.Child.
  const QString root = home + "/Maildir";
  if (mailbox.compare("INBOX", Qt::CaseInsensitive) == 0) return root;
  QString name = mailbox;
  name.replace('/', '.');
  return root + "/." + name;
}

// Connecting has 200 ms, and each wait for more data has 500 ms. The result is true only when the
// first full line starts with "* OK".
bool greets(int port) {
  QTcpSocket s;
  s.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
  if (!s.waitForConnected(200)) return false;
  while (!s.canReadLine())
    if (!s.waitForReadyRead(500)) return false;
  return s.readLine().startsWith("* OK");
}

}  // namespace

DovecotServer::DovecotServer(DovecotOptions options)
    // Killed at once: its processes see the master gone and leave within a few hundred
    // milliseconds, where a SIGTERM takes over a second.
    : options_(std::move(options)), master_(std::make_unique<TiedProcess>(SIGKILL)) {}

DovecotServer::~DovecotServer() { stop(); }

bool DovecotServer::start() {
  // Each attempt gets a new temp directory and port base and reruns the config script. Only
  // Launch::PortTaken leads to another try; a script or launch failure ends it at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const QString top = makeTempDir("dovecot");
    dir_ = top + "/d";
    base_ = randomPortBase();
    QStringList args{dir_, QString::number(base_), serverCertPath(), serverKeyPath()};
    if (!options_.extraConfig.isEmpty()) {
      QFile extra(top + "/extra.conf");
      extra.open(QIODevice::WriteOnly);
      extra.write(options_.extraConfig.toUtf8() + "\n");
      extra.close();
      args << extra.fileName();
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The mailbox list reaches the config script space-joined in the environment, e.g.
    // "Drafts:Drafts Sent:Sent".
    env.insert("MAILBOXES", options_.mailboxes.join(' '));
    if (runProcess(serversDir() + "/dovecot-conf.sh", args, {}, nullptr, env) != 0) return false;
    const Launch launched = launch();
    if (launched == Launch::Up) return true;
    if (launched == Launch::Failed) return false;
  }
  return false;
}

// Dovecot stays in the foreground as our child, so that it ends with the test.
DovecotServer::Launch DovecotServer::launch() {
  const QString err = dir_ + "/start.err";
  if (!master_->start("dovecot", {"-F", "-c", dir_ + "/dovecot.conf"}, err)) return Launch::Failed;
  QElapsedTimer clock;
  clock.start();
  // The master binds every listener before it forks the login processes: one greeting means all are up.
  while (clock.elapsed() < 15000) {
    // A greeting counts only while our master is still alive, so a listener that is not ours
    // cannot pass for it.
    if (greets(imapPort()) && master_->running()) {
      running_ = true;
      return Launch::Up;
    }
    if (!master_->running()) {
      // The start error file and the server log together decide the outcome. Text saying the
      // address is in use yields PortTaken, which lets start() try another base; anything else is
      // a hard failure.
      const QByteArray why = readFile(err) + readFile(dir_ + "/dovecot.log");
      if (why.toLower().contains("address already in use")) return Launch::PortTaken;
      qWarning("dovecot did not start: %s", why.constData());
      return Launch::Failed;
    }
    QThread::msleep(20);
  }
  // After 15 s without a greeting, the last 2000 bytes of the log are reported and the master is
  // terminated.
  qWarning("dovecot did not come up: %s", readFile(dir_ + "/dovecot.log").right(2000).constData());
  master_->terminate();
  return Launch::Failed;
}

void DovecotServer::stop() {
  // The running_ guard keeps the destructor from terminating a second time after an explicit
  // stop().
  if (!running_) return;
  running_ = false;
  master_->terminate();
}

bool DovecotServer::restart() {
  if (running_) {
    running_ = false;
    master_->signal(SIGTERM);  // a clean shutdown, as an administrator's restart would be
    // Same ports again: they are free only once the master and its login processes are gone.
    if (!master_->waitForExit(10000)) return false;
  }
  // dir_ and base_ are kept, so every retry uses the same ports and mail. PortTaken is retried up
  // to 50 times, 100 ms apart.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const Launch launched = launch();
    if (launched == Launch::Up) return true;
    if (launched == Launch::Failed) return false;
    QThread::msleep(100);  // a login process may still hold a listener for a moment
  }
  return false;
}

qint64 DovecotServer::masterPid() const { return master_->pid(); }

QString DovecotServer::log() const { return QString::fromUtf8(readFile(dir_ + "/dovecot.log")); }

bool DovecotServer::seed(const QString &mailbox, const QList<SeedMessage> &messages, const QString &user) {
  // A user's mail lives under dir_/mail/<user>, and the mailbox path comes from maildirFor below
  // it.
  const QString home = dir_ + "/mail/" + user;
  const QString box = maildirFor(home, mailbox);
  for (const char *sub : {"cur", "new", "tmp"})
    if (!QDir().mkpath(box + "/" + sub)) return false;
  for (const SeedMessage &m : messages) {
    const QDateTime when = m.internalDate.isValid() ? m.internalDate : QDateTime::currentDateTime();
    QString flags;
    if (m.flagged) flags += 'F';
    if (m.seen) flags += 'S';
    // The flags are appended in the order F then S. For example, a date of 1000 s, counter 3, a
    // 120-byte message, and seen plus flagged give "1000.M3P1.seed,S=120:2,FS". seedCounter_ keeps
    // names unique within this instance.
    const QString name = QStringLiteral("%1.M%2P1.seed,S=%3:2,%4")
                             .arg(when.toSecsSinceEpoch())
                             .arg(++seedCounter_)
                             .arg(m.raw.size())
                             .arg(flags);
    QFile f(box + "/cur/" + name);
    if (!f.open(QIODevice::WriteOnly) || f.write(m.raw) != m.raw.size()) return false;
    f.close();
    struct utimbuf times {};
    // Access and modification times are both set to the seed date, which becomes the message's
    // INTERNALDATE; the utime result is not checked.
    times.actime = times.modtime = time_t(when.toSecsSinceEpoch());
    ::utime(QFile::encodeName(f.fileName()).constData(), &times);
  }
  // Success of the whole seed depends on this chown of the user's home exiting with 0.
  return runProcess("chown", {"-R", "65534:65534", home}) == 0;
}

QByteArray DovecotServer::doveadm(const QStringList &args, const QByteArray &stdinData, int *exitCode) const {
  QByteArray out;
  // Passing this instance's config file makes doveadm act on this server, not on a system-wide
  // one.
  const int rc = runProcess("doveadm", QStringList{"-c", dir_ + "/dovecot.conf"} + args, stdinData, &out);
  if (exitCode) *exitCode = rc;
  return out;
}

bool DovecotServer::deliver(const QByteArray &raw, const QString &mailbox, const QString &user) {
  int rc = -1;
  // Only the exit code matters here; doveadm's stdout is discarded.
  doveadm({"save", "-u", user, "-m", mailbox}, raw, &rc);
  return rc == 0;
}

SmtpSink::SmtpSink() = default;
SmtpSink::~SmtpSink() { stop(); }

bool SmtpSink::start(int base) {
  // With a caller-given base only one attempt is made (see the break below), since no other base
  // could be chosen.
  for (int attempt = 0; attempt < 8; ++attempt) {
    dir_ = makeTempDir("smtp");
    base_ = base ? base : randomPortBase();
    process_ = std::make_unique<TiedProcess>();
    if (!process_->start("/usr/bin/python3",
                         {serversDir() + "/smtp_sink.py", dir_ + "/out", serverCertPath(), serverKeyPath(),
                          QString::number(base_)},
                         dir_ + "/sink.log"))
      break;
    bool up = false;
    // Polls the sink's log for "sink up" for up to 500 × 20 ms = 10 s, and stops early once the
    // process has died.
    for (int i = 0; i < 500 && !up; ++i) {
      if (readFile(dir_ + "/sink.log").contains("sink up")) up = true;
      else if (!process_->running()) break;
      else QThread::msleep(20);
    }
    if (up) return true;
    qWarning("smtp sink did not start: %s", readFile(dir_ + "/sink.log").constData());
    // stop() waits for the failed sink to exit before the next attempt, so its ports are released.
    stop();
    if (base) break;
  }
  process_.reset();
  return false;
}

void SmtpSink::stop() {
  if (!process_) return;
  process_->terminate();
  process_->waitForExit(3000);  // the sink ends at once; its port may be asked for again
  process_.reset();
}

qint64 SmtpSink::pid() const { return process_ ? process_->pid() : 0; }

QList<SmtpSink::Received> SmtpSink::received() const {
  QList<Received> out;
  QDir d(dir_ + "/out");
  // Sorting by name gives the arrival order (see the header), so each .eml is paired with the
  // .json of the same stem.
  const QStringList emls = d.entryList({"*.eml"}, QDir::Files, QDir::Name);
  for (const QString &name : emls) {
    // completeBaseName drops only the last suffix: "a.b.eml" gives stem "a.b". A .json not written
    // yet reads as empty.
    const QString stem = d.filePath(QFileInfo(name).completeBaseName());
    out.append({readFile(stem + ".eml"), readFile(stem + ".json")});
  }
  return out;
}

bool SmtpSink::waitForMessages(int n, int timeoutMs) const {
  // The sink writes the .json after the .eml: wait for both.
  return QTest::qWaitFor(
      [&] {
        QDir d(dir_ + "/out");
        // Counting .json files rather than .eml files means each counted message is complete.
        return d.entryList({"*.json"}, QDir::Files).size() >= n;
      },
      timeoutMs);
}

}  // namespace testsupport
