/*
 * Lays a grab of the window over it and fades it out: the animation runs opacity from 1 to 0 over
 * kDurationMs, each value repaints the pixmap at that opacity, and on finishing the overlay hides
 * and deletes itself. A filter on the window keeps the overlay's geometry matched to it on resize.
 */
#include "app/ui/theme_fade.h"

#include <QEvent>
#include <QPainter>

namespace velun::ui {

ThemeFade::ThemeFade(QWidget *window, QPixmap before) : QWidget(window), before_(std::move(before)) {
  setObjectName(QStringLiteral("themeFade"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  setGeometry(window->rect());
  window->installEventFilter(this);
  fade_.setDuration(kDurationMs);
  fade_.setStartValue(1.0);
  fade_.setEndValue(0.0);
  fade_.setEasingCurve(QEasingCurve::InOutQuad);
  connect(&fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
    opacity_ = v.toReal();
    update();
  });
  connect(&fade_, &QVariantAnimation::finished, this, [this] {
    hide();
    deleteLater();
  });
  raise();
  show();
  fade_.start();
}

void ThemeFade::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setOpacity(opacity_);
  p.drawPixmap(0, 0, before_);
}

bool ThemeFade::eventFilter(QObject *watched, QEvent *event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return QWidget::eventFilter(watched, event);
}

}  // namespace velun::ui
