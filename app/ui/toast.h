#pragma once
// The floating notice at the bottom of the main window: icon, text on at most two lines, an
// optional action button. Without an action it leaves after its duration; with one it stays
// until pressed, swiped away or replaced.
#include "app/ui/shell_state.h"

#include <QPointer>
#include <QWidget>

class QPushButton;

namespace velun::ui {

class ElidedLabel;

class Toast : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 460;
  static constexpr int kBottomMargin = 20;

  Toast(QWidget *host, const QString &text, const ToastOptions &options, Clock &clock);

  QString text() const;
  QPushButton *actionButton() const { return button_; }
  ElidedLabel *label() const { return label_; }
  // Leaves the screen and deletes itself. Only the first call counts.
  void dismiss();
  bool dismissed() const { return dismissed_; }

 Q_SIGNALS:
  void gone();

 protected:
  void paintEvent(QPaintEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;

 private:
  void place();

  ElidedLabel *label_;
  QPushButton *button_ = nullptr;
  std::function<void()> action_;
  bool dismissed_ = false;
  std::optional<QPointF> pressAt_;
  int swipe_ = 0;
};

}  // namespace velun::ui
