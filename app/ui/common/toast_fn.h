#pragma once
// The toast callback the shell hands to whatever reports an outcome (screens, the composer).
// Widget-free, so the composer's logic can take it.
#include <QString>
#include <functional>
#include <optional>

namespace velun::ui {

struct ToastOptions {
  QString icon{};                        // icon name in assets/icons ("" = none), e.g. "check_circle"
  std::function<void()> action{};        // none = no button
  std::optional<QString> actionLabel{};  // none = "Annuler"/"Undo"
  int seconds = 4;
};
using ToastFn = std::function<void(QString text, ToastOptions options)>;

}  // namespace velun::ui
