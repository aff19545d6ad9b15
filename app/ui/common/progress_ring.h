#pragma once
// The turning arc shown while work is running, as a widget or painted into a rectangle.
#include <QColor>
#include <QRectF>
#include <QTimer>
#include <QWidget>

class QPainter;

namespace velun::ui {

// A round progress ring (a turning arc) drawn into `rect`.
void paintProgressRing(QPainter &painter, const QRectF &rect, const QColor &color, qreal stroke);

// The arc as a widget of its own size; it turns only while shown.
class ProgressRing : public QWidget {
 public:
  ProgressRing(int diameter, qreal stroke, QWidget *parent = nullptr);
  // Accent::cyan() when none is set.
  void setColor(const QColor &color);

 protected:
  void paintEvent(QPaintEvent *) override;
  void showEvent(QShowEvent *) override;
  void hideEvent(QHideEvent *) override;

 private:
  qreal stroke_;
  QColor color_;
  QTimer tick_;
};

}  // namespace velun::ui
