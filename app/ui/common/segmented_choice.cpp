/*
 * Builds one outlined pill out of equal-width segment buttons, each painting its slice of the
 * shared shape by offsetting it by its own x. A click emits chosen() only for a segment other than
 * current(), and the owner calls setCurrent() to move the fill.
 */
#include "app/ui/common/segmented_choice.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "app/ui/common/hover_button.h"
#include "app/ui/theme.h"

namespace velun::ui {

namespace {

class SegmentButton : public HoverButton {
 public:
  SegmentButton(int index, SegmentedChoice *choice) : HoverButton(choice), index_(index), choice_(choice) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFont(uiFont(13.5, 600));
  }
  QString iconName;

  // Rounded up: a text given exactly its rounded width would be elided.
  int textWidth() const { return int(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + 1; }
  // An 18 px icon plus a 6 px gap, then the text, then 16 px padding on each side; a 50.2 px text
  // with no icon gives 51 + 1 + 32 = 84.
  int preferredWidth() const {
    const int iconPart = iconName.isEmpty() ? 0 : 18 + 6;
    return iconPart + textWidth() + 2 * 16;
  }
  // Segments share one width, that of the widest, measured with the fonts they paint with.
  QSize sizeHint() const override {
    // segment() returns null past the end, which is what stops this loop.
    int w = 0;
    for (int i = 0; QAbstractButton *b = choice_->segment(i); ++i)
      w = std::max(w, static_cast<SegmentButton *>(b)->preferredWidth());
    return {w, 36};
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const AppTheme &t = theme();
    const ThemeColors colors = themeColors();
    // Each segment draws its share of the one pill that the whole choice forms.
    const QRectF pill(-x() + 0.5, 0.5, choice_->width() - 1.0, height() - 1.0);
    // The pill is the choice's rect moved by -x() into this button's coordinates; the 0.5 offsets
    // put the 1 px pen on pixel centres.
    QPainterPath path;
    path.addRoundedRect(pill, pill.height() / 2, pill.height() / 2);
    const bool chosen = choice_->current() == index_;
    if (chosen) p.fillPath(path, t.scheme.secondaryContainer);
    if (hovered() || hasFocus()) p.fillPath(path, withOpacity(Accent::text(colors), 0.08));
    p.setPen(QPen(t.scheme.outline, 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
    // A divider at the left edge of every segment but the first.
    if (index_ > 0) p.drawLine(QPointF(0.5, 0), QPointF(0.5, height()));
    const QColor fg = chosen ? t.scheme.onSecondaryContainer : Accent::text(colors);
    const QFontMetrics fm(font());
    const int iconPart = iconName.isEmpty() ? 0 : 18 + 6;
    // The text is capped to what is left after the icon and 8 px, then icon and text are centred
    // together as one group.
    const int textW = std::min(textWidth(), width() - iconPart - 8);
    int x0 = (width() - iconPart - textW) / 2;
    if (!iconName.isEmpty()) {
      p.drawPixmap(x0, (height() - 18) / 2, iconPixmap(iconName, fg, 18, devicePixelRatioF()));
      x0 += iconPart;
    }
    p.setPen(fg);
    p.drawText(QRect(x0, 0, textW, height()), Qt::AlignVCenter | Qt::AlignLeft,
               fm.elidedText(text(), Qt::ElideRight, textW));
  }

 private:
  int index_;
  SegmentedChoice *choice_;
};

}  // namespace

SegmentedChoice::SegmentedChoice(int count, QWidget *parent) : QWidget(parent) {
  auto *row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  for (int i = 0; i < count; ++i) {
    auto *b = new SegmentButton(i, this);
    segments_ << b;
    row->addWidget(b);
    // current_ is not changed here, and a click on the segment that is already chosen emits
    // nothing.
    connect(b, &QAbstractButton::clicked, this, [this, i] {
      if (i != current_) Q_EMIT chosen(i);
    });
  }
}

void SegmentedChoice::setSegment(int index, const QString &label, const QString &iconName) {
  auto *b = static_cast<SegmentButton *>(segments_.value(index));
  if (!b) return;
  b->setText(label);
  b->iconName = iconName;
  b->setAccessibleName(label);
  // Each segment's size hint is the widest preferred width, so one new label means every segment
  // must be measured again.
  for (QAbstractButton *each : std::as_const(segments_)) each->updateGeometry();
  update();
}

void SegmentedChoice::setCurrent(int index) {
  if (index == current_) return;
  current_ = index;
  // All repaint, since both the old and the new chosen segment change fill; current_ starts at -1,
  // so no segment is filled until this is called.
  for (QAbstractButton *b : std::as_const(segments_)) b->update();
}

}  // namespace velun::ui
