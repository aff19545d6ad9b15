/*
 * Makes a whole settings row one checkable button: the title and help labels stack on the left,
 * and the switch on the right is painted from isChecked(), so the button's own click and Space
 * handling flip it.
 */
#include "app/ui/common/switch_row.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "app/ui/common/row_hover.h"
#include "app/ui/theme.h"

namespace velun::ui {

namespace {
constexpr int kSwitchW = 44, kSwitchH = 24;
}

SwitchRow::SwitchRow(QWidget *parent) : HoverButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  auto *column = new QVBoxLayout(this);
  // The right margin reserves room for the switch plus a 16 px gap, so wrapped help text never
  // runs under it.
  column->setContentsMargins(kRowPad, 7, kRowPad + kSwitchW + 16, 7);
  column->setSpacing(1);
  title_ = new QLabel(this);
  title_->setProperty("role", QStringLiteral("title"));
  title_->setFont(uiFont(14, 500));
  help_ = new QLabel(this);
  help_->setProperty("role", QStringLiteral("help"));
  help_->setFont(uiFont(12.5));
  help_->setWordWrap(true);
  for (QLabel *l : {title_, help_}) {
    l->setTextFormat(Qt::PlainText);
    // The labels ignore the mouse, so clicks on them reach the row and flip it.
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    column->addWidget(l);
  }
  help_->hide();
}

void SwitchRow::setTexts(const QString &title, const QString &help) {
  title_->setText(title);
  help_->setText(help);
  // An empty help text hides its line, leaving the title alone in the row.
  help_->setVisible(!help.isEmpty());
  setAccessibleName(title);
}

QString SwitchRow::title() const { return title_->text(); }
QString SwitchRow::help() const { return help_->text(); }

QRect SwitchRow::switchRect() const {
  // The switch sits right-aligned inside kRowPad and is centred vertically: a 300 x 50 row gives
  // (248, 13, 44, 24).
  return {width() - kRowPad - kSwitchW, (height() - kSwitchH) / 2, kSwitchW, kSwitchH};
}

void SwitchRow::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  paintRowHover(p, this, hovered() || hasFocus());
  const ThemeColors colors = themeColors();
  // The 1 px inset makes a 42 x 22 track with r = 11; the on knob has radius 9 at the right end,
  // the off knob radius 6 at the left.
  const QRectF track = QRectF(switchRect()).adjusted(1, 1, -1, -1);
  const qreal r = track.height() / 2;
  if (isChecked()) {
    p.setPen(Qt::NoPen);
    p.setBrush(withOpacity(Accent::cyan(), 0.40));
    p.drawRoundedRect(track, r, r);
    p.setBrush(Accent::cyan());
    p.drawEllipse(QPointF(track.right() - r, track.center().y()), r - 2, r - 2);
  } else {
    p.setPen(QPen(Accent::faint(colors), 1.5));
    p.setBrush(Accent::line(colors));
    p.drawRoundedRect(track, r, r);
    p.setPen(Qt::NoPen);
    p.setBrush(Accent::faint(colors));
    p.drawEllipse(QPointF(track.left() + r, track.center().y()), r - 5, r - 5);
  }
}

}  // namespace velun::ui
