/*
 * Paints a round icon button: an optional fill, which the hover colour replaces under the pointer
 * or with focus, then the tinted icon centred on top.
 */
#include "app/ui/common/round_button.h"

#include "app/ui/theme.h"

#include <QPainter>

namespace velun::ui {

RoundButton::RoundButton(const QString &iconName, int diameter, int iconPx, QWidget *parent)
    : HoverButton(parent), iconName_(iconName), diameter_(diameter), iconPx_(iconPx) {
  setFixedSize(diameter, diameter);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
}

void RoundButton::setIconName(const QString &name) {
  // Equal values return early, so the setters never schedule a repaint for nothing.
  if (name == iconName_) return;
  iconName_ = name;
  update();
}

void RoundButton::setIconColor(const QColor &color) {
  if (color == iconColor_) return;
  iconColor_ = color;
  update();
}

void RoundButton::setHoverColor(const QColor &color) {
  if (color == hoverColor_) return;
  hoverColor_ = color;
  update();
}

void RoundButton::setFillColor(const QColor &color) {
  if (color == fillColor_) return;
  fillColor_ = color;
  update();
}

void RoundButton::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ThemeColors colors = themeColors();
  QColor bg = fillColor_;
  // Focus lights the circle just as hovering does, so keyboard use shows which button is current.
  if (hovered() || hasFocus()) bg = hoverColor_.isValid() ? hoverColor_ : Accent::line(colors);
  // An invalid colour at this point (no fill and not lit) draws no circle at all.
  if (bg.isValid()) {
    p.setPen(Qt::NoPen);
    p.setBrush(bg);
    p.drawEllipse(rect());
  }
  QColor fg = iconColor_.isValid() ? iconColor_ : Accent::text(colors);
  if (!isEnabled()) fg = withOpacity(fg, 0.38);
  if (iconName_.isEmpty()) return;  // the check-mail button while busy, a button before its first sync
  // With diameter 36 and iconPx 20, the icon's top-left corner is (8, 8).
  const QPoint at((width() - iconPx_) / 2, (height() - iconPx_) / 2);
  p.drawPixmap(at, iconPixmap(iconName_, fg, iconPx_, devicePixelRatioF()));
}

}  // namespace velun::ui
