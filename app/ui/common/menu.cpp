#include "app/ui/common/menu.h"

#include <QAction>
#include <QStyleOptionMenuItem>

namespace velun::ui {

namespace {
const char *const kDangerProperty = "velunDanger";
}

void Menu::setDanger(QAction *action) { action->setProperty(kDangerProperty, true); }

bool Menu::isDanger(const QAction *action) { return action && action->property(kDangerProperty).toBool(); }

void Menu::initStyleOption(QStyleOptionMenuItem *option, const QAction *action) const {
  QMenu::initStyleOption(option, action);
  // The style sheet reaches an entry only through its state: danger entries take the default
  // item's, which the app's style sheet draws in red (no menu has a default entry otherwise).
  if (isDanger(action)) option->menuItemType = QStyleOptionMenuItem::DefaultItem;
}

}  // namespace velun::ui
