/*
 * Shows outside text on a limited number of lines. displayText strips bidi embeddings, overrides
 * and isolates and other control characters, turning line breaks and tabs into spaces, and setText
 * stores only that cleaned form. linesFor lays the text out with QTextLayout at a given width and
 * cuts the last allowed line with an ellipsis. heightForWidth, sizeHint and paintEvent all go
 * through linesFor, so the measured height matches what is drawn.
 */
#include "app/ui/common/elided_label.h"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>

namespace velun::ui {

QString displayText(const QString &text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    const char16_t u = c.unicode();
    // U+202A to U+202E are the embedding and override marks and U+2066 to U+2069 the isolates;
    // they are dropped so outside text cannot reorder what is shown around it.
    const bool bidi = (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
    if (bidi) continue;
    // Line breaks and tabs become spaces so the text flows as one paragraph; any other control
    // character is dropped by the category test below.
    if (u == u'\n' || u == u'\r' || u == u'\t') {
      out += QLatin1Char(' ');
    } else if (c.category() != QChar::Other_Control) {
      out += c;
    }
  }
  return out;
}

ElidedLabel::ElidedLabel(QWidget *parent, int maxLines) : QWidget(parent), maxLines_(std::max(1, maxLines)) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void ElidedLabel::setText(const QString &text) {
  const QString shown = displayText(text);
  // The cleaned text is what is compared, so a new text that differs only in stripped characters
  // changes nothing.
  if (shown == text_) return;
  text_ = shown;
  setToolTip(QString());
  updateGeometry();
  update();
}

void ElidedLabel::setColor(const QColor &color) {
  if (color == color_) return;
  color_ = color;
  update();
}

void ElidedLabel::setAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

QStringList ElidedLabel::linesFor(int width) const {
  QStringList out;
  if (text_.isEmpty() || width <= 0) return out;
  const QFontMetricsF fm(font());
  QTextLayout layout(text_, font());
  layout.beginLayout();
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    // With maxLines_ 2, the first line is laid out normally and the second takes all the remaining
    // text, elided to the width, even if it would have wrapped further.
    if (out.size() + 1 == maxLines_) {
      // The last line takes the rest, cut to the width.
      out << fm.elidedText(text_.mid(line.textStart()), Qt::ElideRight, width);
      break;
    }
    // trimmed drops the space left where the layout broke the line.
    out << text_.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  return out;
}

QStringList ElidedLabel::lines() const { return linesFor(width()); }

int ElidedLabel::heightForWidth(int width) const {
  // An empty text still reserves one line of height, so the label does not collapse.
  const int n = std::max<qsizetype>(1, linesFor(width).size());
  return int(std::ceil(QFontMetricsF(font()).lineSpacing() * n));
}

QSize ElidedLabel::sizeHint() const {
  const QFontMetrics fm(font());
  // The preferred width is the whole text on one line; the height is for the current width, at
  // least 1.
  return {fm.horizontalAdvance(text_) + 1, heightForWidth(std::max(1, width()))};
}

QSize ElidedLabel::minimumSizeHint() const { return {0, QFontMetrics(font()).height()}; }

void ElidedLabel::changeEvent(QEvent *event) {
  if (event->type() == QEvent::FontChange) updateGeometry();
  QWidget::changeEvent(event);
}

void ElidedLabel::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setPen(color_.isValid() ? color_ : palette().color(QPalette::WindowText));
  const QStringList ls = lines();
  const QFontMetricsF fm(font());
  const qreal lineHeight = fm.lineSpacing();
  const qreal total = lineHeight * ls.size();
  // Vertically centred text splits the free height above and below all lines; otherwise the lines
  // start at the top.
  qreal y = (alignment_ & Qt::AlignVCenter) ? (height() - total) / 2 : 0;
  for (const QString &l : ls) {
    p.drawText(QRectF(0, y, width(), lineHeight), int(alignment_ & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter, l);
    y += lineHeight;
  }
}

}  // namespace velun::ui
