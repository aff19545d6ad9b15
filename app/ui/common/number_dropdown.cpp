/*
 * A combo box of integers, each entry holding its number as item data and a label made by the
 * caller's function. setChoices adds a missing current value in sorted order, rebuilds the items
 * only when numbers or labels differ, then selects the current one. A choice by the user is
 * reported through picked with the number, not the index. The box is painted by hand with an
 * outline, a hover or focus fill, the elided current text and an arrow.
 */
#include "app/ui/common/number_dropdown.h"

#include <QPainter>
#include <QStyledItemDelegate>
#include <QWheelEvent>
#include <algorithm>

#include "app/ui/theme.h"

namespace velun::ui {

NumberDropdown::NumberDropdown(QWidget *parent) : QComboBox(parent) {
  setFocusPolicy(Qt::StrongFocus);  // not WheelFocus: a wheel turned while scrolling picks nothing
  setCursor(Qt::PointingHandCursor);
  setFont(uiFont(14));
  setItemDelegate(new QStyledItemDelegate(this));  // the one that follows the sheet's ::item rules
  // activated fires only for a choice made by the user, so setChoices selecting an entry never
  // emits picked.
  connect(this, &QComboBox::activated, this, [this](int i) { Q_EMIT picked(itemData(i).toInt()); });
}

void NumberDropdown::setChoices(QList<int> choices, int current, const std::function<QString(int)> &label) {
  // Choices {10, 25, 50} with current 30 become {10, 25, 30, 50}.
  if (!choices.contains(current)) {
    choices.append(current);
    std::sort(choices.begin(), choices.end());
  }
  // Value and label must both match entry by entry; a changed label alone also rebuilds the list.
  bool same = count() == choices.size();
  for (int i = 0; same && i < choices.size(); ++i)
    same = itemData(i).toInt() == choices[i] && itemText(i) == label(choices[i]);
  if (!same) {
    clear();
    for (int v : std::as_const(choices)) addItem(label(v), v);
    updateGeometry();
  }
  // current is always among the entries by now, so at is a valid index.
  const int at = findData(current);
  if (at != currentIndex()) setCurrentIndex(at);
}

std::optional<int> NumberDropdown::value() const {
  // The index is -1 only when there are no entries.
  if (currentIndex() < 0) return std::nullopt;
  return currentData().toInt();
}

QSize NumberDropdown::sizeHint() const {
  const QFontMetrics fm(font());
  int w = 0;
  for (int i = 0; i < count(); ++i) w = std::max(w, fm.horizontalAdvance(itemText(i)));
  // 14 px left margin, the widest label, an 8 px gap, the 20 px arrow and a 10 px right margin;
  // never narrower than 120 and always 36 high.
  return {std::max(120, 14 + w + 8 + 20 + 10), 36};
}

void NumberDropdown::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ThemeColors colors = themeColors();
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(withOpacity(Accent::text(colors), 0.24), 1));
  p.setBrush(underMouse() || hasFocus() ? Accent::line(colors) : QColor(Qt::transparent));
  p.drawRoundedRect(box, 8, 8);
  p.setPen(Accent::text(colors));
  p.setFont(font());
  // The text leaves 14 px on the left and 30 on the right for the arrow, the same layout sizeHint
  // measures.
  const QRect textBox(14, 0, width() - 14 - 30, height());
  p.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft,
             QFontMetrics(font()).elidedText(currentText(), Qt::ElideRight, textBox.width()));
  p.drawPixmap(width() - 10 - 20, (height() - 20) / 2,
               iconPixmap(QStringLiteral("keyboard_arrow_down"), Accent::muted(colors), 20, devicePixelRatioF()));
}

void NumberDropdown::wheelEvent(QWheelEvent *event) {
  if (!hasFocus()) {
    event->ignore();  // the scroll area takes it
    return;
  }
  QComboBox::wheelEvent(event);
}

}  // namespace velun::ui
