/*
 * Wraps an editor in a rounded outline whose top border runs through the middle of a label and is
 * broken where the label sits. An optional icon is painted before the editor and an optional
 * trailing widget is laid out after it. The field takes the editor as a child and as its focus
 * proxy, and watches its focus and enabled changes so the outline and label colours repaint with
 * it. Heights all derive from the label font: the frame starts half a label height down and the
 * inner area is 42 px.
 */
#include "app/ui/common/outlined_field.h"

#include "app/ui/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>

namespace velun::ui {

OutlinedField::OutlinedField(const QString &label, QWidget *editor, const QString &iconName, QWidget *trailing,
                             QWidget *parent)
    : QWidget(parent), label_(label), iconName_(iconName), editor_(editor) {
  const int top = labelHeight() / 2;
  auto *row = new QHBoxLayout(this);
  // Without an icon the left margin is 14; with one it is 12 before the icon, 20 for it and 10
  // after. A trailing widget sits 4 px from the right edge instead of 12, and the top margin
  // clears the upper half of the label.
  row->setContentsMargins(iconName.isEmpty() ? 14 : 12 + 20 + 10, top + 4, trailing ? 4 : 12, 4);
  row->setSpacing(4);
  editor->setParent(this);
  row->addWidget(editor, 1);
  if (trailing) row->addWidget(trailing, 0, Qt::AlignVCenter);
  setFocusProxy(editor);
  // The editor's own focus and enabled events do not reach this widget, so the filter is what
  // repaints the frame in the matching colours.
  editor->installEventFilter(this);
  setMinimumHeight(top + 42);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

QSize OutlinedField::sizeHint() const { return {120, labelHeight() / 2 + 42}; }
QSize OutlinedField::minimumSizeHint() const { return {60, labelHeight() / 2 + 42}; }

bool OutlinedField::eventFilter(QObject *watched, QEvent *event) {
  if (watched == editor_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut ||
                             event->type() == QEvent::EnabledChange))
    update();
  return QWidget::eventFilter(watched, event);
}

// A click on the frame, label or icon gives focus to the editor.
void OutlinedField::mousePressEvent(QMouseEvent *) { editor_->setFocus(Qt::MouseFocusReason); }

void OutlinedField::changeEvent(QEvent *event) {
  if (event->type() == QEvent::EnabledChange) update();
  QWidget::changeEvent(event);
}

void OutlinedField::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ThemeColors colors = themeColors();
  const bool focused = editor_->hasFocus();
  const bool enabled = editor_->isEnabled();
  const QColor accent = Accent::cyan();
  const QFont font = labelFont();
  const QFontMetrics fm(font);
  const int top = fm.height() / 2;
  const QRect labelRect(10, 0, fm.horizontalAdvance(label_) + 8, fm.height());
  p.save();
  // Clipping away the label's rectangle cuts the gap in the top border; the 8 extra px leave 4 on
  // each side of the centred text.
  p.setClipRegion(QRegion(rect()).subtracted(QRegion(labelRect)));
  p.setPen(QPen(focused ? accent : withOpacity(colors.text, enabled ? 0.28 : 0.12), focused ? 1.6 : 1.0));
  p.setBrush(Qt::NoBrush);
  // Insetting the top by half a label height puts the border line through the middle of the label.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.8, top + 0.8, -0.8, -0.8), 10, 10);
  p.restore();
  p.setFont(font);
  p.setPen(focused ? accent : enabled ? Accent::muted(colors) : Accent::faint(colors));
  p.drawText(labelRect, Qt::AlignCenter, label_);
  if (!iconName_.isEmpty()) {
    // The icon is centred in the part below the border's top line.
    const int y = top + (height() - top - 20) / 2;
    p.drawPixmap(12, y, iconPixmap(iconName_, enabled ? Accent::muted(colors) : Accent::faint(colors), 20,
                                   devicePixelRatioF()));
  }
}

QFont OutlinedField::labelFont() { return uiFont(11.5, 500); }
int OutlinedField::labelHeight() { return QFontMetrics(labelFont()).height(); }

}  // namespace velun::ui
