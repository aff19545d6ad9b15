#pragma once
// A compact row with a title, a help line under it and a switch at its end; a click anywhere on
// the row (or Space) flips the switch.
#include "app/ui/common/hover_button.h"

class QLabel;

namespace velun::ui {

class SwitchRow : public HoverButton {
  Q_OBJECT
 public:
  explicit SwitchRow(QWidget *parent = nullptr);
  void setTexts(const QString &title, const QString &help);
  QString title() const;
  QString help() const;
  // The switch's place in the row (for tests and painting).
  QRect switchRect() const;

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  QLabel *title_, *help_;
};

}  // namespace velun::ui
