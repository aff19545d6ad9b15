// Sending speed of the app's SMTP client beside msmtp, both to the same loopback aiosmtpd over
// implicit TLS with AUTH PLAIN, one connection per message: 200 messages of 50 kB, then one of
// 10 MB. Prints wall times and the ratio. Not a test: run it by hand (see bench/README.md).
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QCoro/QCoroTask>
#include <cstdio>

#include "app/mail/smtp.h"
#include "tests/support/mail_servers.h"
#include "tests/support/test_support.h"

namespace {

// Serves as the login, the envelope sender and msmtp's from address.
const QString kUser = QStringLiteral("test@example.org");

// Lines of 73 bytes are appended until the size is reached, so the result overshoots it by less
// than one line. Every 40th line starts with a dot, so both senders must dot-stuff it for SMTP.
QByteArray messageOf(qsizetype size, int n) {
  QByteArray m = "From: test@example.org\r\nTo: a@example.net\r\nSubject: bench " + QByteArray::number(n) +
                 "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  const QByteArray line = "The quick brown fox jumps over the lazy dog, again and again and again.\r\n";
  int i = 0;
  while (m.size() < size) m += (++i % 40 == 0 ? "." : "") + line;
  return m;
}

// A new SmtpSender for each message means each one pays its own connection, TLS handshake and
// AUTH, as one msmtp process per message does. The list is taken by value so it lives in the
// coroutine frame; the first failure ends the loop with false.
QCoro::Task<bool> sendAll(int port, QList<QByteArray> messages) {
  const QStringList to(QStringLiteral("a@example.net"));
  for (const QByteArray &m : messages) {
    platform::mail::ClientOptions options;
    // The sink's certificate is signed by the test CA, which the client must be told to accept.
    options.extraCaCertificates = testsupport::caCertificates();
    velun::SmtpSender s(velun::ServerSettings{QStringLiteral("localhost"), port, QStringLiteral("ssl")}, kUser,
                        QStringLiteral("secret"), QStringLiteral("example.org"), options);
    try {
      co_await s.send(QString::fromUtf8(m), kUser, to);
    } catch (const std::exception &e) {
      std::fprintf(stderr, "send failed: %s\n", e.what());
      co_return false;
    }
  }
  co_return true;
}

// Returns seconds, or -1 when any send failed; waitFor runs the event loop until the coroutine
// finishes.
double timeOurs(int port, const QList<QByteArray> &messages) {
  QElapsedTimer t;
  t.start();
  const bool ok = QCoro::waitFor(sendAll(port, messages));
  return ok ? t.nsecsElapsed() / 1e9 : -1;
}

// One msmtp process per file, with the file as its stdin, so the time includes process start-up; a
// timeout of 60 s or a non-zero exit gives -1.
double timeMsmtp(const QString &config, const QStringList &files) {
  QElapsedTimer t;
  t.start();
  for (const QString &f : files) {
    QProcess p;
    p.setStandardInputFile(f);
    p.start(QStringLiteral("msmtp"), {QStringLiteral("-C"), config, QStringLiteral("-f"), kUser,
                                       QStringLiteral("a@example.net")});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
      std::fprintf(stderr, "msmtp failed: %s\n", p.readAllStandardError().constData());
      return -1;
    }
  }
  return t.nsecsElapsed() / 1e9;
}

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  // The test CA and the server certificate are made once and then reused.
  if (!QFile::exists(testsupport::serverCertPath())) {
    QProcess::execute(QStringLiteral(VELUN_TEST_SERVERS_DIR "/make-ca.sh"), {testsupport::caDir()});
  }
  testsupport::SmtpSink sink;
  if (!sink.start()) return 1;
  const int port = sink.smtpsPort();

  const QString dir = testsupport::makeTempDir(QStringLiteral("bench-smtp"));
  const QString config = dir + "/msmtprc";
  {
    QFile f(config);
    f.open(QIODevice::WriteOnly);
    // tls on with tls_starttls off selects implicit TLS, matching the sink's SMTPS port and the
    // "ssl" setting of this client.
    f.write(QStringLiteral("defaults\ntls on\ntls_starttls off\ntls_trust_file %1\nauth plain\n"
                           "account default\nhost localhost\nport %2\nuser %3\npassword secret\nfrom %3\n")
                .arg(testsupport::caDir() + "/ca.pem")
                .arg(port)
                .arg(kUser)
                .toUtf8());
    // The file holds the password, so only its owner may read or write it.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  }

  QList<QByteArray> small;
  QStringList smallFiles;
  for (int i = 0; i < 200; ++i) {
    small << messageOf(50 * 1024, i);
    smallFiles << dir + QStringLiteral("/small-%1.eml").arg(i);
    QFile f(smallFiles.last());
    f.open(QIODevice::WriteOnly);
    f.write(small.last());
  }
  const QList<QByteArray> large{messageOf(10 * 1024 * 1024, 1000)};
  const QStringList largeFiles{dir + "/large.eml"};
  {
    QFile f(largeFiles.first());
    f.open(QIODevice::WriteOnly);
    f.write(large.first());
  }

  // expected is a running total: after the two runs of 200 the sink must hold 400. Waiting after
  // each timed phase keeps the phases from overlapping, and the wait is outside the timings.
  int expected = 0;
  const auto settle = [&](int n) {
    expected += n;
    return sink.waitForMessages(expected, 60000);
  };
  const double oursSmall = timeOurs(port, small);
  if (oursSmall < 0 || !settle(200)) return 1;
  const double msmtpSmall = timeMsmtp(config, smallFiles);
  if (msmtpSmall < 0 || !settle(200)) return 1;
  const double oursLarge = timeOurs(port, large);
  if (oursLarge < 0 || !settle(1)) return 1;
  const double msmtpLarge = timeMsmtp(config, largeFiles);
  if (msmtpLarge < 0 || !settle(1)) return 1;

  const QList<testsupport::SmtpSink::Received> got = sink.received();
  // msmtp adds Date and Message-ID headers of its own: only this client's copies are compared.
  bool same = got.size() == 402;
  for (int i = 0; same && i < 200; ++i) same = got[i].raw == small[i];
  same = same && got[400].raw == large[0];

  std::printf("| run | this client | msmtp | ratio (this / msmtp) |\n|---|---|---|---|\n");
  std::printf("| 200 x 50 kB | %.2f s | %.2f s | %.2f |\n", oursSmall, msmtpSmall, oursSmall / msmtpSmall);
  std::printf("| 1 x 10 MB | %.2f s | %.2f s | %.2f |\n", oursLarge, msmtpLarge, oursLarge / msmtpLarge);
  std::printf("this client's messages received byte for byte: %s\n", same ? "yes" : "NO");
  sink.stop();
  QDir(dir).removeRecursively();
  // Exits with 1 when this client's copies differ from what was sent.
  return same ? 0 : 1;
}
