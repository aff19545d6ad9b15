/*
 * Builds the application style sheet by writing its rules with @name placeholders, then replacing
 * each one with an rgba() colour worked out from the theme's scheme.
 */
#include "app/ui/common/style.h"

#include "app/ui/common/menu.h"

namespace velun::ui {

// Alpha is written as a fraction with three decimals: QColor(255, 0, 0, 128) gives "rgba(255, 0,
// 0, 0.502)".
QString cssColor(const QColor &c) {
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

QString appStyleSheet(const AppTheme &t) {
  const auto &s = t.scheme;
  // The scheme's onSurface and surface, plus the theme's page, feed the Accent helpers used below.
  const ThemeColors colors{s.onSurface, s.surface, t.page};
  QString sheet = QStringLiteral(R"(
QToolTip { color: @text; background: @card; border: 1px solid @line; padding: 4px 8px; border-radius: 6px; }
QFrame#overlayCard { background: @card; border-radius: 16px; }
QLabel#overlayTitle { color: @text; }
QLabel#overlayText { color: @bodyText; }
QPushButton[kind="text"] { color: @primaryText; background: transparent; border: none; padding: 8px 16px; min-height: 20px; border-radius: 18px; }
QPushButton[kind="text"]:hover, QPushButton[kind="text"]:focus { background: @primarySoft; }
QPushButton[kind="filled"] { color: @onPrimary; background: @primary; border: none; padding: 8px 20px; min-height: 20px; border-radius: 18px; }
QPushButton[kind="filled"]:hover, QPushButton[kind="filled"]:focus { background: @primaryHover; }
QPushButton[kind="toast"] { color: @toastAction; background: transparent; border: none; padding: 6px 12px; border-radius: 16px; }
QPushButton[kind="toast"]:hover { background: @toastHover; }
QMenu { color: @text; background: @card; border: 1px solid @line; border-radius: 8px; padding: 4px; }
QMenu::item { padding: 6px 18px; border-radius: 4px; }
QMenu::item:selected { background: @line; }
QMenu::item:default { color: @danger; font-weight: normal; }
QMenu::separator { height: 1px; background: @line; margin: 4px 8px; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }
QScrollBar::handle:vertical { background: @faint; border-radius: 3px; min-height: 32px; margin: 2px; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 0; }
QScrollBar::handle:horizontal { background: @faint; border-radius: 3px; min-width: 32px; margin: 2px; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
QCheckBox::indicator { width: 16px; height: 16px; border-radius: 5px; border: 2px solid @outline; }
QCheckBox::indicator:checked { background: @primary; border-color: @primary; }
)");
  // In dark themes, text buttons use the primary mixed 45 % toward white; light themes use the
  // primary unchanged.
  const QColor primaryText = t.dark ? mixColors(s.primary, Qt::white, 0.45) : s.primary;
  // Order matters: replace() matches plain substrings, so @primaryText, @primarySoft and
  // @primaryHover must come before @primary, which would otherwise rewrite their prefix and leave
  // a stray Text, Soft or Hover behind.
  const std::pair<const char *, QColor> vars[] = {
      {"@primaryText", primaryText},
      {"@primarySoft", withOpacity(s.primary, 0.14)},
      {"@primaryHover", mixColors(s.primary, Qt::white, 0.10)},
      {"@primary", s.primary},
      {"@onPrimary", s.onPrimary},
      {"@toastAction", s.inversePrimary},
      {"@toastHover", withOpacity(s.inverseOnSurface, 0.10)},
      {"@text", Accent::text(colors)},
      {"@bodyText", withOpacity(Accent::text(colors), 0.80)},
      {"@card", s.surfaceContainerHigh.isValid() ? mixColors(s.surface, s.surfaceContainerHigh, 0.5) : s.surface},
      {"@line", Accent::line(colors)},
      {"@faint", withOpacity(s.onSurface, 0.28)},
      {"@outline", s.outline},
      {"@danger", QColor::fromRgba(kDangerRed)},
  };
  // Each name is replaced everywhere it appears; a placeholder with no entry here stays in the
  // sheet as written.
  for (const auto &[name, color] : vars) sheet.replace(QLatin1String(name), cssColor(color));
  return sheet;
}

}  // namespace velun::ui
