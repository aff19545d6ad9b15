#pragma once
// A button that knows whether the pointer is over it and paints again when that changes.
#include <QAbstractButton>

namespace velun::ui {

class HoverButton : public QAbstractButton {
 public:
  using QAbstractButton::QAbstractButton;
  bool hovered() const { return hover_; }

 protected:
  void enterEvent(QEnterEvent *) override { setHovered(true); }
  void leaveEvent(QEvent *) override { setHovered(false); }
  // The pointer came or left; repaints unless overridden.
  virtual void hoverChanged() { update(); }

 private:
  void setHovered(bool hover) {
    hover_ = hover;
    hoverChanged();
  }
  bool hover_ = false;
};

}  // namespace velun::ui
