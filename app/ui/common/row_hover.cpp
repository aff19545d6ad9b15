/*
 * Fills the row's whole rect with a 10 px rounded shape in the theme's line colour, but only when
 * lit.
 */
#include "app/ui/common/row_hover.h"

#include <QPainter>
#include <QPainterPath>
#include <QWidget>

#include "app/ui/theme.h"

namespace velun::ui {

void paintRowHover(QPainter &p, const QWidget *row, bool lit) {
  if (!lit) return;
  QPainterPath path;
  path.addRoundedRect(QRectF(row->rect()), 10, 10);
  p.fillPath(path, Accent::line(themeColors()));
}

}  // namespace velun::ui
