#pragma once
// Child processes that end with the test that started them, however it ends: the kernel signals
// them when the test process dies (PR_SET_PDEATHSIG), a SIGKILL of the test included.
// The signal comes when the *thread* that started the child ends: start them from the main thread.
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <csignal>
#include <sys/types.h>

class QProcess;

namespace testsupport {

// A long-running server (Dovecot in the foreground, the SMTP sink) started with fork and exec.
class TiedProcess {
 public:
  // endSignal ends it, from terminate() and when the test dies.
  explicit TiedProcess(int endSignal = SIGTERM) : endSignal_(endSignal) {}
  ~TiedProcess();  // terminates it, without waiting (it is reaped later)
  TiedProcess(const TiedProcess &) = delete;
  TiedProcess &operator=(const TiedProcess &) = delete;

  // stdout and stderr go to outputFile; stdin is /dev/null. False when it cannot be started.
  // A child still running from an earlier start is terminated first.
  bool start(const QString &program, const QStringList &args, const QString &outputFile,
             const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());
  pid_t pid() const { return pid_; }
  bool running();     // false once it has ended (it is then reaped)
  void terminate() { signal(endSignal_); }  // without waiting
  void signal(int sig);
  bool waitForExit(int timeoutMs);  // true once it has ended; no event loop runs meanwhile

 private:
  void release();  // terminates it and leaves it to be reaped without blocking
  int endSignal_;
  pid_t pid_ = 0;
};

// Makes a QProcess's child get SIGKILL when the test process dies (for short helpers: doveadm, chown).
void tieToTest(QProcess &process);

}  // namespace testsupport
