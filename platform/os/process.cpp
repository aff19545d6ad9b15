/*
 * Runs a program without a shell and collects its capped output as a coroutine. The output pipes
 * are drained into shared buffers as data arrives, and StartGate turns the start outcome into one
 * awaitable signal. runProcess awaits the start and then the exit, each bounded by the same
 * timeout. A process that does not start, or that outlives the limit, is killed, and the result
 * records which of these happened.
 */
#include "platform/os/process.h"

#include <QProcess>
#include <QCoro/QCoroSignal>
#include <memory>

namespace platform::os {

namespace {

// Settles once the process has started or failed to; QProcess's own `started` and
// `stateChanged` are private signals that cannot be awaited directly.
class StartGate : public QObject {
  Q_OBJECT

 public:
  explicit StartGate(QProcess *p) {
    connect(p, &QProcess::started, this, [this] { Q_EMIT settled(true); });
    // errorOccurred also fires for other errors such as a crash; only FailedToStart settles the
    // gate, and a later crash is seen by the finished wait.
    connect(p, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
      if (e == QProcess::FailedToStart) Q_EMIT settled(false);
    });
  }

 Q_SIGNALS:
  void settled(bool ok);
};

// Reads everything buffered on channel ch but keeps only what fits under max, so the pipe keeps
// flowing past the cap. With max 10, into at 8 bytes and a 5-byte chunk, 2 bytes are appended.
void drain(QProcess &p, QProcess::ProcessChannel ch, QByteArray &into, qint64 max) {
  p.setReadChannel(ch);
  const QByteArray chunk = p.readAll();
  const qint64 room = max - into.size();
  if (room > 0) into.append(chunk.left(room));
}

}  // namespace

QCoro::Task<ProcessResult> runProcess(QString program, QStringList arguments,
                                      std::chrono::milliseconds timeout, qint64 maxOutput) {
  ProcessResult result;
  auto proc = std::make_unique<QProcess>();
  auto out = std::make_shared<QByteArray>();
  auto err = std::make_shared<QByteArray>();
  QProcess *p = proc.get();
  QObject::connect(p, &QProcess::readyReadStandardOutput, p,
                   [p, out, maxOutput] { drain(*p, QProcess::StandardOutput, *out, maxOutput); });
  QObject::connect(p, &QProcess::readyReadStandardError, p,
                   [p, err, maxOutput] { drain(*p, QProcess::StandardError, *err, maxOutput); });
  p->setProgram(program);
  p->setArguments(arguments);
  StartGate gate(p);
  p->start(QIODevice::ReadOnly);
  // start may already have failed synchronously and left NotRunning, in which case there is
  // nothing to await.
  if (p->state() == QProcess::Starting) {
    const std::optional<bool> settled = co_await qCoro(&gate, &StartGate::settled, timeout);
    (void)settled;  // the state below says what happened
  }
  if (p->state() != QProcess::Running) {
    p->kill();
    co_return result;
  }
  result.started = true;
  p->closeWriteChannel();
  // A process that already exited needs no finished wait.
  if (p->state() != QProcess::NotRunning) {
    const auto finished = co_await qCoro(p, &QProcess::finished, timeout);
    if (!finished) {
      result.timedOut = true;
      p->kill();
      // After kill, up to five more seconds are allowed for the process to end, so its exit status
      // and last output can be read.
      if (p->state() != QProcess::NotRunning)
        co_await qCoro(p, &QProcess::finished, std::chrono::milliseconds(5000));
    }
  }
  // Final drain: output still buffered after finished had not yet reached the readyRead handlers.
  drain(*p, QProcess::StandardOutput, *out, maxOutput);
  drain(*p, QProcess::StandardError, *err, maxOutput);
  // timedOut takes precedence, so a process killed at the limit is not also reported as crashed.
  result.crashed = !result.timedOut && p->exitStatus() == QProcess::CrashExit;
  result.exitCode = p->exitCode();
  result.out = std::move(*out);
  result.err = std::move(*err);
  co_return result;
}

}  // namespace platform::os

#include "process.moc"
