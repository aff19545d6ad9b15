#include "tests/support/mail_servers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <csignal>
#include <sys/types.h>
#include <utime.h>

#include "tests/support/test_support.h"

namespace testsupport {

namespace {

QString serversDir() { return QStringLiteral(VELUN_TEST_SERVERS_DIR); }

int runProcess(const QString &program, const QStringList &args, const QByteArray &input = {},
               QByteArray *out = nullptr, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(),
               int timeoutMs = 30000) {
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(program, args);
  if (!p.waitForStarted(timeoutMs)) return -1;
  if (!input.isEmpty()) p.write(input);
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
  const QString root = home + "/Maildir";
  if (mailbox.compare("INBOX", Qt::CaseInsensitive) == 0) return root;
  QString name = mailbox;
  name.replace('/', '.');
  return root + "/." + name;
}

}  // namespace

DovecotServer::DovecotServer(DovecotOptions options) : options_(std::move(options)) {}

DovecotServer::~DovecotServer() { stop(); }

bool DovecotServer::start() {
  for (int attempt = 0; attempt < 8; ++attempt) {
    dir_ = makeTempDir("dovecot");
    base_ = randomPortBase();
    QStringList args{dir_ + "/d", QString::number(base_), serverCertPath(), serverKeyPath()};
    if (!options_.extraConfig.isEmpty()) {
      QFile extra(dir_ + "/extra.conf");
      extra.open(QIODevice::WriteOnly);
      extra.write(options_.extraConfig.toUtf8() + "\n");
      extra.close();
      args << extra.fileName();
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("MAILBOXES", options_.mailboxes.join(' '));
    const int rc = runProcess(serversDir() + "/dovecot-start.sh", args, {}, nullptr, env);
    if (rc == 0) {
      dir_ += "/d";
      running_ = true;
      return true;
    }
    if (rc != 2) return false;
  }
  return false;
}

void DovecotServer::stop() {
  if (!running_) return;
  running_ = false;
  QFile pidFile(dir_ + "/run/master.pid");
  if (pidFile.open(QIODevice::ReadOnly)) {
    const pid_t pid = pid_t(pidFile.readAll().trimmed().toLongLong());
    if (pid > 1) ::kill(pid, SIGTERM);
  }
}

QString DovecotServer::log() const { return QString::fromUtf8(readFile(dir_ + "/dovecot.log")); }

bool DovecotServer::seed(const QString &mailbox, const QList<SeedMessage> &messages, const QString &user) {
  const QString home = dir_ + "/mail/" + user;
  const QString box = maildirFor(home, mailbox);
  for (const char *sub : {"cur", "new", "tmp"})
    if (!QDir().mkpath(box + "/" + sub)) return false;
  for (const SeedMessage &m : messages) {
    const QDateTime when = m.internalDate.isValid() ? m.internalDate : QDateTime::currentDateTime();
    QString flags;
    if (m.flagged) flags += 'F';
    if (m.seen) flags += 'S';
    const QString name = QStringLiteral("%1.M%2P1.seed,S=%3:2,%4")
                             .arg(when.toSecsSinceEpoch())
                             .arg(++seedCounter_)
                             .arg(m.raw.size())
                             .arg(flags);
    QFile f(box + "/cur/" + name);
    if (!f.open(QIODevice::WriteOnly) || f.write(m.raw) != m.raw.size()) return false;
    f.close();
    struct utimbuf times {};
    times.actime = times.modtime = time_t(when.toSecsSinceEpoch());
    ::utime(QFile::encodeName(f.fileName()).constData(), &times);
  }
  return runProcess("chown", {"-R", "65534:65534", home}) == 0;
}

QByteArray DovecotServer::doveadm(const QStringList &args, const QByteArray &stdinData, int *exitCode) const {
  QByteArray out;
  const int rc = runProcess("doveadm", QStringList{"-c", dir_ + "/dovecot.conf"} + args, stdinData, &out);
  if (exitCode) *exitCode = rc;
  return out;
}

bool DovecotServer::deliver(const QByteArray &raw, const QString &mailbox, const QString &user) {
  int rc = -1;
  doveadm({"save", "-u", user, "-m", mailbox}, raw, &rc);
  return rc == 0;
}

SmtpSink::SmtpSink() = default;
SmtpSink::~SmtpSink() { stop(); }

bool SmtpSink::start(int base) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    dir_ = makeTempDir("smtp");
    base_ = base ? base : randomPortBase();
    process_ = std::make_unique<QProcess>();
    process_->setProgram("/usr/bin/python3");
    process_->setArguments({serversDir() + "/smtp_sink.py", dir_ + "/out", serverCertPath(), serverKeyPath(),
                            QString::number(base_)});
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->setStandardOutputFile(dir_ + "/sink.log");
    process_->start();
    if (!process_->waitForStarted(5000)) break;
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
      if (readFile(dir_ + "/sink.log").contains("sink up")) up = true;
      else if (process_->state() == QProcess::NotRunning) break;
      else process_->waitForFinished(20);
    }
    if (up) return true;
    qWarning("smtp sink did not start: %s", readFile(dir_ + "/sink.log").constData());
    stop();
    if (base) break;
  }
  process_.reset();
  return false;
}

void SmtpSink::stop() {
  if (!process_) return;
  if (process_->state() != QProcess::NotRunning) {
    process_->terminate();
    if (!process_->waitForFinished(3000)) {
      process_->kill();
      process_->waitForFinished(2000);
    }
  }
  process_.reset();
}

QList<SmtpSink::Received> SmtpSink::received() const {
  QList<Received> out;
  QDir d(dir_ + "/out");
  const QStringList emls = d.entryList({"*.eml"}, QDir::Files, QDir::Name);
  for (const QString &name : emls) {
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
        return d.entryList({"*.json"}, QDir::Files).size() >= n;
      },
      timeoutMs);
}

}  // namespace testsupport
