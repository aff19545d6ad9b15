#pragma once
// The app's popup menus. An entry marked as dangerous draws its text in red, as its icon is:
// the style sheet can only colour every entry alike.
#include <QColor>
#include <QMenu>

class QAction;
class QStyleOptionMenuItem;

namespace velun::ui {

inline constexpr QRgb kDangerRed = 0xFFFF5252;

class Menu : public QMenu {
 public:
  using QMenu::QMenu;
  static void setDanger(QAction *action);
  static bool isDanger(const QAction *action);

 protected:
  void initStyleOption(QStyleOptionMenuItem *option, const QAction *action) const override;
};

}  // namespace velun::ui
