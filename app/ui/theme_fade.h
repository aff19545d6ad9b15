#pragma once
// A change of theme is not a snap: the window as it looked before is laid over it and fades
// out over 200 ms while the new colours show through. Clicks and keys go to the window below.
#include <QPixmap>
#include <QVariantAnimation>
#include <QWidget>

namespace velun::ui {

class ThemeFade : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kDurationMs = 200;
  // `before`: a grab of `window` taken before the change. The fade covers the window, starts at
  // once and deletes itself when it is over.
  ThemeFade(QWidget *window, QPixmap before);
  QVariantAnimation &animation() { return fade_; }

 protected:
  void paintEvent(QPaintEvent *) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  QPixmap before_;
  qreal opacity_ = 1.0;
  QVariantAnimation fade_;
};

}  // namespace velun::ui
