/*
 * Builds a rounded box holding an 18-px icon and a word-wrapped plain-text label. set recolours
 * the icon, keeps the colour for painting and cleans the text with displayText before showing it.
 * paintEvent draws only the tinted, outlined box behind the two labels.
 */
#include "app/ui/common/note.h"

#include "app/ui/common/elided_label.h"
#include "app/ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

namespace velun::ui {

Note::Note(QWidget *parent) : QFrame(parent) {
  auto *row = new QHBoxLayout(this);
  row->setContentsMargins(10, 10, 10, 10);
  row->setSpacing(8);
  icon_ = new QLabel(this);
  icon_->setFixedSize(18, 18);
  text_ = new QLabel(this);
  text_->setObjectName(QStringLiteral("noteText"));
  text_->setTextFormat(Qt::PlainText);
  text_->setWordWrap(true);
  text_->setFont(uiFont(12.5));
  // The Ignored horizontal policy lets the wrapping text take whatever width the layout gives,
  // instead of widening the note to its longest line.
  text_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(icon_, 0, Qt::AlignTop);
  row->addWidget(text_, 1, Qt::AlignTop);
}

void Note::set(const QString &iconName, const QString &text, const QColor &color) {
  iconName_ = iconName;
  color_ = color;
  // The icon is drawn in the note's colour at the widget's device pixel ratio.
  icon_->setPixmap(iconPixmap(iconName, color, 18, devicePixelRatioF()));
  text_->setText(displayText(text));
  update();
}

// Returns the cleaned text as shown, not the text that was given to set.
QString Note::text() const { return text_->text(); }

void Note::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath box;
  box.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  p.fillPath(box, withOpacity(color_, 0.10));
  p.setPen(QPen(withOpacity(color_, 0.35), 1));
  p.drawPath(box);
}

}  // namespace velun::ui
