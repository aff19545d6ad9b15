#pragma once
// A drop-down of whole numbers. A stored value that is not among the choices is shown as an extra
// entry in its sorted place, so that the dialog never shows a value the settings do not hold.
#include <QComboBox>
#include <QList>
#include <functional>
#include <optional>

namespace velun::ui {

class NumberDropdown : public QComboBox {
  Q_OBJECT
 public:
  explicit NumberDropdown(QWidget *parent = nullptr);
  // Rebuilds the entries only when they change, so that an open list is not disturbed.
  void setChoices(QList<int> choices, int current, const std::function<QString(int)> &label);
  std::optional<int> value() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 Q_SIGNALS:
  void picked(int value);

 protected:
  void paintEvent(QPaintEvent *event) override;
  // Scrolling the dialog over a drop-down must not change a setting.
  void wheelEvent(QWheelEvent *event) override;
};

}  // namespace velun::ui
