#pragma once
// Runs the event loop until a task ends and hands back its value or rethrows its exception
// (QCoro::waitFor never returns when the task throws).
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QCoro/QCoroTask>
#include <exception>
#include <optional>
#include <stdexcept>

#include "platform/mail/mail_error.h"

namespace tasktest {

template <typename T>
QCoro::Task<void> settle(QCoro::Task<T> task, std::optional<T> *value, std::exception_ptr *error, bool *done) {
  try {
    *value = co_await std::move(task);
  } catch (...) {
    *error = std::current_exception();
  }
  *done = true;
}

inline QCoro::Task<void> settleVoid(QCoro::Task<void> task, std::exception_ptr *error, bool *done) {
  try {
    co_await std::move(task);
  } catch (...) {
    *error = std::current_exception();
  }
  *done = true;
}

inline void spin(const bool &done, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!done && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  if (!done) throw std::runtime_error("the task did not finish");
}

template <typename T>
T await(QCoro::Task<T> task, int timeoutMs = 20000) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  settle(std::move(task), &value, &error, &done);
  spin(done, timeoutMs);
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

inline void await(QCoro::Task<void> task, int timeoutMs = 20000) {
  std::exception_ptr error;
  bool done = false;
  settleVoid(std::move(task), &error, &done);
  spin(done, timeoutMs);
  if (error) std::rethrow_exception(error);
}

// The MailError a task ends with; none when it succeeds.
template <typename T>
std::optional<platform::mail::MailError> failureOf(QCoro::Task<T> task, int timeoutMs = 20000) {
  try {
    await(std::move(task), timeoutMs);
  } catch (const platform::mail::MailError &e) {
    return e;
  }
  return std::nullopt;
}

}  // namespace tasktest
