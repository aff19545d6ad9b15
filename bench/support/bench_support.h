#pragma once
// What the benchmarks that run against a private Dovecot share: starting it, the 100,000-message
// listing inbox, the blocking raw client that is their floor, and small timing helpers.
#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <vector>

#include "platform/mail/records.h"
#include "tests/support/mail_servers.h"

namespace benchsupport {

// The envelope items a listing fetches, as the protocol client asks for them.
inline const QByteArray kListItems = "(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)";

double msSince(const QElapsedTimer &t);
double median(std::vector<double> v);  // 0 for none

// Runs a benchmark's body; an exception (a lost connection, a task that never ended) is printed
// and gives exit code 1 after the servers and folders of the body are cleaned up.
int runReporting(int (*body)(int, char **), int argc, char **argv);

// The longest gap between the ticks of a 1 ms precise timer in this process, beyond its
// interval: how long the event loop was kept from running while it was started.
class StallProbe {
 public:
  StallProbe();
  void start();
  double stop();            // the longest gap, ms
  double worstAt() const;   // when that gap ended, ms after start()

 private:
  QTimer timer_;
  QElapsedTimer last_, since_;
  double worst_ = 0, worstAt_ = 0;
};

// The probe's figure with nothing else running for that long: the machine's own noise.
double idleStall(double ms);

// Keeps the debug and info lines of the code under measurement off the figures.
void dropDebugOutput();

// A temporary folder that APPDATA, XDG_DATA_HOME and XDG_CONFIG_HOME point into while it lives,
// so nothing of the user's is read or written. The caller resets whatever data folder it has
// already resolved.
class PrivateDataFolders {
 public:
  PrivateDataFolders();

 private:
  QTemporaryDir dir_;
};

// Makes the test CA when it is missing and starts the server; says so on stderr when it fails.
bool startDovecot(testsupport::DovecotServer &server);

// Seeds INBOX with count listing messages: one every 837 s from 1,000 days ago, every fifth a
// multipart with a small attachment, every second seen. Prints the time it took.
bool seedListingInbox(testsupport::DovecotServer &server, int count);

// The server's test user over plain IMAP on loopback.
platform::mail::MailAccount plainImapAccount(int port);

// The UIDs of the "* SORT" line among untagged answer lines.
QList<QByteArray> sortedUids(const QByteArray &untagged);

// The floor of a first page: connect, login, SELECT INBOX, UID SORT (REVERSE DATE) over the
// criteria, UID FETCH of the listing items of the 40 newest. Wall time in ms.
double rawFirstPage(int port, const QByteArray &criteria = "ALL");

// Blocking on purpose: the floor is a client that does nothing but send and wait. Throws
// std::runtime_error when the connection cannot be made or is lost.
class RawClient {
 public:
  // lowDelay sets TCP_NODELAY, for small commands through a proxy.
  explicit RawClient(int port, bool lowDelay = false);
  QByteArray line();
  QByteArray bytes(qint64 n);
  // Sends a command and reads up to its tagged answer; returns the untagged lines' bytes
  // (literal contents are read whole and left out).
  QByteArray run(const QByteArray &tag, const QByteArray &command);
  void login();           // tag "a"
  void selectInbox();     // tag "b"
  void loginAndSelect();  // both

 private:
  void waitForData();

  QTcpSocket s_;
};

}  // namespace benchsupport
