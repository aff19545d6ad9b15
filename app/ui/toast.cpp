#include "app/ui/toast.h"

#include "app/settings.h"
#include "app/ui/common/elided_label.h"
#include "app/ui/theme.h"

#include <QEasingCurve>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

namespace velun::ui {

// Shows a short message card centred near the bottom of its host, with an optional icon, the text
// and an optional action button. Without an action, it dismisses itself after options.seconds on
// the clock; with one, it stays until the button is pressed or it is swiped away. Dismissing fades
// it and moves it down in 16 ms clock steps over kExit, then deletes it. place() derives size and
// position from the host, the swipe offset and the exit progress, and runs again whenever the host
// resizes.
Toast::Toast(QWidget *host, const QString &text, const ToastOptions &options, Clock &clock)
    : QWidget(host), action_(options.action), clock_(clock) {
  setObjectName(QStringLiteral("toast"));
  setAttribute(Qt::WA_TranslucentBackground);
  const AppTheme &t = theme();
  const QColor fg = t.scheme.inverseOnSurface;
  auto *row = new QHBoxLayout(this);
  // The right margin shrinks to 8 when a button ends the row.
  row->setContentsMargins(16, 10, action_ ? 8 : 16, 10);
  row->setSpacing(10);
  if (!options.icon.isEmpty()) {
    auto *icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("toastIcon"));
    icon->setPixmap(iconPixmap(options.icon, QColor::fromRgba(kBrandCyan), 20, devicePixelRatioF()));
    icon->setFixedSize(20, 20);
    row->addWidget(icon, 0, Qt::AlignVCenter);
  }
  label_ = new ElidedLabel(this, 2);
  label_->setObjectName(QStringLiteral("toastText"));
  label_->setFont(uiFont(14, 500));
  label_->setColor(fg);
  label_->setText(text);
  row->addWidget(label_, 1);
  if (action_) {
    button_ = new QPushButton(options.actionLabel.value_or(velun::tr(QStringLiteral("Annuler"), QStringLiteral("Undo"))), this);
    button_->setObjectName(QStringLiteral("toastAction"));
    button_->setProperty("kind", QStringLiteral("toast"));
    button_->setCursor(Qt::PointingHandCursor);
    button_->setFont(uiFont(14, 700));
    row->addWidget(button_, 0, Qt::AlignVCenter);
    connect(button_, &QPushButton::clicked, this, [this] {
      if (dismissed_) return;
      // The callable is copied before dismiss() so it stays alive even if running it destroys this
      // toast. dismissed_ makes a second click do nothing.
      std::function<void()> action = action_;
      dismiss();
      if (action) action();
    });
  } else {
    clock.after(std::chrono::seconds(options.seconds), this, [this] { dismiss(); });
  }
  setFixedWidth(kWidth);
  host->installEventFilter(this);
  place();
  show();
  raise();
}

QString Toast::text() const { return label_->text(); }

void Toast::dismiss() {
  if (dismissed_) return;
  dismissed_ = true;
  pressAt_.reset();
  // From here on, clicks go through to the host and no new swipe can start.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  fade_ = new QGraphicsOpacityEffect(this);
  setGraphicsEffect(fade_);
  exitStart_ = clock_.now();
  exitStep();
}

// Driven by the clock, so that tests see each stage of the exit.
void Toast::exitStep() {
  const qreal t = std::clamp(exitStart_.msecsTo(clock_.now()) / qreal(kExit.count()), 0.0, 1.0);
  if (t >= 1) {
    hide();
    deleteLater();
    return;
  }
  // Ease-in curve: at t = 0.5, exit_ is 0.25, so opacity is 0.75 and the toast has moved a quarter
  // of kExitDrop down.
  exit_ = QEasingCurve(QEasingCurve::InQuad).valueForProgress(t);
  fade_->setOpacity(1 - exit_);
  place();
  clock_.after(std::chrono::milliseconds(16), this, [this] { exitStep(); });
}

void Toast::place() {
  QWidget *host = parentWidget();
  if (!host) return;
  // At least 48 high; the layout's height for kWidth grows with wrapped text.
  const int h = std::max(48, layout()->heightForWidth(kWidth));
  setFixedHeight(h);
  // Centred horizontally plus the swipe offset, kBottomMargin above the host's bottom edge, and
  // lowered by the exit progress.
  move((host->width() - kWidth) / 2 + swipe_, host->height() - h - kBottomMargin + qRound(exit_ * kExitDrop));
}

bool Toast::eventFilter(QObject *watched, QEvent *event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return QWidget::eventFilter(watched, event);
}

void Toast::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  p.fillPath(path, theme().scheme.inverseSurface);
}

// A horizontal swipe of more than a third of the width sends it away.
void Toast::mousePressEvent(QMouseEvent *event) { pressAt_ = event->globalPosition(); }

void Toast::mouseMoveEvent(QMouseEvent *event) {
  if (!pressAt_ || dismissed_) return;
  // The offset is the horizontal distance from the press, so the card follows the pointer
  // sideways.
  swipe_ = int(event->globalPosition().x() - pressAt_->x());
  place();
}

void Toast::mouseReleaseEvent(QMouseEvent *) {
  pressAt_.reset();
  if (dismissed_) return;  // replaced while held: it keeps leaving from where it is
  // A swipe past a third of kWidth in either direction sends the toast away; a shorter one snaps
  // it back to the centre.
  if (std::abs(swipe_) > kWidth / 3) {
    dismiss();
    return;
  }
  swipe_ = 0;
  place();
}

}  // namespace velun::ui
