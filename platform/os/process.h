#pragma once
// Running a helper program: a program and its argument list (never a shell string), awaited with
// a time limit.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>
#include <chrono>

namespace platform::os {

struct ProcessResult {
  bool started = false;
  bool timedOut = false;  // killed at the time limit
  bool crashed = false;
  int exitCode = -1;
  QByteArray out;
  QByteArray err;
  bool ok() const { return started && !timedOut && !crashed && exitCode == 0; }
};

// Output beyond `maxOutput` bytes per stream is dropped.
QCoro::Task<ProcessResult> runProcess(QString program, QStringList arguments,
                                      std::chrono::milliseconds timeout,
                                      qint64 maxOutput = 16 * 1024 * 1024);

}  // namespace platform::os
