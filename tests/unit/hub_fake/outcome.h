#pragma once
// Hub operations run from a test: started now and awaited later, or run to their end; a
// failure comes back as its text. The event loop runs meanwhile.
#include <QString>
#include <QTest>
#include <QCoro/QCoroTask>
#include <memory>
#include <optional>

#include "app/mail/mail_hub.h"

namespace hubfake {

// How long finish() waits; tests against real servers give more.
inline int finishTimeoutMs = 20000;

// A started operation: whether it ended, and the text of its failure.
struct Outcome {
  bool done = false;
  QString failure;
};
using OutcomePtr = std::shared_ptr<Outcome>;

template <typename T>
QCoro::Task<void> watch(QCoro::Task<T> task, OutcomePtr out) {
  try {
    co_await task;
  } catch (...) {
    out->failure = velun::failureText(std::current_exception());
  }
  out->done = true;
}

template <typename T>
OutcomePtr start(QCoro::Task<T> task) {
  auto out = std::make_shared<Outcome>();
  watch(std::move(task), out);
  return out;
}

// Runs the event loop until the operation has ended; its failure text, "" on success.
inline QString finish(const OutcomePtr &o) {
  if (!QTest::qWaitFor([&] { return o->done; }, finishTimeoutMs)) return QStringLiteral("did not end");
  return o->failure;
}

template <typename T>
QString run(QCoro::Task<T> task) {
  return finish(start(std::move(task)));
}

template <typename T>
QCoro::Task<void> keep(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await task);
}

// Runs a task that never fails and gives its result.
template <typename T>
T result(QCoro::Task<T> task) {
  auto out = std::make_shared<std::optional<T>>();
  const QString failure = run(keep(std::move(task), out));
  if (!failure.isEmpty()) qWarning() << "failed:" << failure;
  return out->value_or(T());
}

}  // namespace hubfake
