#pragma once
// A small clickable control with rounded corners: a tinted background under the pointer, a
// stronger one and a border when selected, both animated. Its content is painted by a function.
#include <QVariantAnimation>
#include <functional>

#include "app/ui/common/hover_button.h"

namespace velun::ui {

struct ChipLook {
  QColor hover;           // background under the pointer
  QColor selected;        // background when selected and not hovered
  QColor selectedBorder;  // 1-px border when selected
  int radius = 6;
  int padding = 6;        // on either side of the content
  int height = 28;
};

class Chip : public HoverButton {
  Q_OBJECT
 public:
  using Painter = std::function<void(QPainter &, const QRect &content)>;
  Chip(QSize contentSize, Painter painter, ChipLook look, QWidget *parent = nullptr);

  void setSelected(bool selected);
  bool selected() const { return selected_; }
  void setContentSize(QSize size);
  void setPainter(Painter painter);
  void setLook(const ChipLook &look);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void hoverChanged() override { animateTo(); }

 private:
  void animateTo();
  QColor targetBackground() const;

  QSize content_;
  Painter painter_;
  ChipLook look_;
  bool selected_ = false;
  QColor background_;
  QVariantAnimation fade_;
};

}  // namespace velun::ui
