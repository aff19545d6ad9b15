#pragma once
// Real mail servers on loopback for integration tests: a private Dovecot (IMAP, POP3) and the
// aiosmtpd sink (SMTP), each started on a random port base and stopped with its object. Both run
// as children of the test that end with it, however it ends (tied_process.h).
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>

namespace testsupport {

class TiedProcess;

struct DovecotOptions {
  // name:special-use pairs of the auto-created mailboxes; an empty special-use gives none.
  QStringList mailboxes{"Drafts:Drafts", "Sent:Sent", "Trash:Trash", "Junk:Junk", "Archive:Archive"};
  // Extra dovecot.conf lines, e.g. "imap_capability = IMAP4rev1 IDLE" to hide MOVE/UIDPLUS/SORT.
  QString extraConfig;
};

// One message to place straight into a Maildir.
struct SeedMessage {
  QByteArray raw;            // the whole message, CRLF line ends
  QDateTime internalDate;    // becomes the file's mtime (INTERNALDATE); now when invalid
  bool seen = false;
  bool flagged = false;
};

class DovecotServer {
 public:
  explicit DovecotServer(DovecotOptions options = {});
  ~DovecotServer();
  DovecotServer(const DovecotServer &) = delete;
  DovecotServer &operator=(const DovecotServer &) = delete;

  bool start();  // retries on a port collision; false when Dovecot does not come up
  void stop();     // does not wait for it to end
  // Stops it, waits until it has ended, and starts it again on the same ports with the same mail.
  bool restart();
  qint64 masterPid() const;  // 0 when not started

  static QString user() { return QStringLiteral("test@example.org"); }
  static QString otherUser() { return QStringLiteral("other@example.org"); }
  static QString password() { return QStringLiteral("secret"); }
  int base() const { return base_; }
  int imapPort() const { return base_ + 143; }   // plain, offers STARTTLS
  int imapsPort() const { return base_ + 993; }
  int pop3Port() const { return base_ + 110; }   // plain, offers STLS
  int pop3sPort() const { return base_ + 995; }
  QString dir() const { return dir_; }
  QString log() const;

  // Writes messages into a mailbox ("INBOX", "Sent", "Parent/Child") of a user; Dovecot sees them at its next sync.
  bool seed(const QString &mailbox, const QList<SeedMessage> &messages, const QString &user = DovecotServer::user());
  // Runs doveadm against this instance, e.g. {"save", "-u", user, "-m", "INBOX"} with stdin; returns stdout.
  QByteArray doveadm(const QStringList &args, const QByteArray &stdinData = {}, int *exitCode = nullptr) const;
  // Delivers one message as a new arrival (doveadm save), as another client would.
  bool deliver(const QByteArray &raw, const QString &mailbox = QStringLiteral("INBOX"), const QString &user = DovecotServer::user());

 private:
  DovecotOptions options_;
  QString dir_;
  int base_ = 0;
  int seedCounter_ = 0;
  bool running_ = false;
  std::unique_ptr<TiedProcess> master_;

  enum class Launch { Up, PortTaken, Failed };
  Launch launch();
};

// The aiosmtpd sink of tests/servers/smtp_sink.py: base+25 (STARTTLS optional, AUTH after it),
// base+587 (STARTTLS and AUTH required), base+465 (implicit TLS, AUTH required),
// base+26 (STARTTLS and AUTH required, AUTH LOGIN only), base+24 (STARTTLS and AUTH required,
// no SMTPUTF8).
// User test@example.org / secret. Recipients at @reject.invalid get 550.
class SmtpSink {
 public:
  SmtpSink();
  ~SmtpSink();
  SmtpSink(const SmtpSink &) = delete;
  SmtpSink &operator=(const SmtpSink &) = delete;

  bool start(int base = 0);  // 0: a random base
  void stop();
  qint64 pid() const;  // 0 when not started
  int base() const { return base_; }
  int plainPort() const { return base_ + 25; }
  int submissionPort() const { return base_ + 587; }
  int smtpsPort() const { return base_ + 465; }
  int loginOnlyPort() const { return base_ + 26; }  // STARTTLS + AUTH required, AUTH LOGIN only
  int asciiOnlyPort() const { return base_ + 24; }  // STARTTLS + AUTH required, no SMTPUTF8

  struct Received {
    QByteArray raw;        // DATA bytes as the server kept them (dot-stuffing undone)
    QByteArray metaJson;   // port, mail_from, rcpt_tos, auth, tls, size
  };
  QList<Received> received() const;  // in order of arrival
  // Waits (spinning the event loop) until at least n messages arrived; false after timeoutMs.
  bool waitForMessages(int n, int timeoutMs = 10000) const;

 private:
  QString dir_;
  int base_ = 0;
  std::unique_ptr<TiedProcess> process_;
};

}  // namespace testsupport
