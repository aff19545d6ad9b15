/*
 * Draws a turning arc whose angle comes from the clock rather than from stored state, so the
 * widget only has to repaint on a timer that runs while it is shown.
 */
#include "app/ui/common/progress_ring.h"

#include "app/settings.h"

#include <QPainter>
#include <QTime>

namespace velun::ui {

void paintProgressRing(QPainter &p, const QRectF &rect, const QColor &color, qreal stroke) {
  // A quarter-turn arc that goes round once a second.
  const int angle = int(QTime::currentTime().msecsSinceStartOfDay() % 1000) * 360 / 1000;
  // At 250 ms past a second the angle is 250 * 360 / 1000 = 90.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, stroke, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  const qreal inset = stroke / 2;
  // Qt counts in sixteenths of a degree, so the start moves clockwise as time passes; the
  // half-stroke inset keeps the pen's width inside rect.
  p.drawArc(rect.adjusted(inset, inset, -inset, -inset), -angle * 16, 270 * 16);
  p.restore();
}

ProgressRing::ProgressRing(int diameter, qreal stroke, QWidget *parent) : QWidget(parent), stroke_(stroke) {
  setFixedSize(diameter, diameter);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // 40 ms gives about 25 repaints a second; a late tick only skips a frame, since the angle is
  // read from the clock.
  tick_.setInterval(40);
  QObject::connect(&tick_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

void ProgressRing::setColor(const QColor &color) {
  color_ = color;
  update();
}

void ProgressRing::paintEvent(QPaintEvent *) {
  QPainter p(this);
  paintProgressRing(p, QRectF(rect()), color_.isValid() ? color_ : Accent::cyan(), stroke_);
}

void ProgressRing::showEvent(QShowEvent *) { tick_.start(); }
void ProgressRing::hideEvent(QHideEvent *) { tick_.stop(); }

}  // namespace velun::ui
