#pragma once
// Work that nobody waits for (marking a message, stopping a session, a button's action): it
// runs on by itself once started, and what it throws is logged under its topic instead of
// vanishing with its task.
#include <QCoro/QCoroTask>
#include <QDebug>
#include <QString>
#include <exception>
#include <optional>

namespace platform::mail {

namespace detail {

template <typename T>
QCoro::Task<void> logEscapes(QCoro::Task<T> task, QString topic) {
  std::optional<QString> failure;
  try {
    co_await std::move(task);
  } catch (const std::exception &e) {
    failure = QString::fromUtf8(e.what());
  } catch (...) {
    failure = QStringLiteral("unknown failure");
  }
  if (failure) qWarning().noquote() << QStringLiteral("VELUN MAIL ") + topic + QStringLiteral(" : ") + *failure;
}

}  // namespace detail

// `topic` names the work in the log line ("VELUN MAIL envoi : ..."), like the other debug lines.
template <typename T>
void runDetached(QCoro::Task<T> task, const char *topic) {
  [[maybe_unused]] QCoro::Task<void> watching = detail::logEscapes(std::move(task), QString::fromUtf8(topic));
}

}  // namespace platform::mail
