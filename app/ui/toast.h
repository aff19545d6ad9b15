#pragma once
// The floating notice at the bottom of the main window: icon, text on at most two lines, an
// optional action button. Without an action it leaves after its duration; with one it stays
// until pressed, swiped away or replaced.
#include "app/ui/common/clock.h"
#include "app/ui/common/toast_fn.h"

#include <QDateTime>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

class QGraphicsOpacityEffect;
class QPushButton;

namespace velun::ui {

class ElidedLabel;

class Toast : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 460;
  static constexpr int kBottomMargin = 20;
  // How long leaving takes, and how far it sinks meanwhile.
  static constexpr std::chrono::milliseconds kExit{200};
  static constexpr int kExitDrop = 16;

  Toast(QWidget *host, const QString &text, const ToastOptions &options, Clock &clock);

  QString text() const;
  QPushButton *actionButton() const { return button_; }
  ElidedLabel *label() const { return label_; }
  // Fades out while sinking, then deletes itself; it takes no input meanwhile. Only the first
  // call counts.
  void dismiss();
  bool dismissed() const { return dismissed_; }

 protected:
  void paintEvent(QPaintEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;

 private:
  void place();
  void exitStep();

  ElidedLabel *label_;
  QPushButton *button_ = nullptr;
  std::function<void()> action_;
  Clock &clock_;
  bool dismissed_ = false;
  QDateTime exitStart_;
  qreal exit_ = 0;  // 0 on screen, 1 gone
  QGraphicsOpacityEffect *fade_ = nullptr;
  std::optional<QPointF> pressAt_;
  int swipe_ = 0;
};

}  // namespace velun::ui
