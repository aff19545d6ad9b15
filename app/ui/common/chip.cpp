/*
 * Draws a rounded clickable control whose background fades toward a colour chosen from hover and
 * selection, with its content drawn centred by a function the caller supplies. Every change to
 * hover, selection or look goes through animateTo, which reads targetBackground and either sets
 * the colour at once or restarts the 120 ms fade. The fade's values update background_ and
 * repaint. The fixed size is the content width plus the padding on each side, by the look's
 * height, so it is set again whenever either changes.
 */
#include "app/ui/common/chip.h"

#include <QPainter>
#include <QPainterPath>

namespace velun::ui {

Chip::Chip(QSize contentSize, Painter painter, ChipLook look, QWidget *parent)
    : HoverButton(parent), content_(contentSize), painter_(std::move(painter)), look_(look) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  background_ = QColor(0, 0, 0, 0);
  fade_.setDuration(120);
  connect(&fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
    background_ = v.value<QColor>();
    update();
  });
  setFixedSize(sizeHint());
}

// Content 40 px wide under the default look (padding 6, height 28) gives 40 + 12 = 52 × 28.
QSize Chip::sizeHint() const { return {content_.width() + 2 * look_.padding, look_.height}; }

void Chip::setContentSize(QSize size) {
  if (size == content_) return;
  content_ = size;
  setFixedSize(sizeHint());
  update();
}

void Chip::setPainter(Painter painter) {
  painter_ = std::move(painter);
  update();
}

void Chip::setLook(const ChipLook &look) {
  look_ = look;
  setFixedSize(sizeHint());
  animateTo();
}

void Chip::setSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  animateTo();
}

QColor Chip::targetBackground() const {
  // Hover is tested first, so a selected chip under the pointer shows the hover colour, not the
  // selected one.
  if (hovered()) return look_.hover;
  if (selected_) return look_.selected;
  return QColor(0, 0, 0, 0);
}

void Chip::animateTo() {
  const QColor target = targetBackground();
  fade_.stop();
  // While hidden, the colour is set at once, so the chip is already in its final state when shown.
  if (!isVisible()) {
    background_ = target;
    update();
    return;
  }
  // Fades between the colours; from transparent, only the alpha moves.
  QColor from = background_.alpha() ? background_ : QColor(target.red(), target.green(), target.blue(), 0);
  fade_.setStartValue(from);
  fade_.setEndValue(target);
  fade_.start();
}

void Chip::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset puts the 1-px border on pixel centres so it is not cut at the widget's
  // edges.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(box, look_.radius, look_.radius);
  if (background_.alpha()) p.fillPath(path, background_);
  if (selected_ && look_.selectedBorder.isValid()) {
    p.setPen(QPen(look_.selectedBorder, 1));
    p.drawPath(path);
  }
  // The content rectangle keeps its given size and is centred in the chip both ways.
  const QRect content(QPoint((width() - content_.width()) / 2, (height() - content_.height()) / 2), content_);
  if (painter_) painter_(p, content);
}

}  // namespace velun::ui
