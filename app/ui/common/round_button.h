#pragma once
// A round icon button: a circle that lights up under the pointer, an icon in its middle.
#include <QColor>
#include <QString>

#include "app/ui/common/hover_button.h"

namespace velun::ui {

class RoundButton : public HoverButton {
  Q_OBJECT
 public:
  RoundButton(const QString &iconName, int diameter, int iconPx, QWidget *parent = nullptr);
  void setIconName(const QString &name);
  const QString &iconName() const { return iconName_; }
  // Icon colour; invalid = the theme's text colour.
  void setIconColor(const QColor &color);
  // Background under the pointer; invalid = the theme's line colour.
  void setHoverColor(const QColor &color);
  // Background when not hovered; invalid = none.
  void setFillColor(const QColor &color);
  QSize sizeHint() const override { return {diameter_, diameter_}; }

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  QString iconName_;
  int diameter_, iconPx_;
  QColor iconColor_, hoverColor_, fillColor_;
};

}  // namespace velun::ui
