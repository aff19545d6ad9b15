#include "tests/support/tied_process.h"

#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

namespace {

// Children terminated but not yet waited for: reaped without blocking at the next chance.
QList<pid_t> &unreaped() {
  static QList<pid_t> pids;
  return pids;
}

void reapEnded() {
  unreaped().removeIf([](pid_t p) { return ::waitpid(p, nullptr, WNOHANG) != 0; });
}

// In the child between fork and exec: only async-signal-safe calls.
void tieToParent(int signal, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, signal);
  if (::getppid() != parent) ::_exit(127);  // the parent died before the tie was made
}

std::vector<char *> pointers(std::vector<QByteArray> &strings) {
  std::vector<char *> out;
  for (QByteArray &s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

TiedProcess::~TiedProcess() { release(); }

void TiedProcess::release() {
  terminate();
  if (pid_ > 0) unreaped().append(pid_);
  pid_ = 0;
  reapEnded();
}

bool TiedProcess::start(const QString &program, const QStringList &args, const QString &outputFile,
                        const QProcessEnvironment &env) {
  release();
  const QString path = program.contains(u'/') ? program : QStandardPaths::findExecutable(program);
  if (path.isEmpty()) return false;
  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  std::vector<QByteArray> argStrings{QFile::encodeName(path)};
  for (const QString &a : args) argStrings.push_back(a.toLocal8Bit());
  std::vector<QByteArray> envStrings;
  for (const QString &e : env.toStringList()) envStrings.push_back(e.toLocal8Bit());
  std::vector<char *> argv = pointers(argStrings), envp = pointers(envStrings);
  const QByteArray out = QFile::encodeName(outputFile);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    tieToParent(endSignal_, parent);
    const int in = ::open("/dev/null", O_RDONLY);
    const int log = ::open(out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || log < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::close_range(3, ~0U, 0);  // no socket of the test's stays open in a server
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  return true;
}

bool TiedProcess::running() {
  if (pid_ <= 0) return false;
  if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
  pid_ = 0;
  return false;
}

void TiedProcess::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

bool TiedProcess::waitForExit(int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (running()) {
    if (clock.elapsed() > timeoutMs) return false;
    QThread::msleep(10);
  }
  return true;
}

void tieToTest(QProcess &process) {
  const pid_t parent = ::getpid();
  process.setChildProcessModifier([parent] { tieToParent(SIGKILL, parent); });
}

}  // namespace testsupport
