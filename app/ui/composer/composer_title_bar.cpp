/*
 * Builds a 48-px header band: a pen icon, an elided title, HTML and Plain-text segments, and a
 * close button. A click on a segment emits modeChosen with true for HTML or false for plain text.
 * The segments are checkable but not grouped: a click toggles only the clicked one, and only
 * showHtml sets both at once.
 */
#include "app/ui/composer/composer_title_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

#include "app/settings.h"
#include "app/ui/common/elided_label.h"
#include "app/ui/common/round_button.h"
#include "app/ui/theme.h"

namespace velun::ui {

ComposerTitleBar::ComposerTitleBar(QWidget *parent) : HeaderBand(16, parent) {
  setFixedHeight(48);
  auto *bar = new QHBoxLayout(this);
  bar->setContentsMargins(18, 0, 8, 0);
  bar->setSpacing(10);
  auto *pen = new QLabel(this);
  pen->setPixmap(iconPixmap(QStringLiteral("edit"), Qt::white, 20, devicePixelRatioF()));
  bar->addWidget(pen);
  title_ = new ElidedLabel(this);
  title_->setObjectName(QStringLiteral("composerTitle"));
  title_->setFont(uiFont(16, 800));
  title_->setColor(Qt::white);
  // Expanding with stretch 1, so the title takes the spare width and elides instead of pushing the
  // buttons out.
  title_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  bar->addWidget(title_, 1);
  auto segment = [&](const char *name, const QString &iconName, const QString &text) {
    auto *b = new QToolButton(this);
    b->setObjectName(QString::fromLatin1(name));
    b->setCheckable(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setText(text);
    b->setToolTip(Qt::convertFromPlainText(text));
    // The selected segment is white: its icon takes the accent colour.
    QIcon both;
    both.addPixmap(iconPixmap(iconName, Qt::white, 18, devicePixelRatioF()), QIcon::Normal, QIcon::Off);
    both.addPixmap(iconPixmap(iconName, Settings::instance().color(), 18, devicePixelRatioF()), QIcon::Normal, QIcon::On);
    b->setIcon(both);
    b->setFont(uiFont(13, 600));
    return b;
  };
  htmlSeg_ = segment("composerSegHtml", QStringLiteral("palette"), QStringLiteral("HTML"));
  plainSeg_ = segment("composerSegPlain", QStringLiteral("view_headline"),
                      velun::tr(QStringLiteral("Texte brut"), QStringLiteral("Plain text")));
  // No spacing, so the two segments touch and read as one control.
  auto *segs = new QHBoxLayout;
  segs->setSpacing(0);
  segs->addWidget(htmlSeg_);
  segs->addWidget(plainSeg_);
  bar->addLayout(segs);
  connect(htmlSeg_, &QToolButton::clicked, this, [this] { Q_EMIT modeChosen(true); });
  connect(plainSeg_, &QToolButton::clicked, this, [this] { Q_EMIT modeChosen(false); });
  auto *closeButton = new RoundButton(QStringLiteral("close"), 36, 20, this);
  closeButton->setObjectName(QStringLiteral("composerClose"));
  closeButton->setIconColor(Qt::white);
  closeButton->setToolTip(Qt::convertFromPlainText(velun::tr(QStringLiteral("Fermer"), QStringLiteral("Close"))));
  connect(closeButton, &QAbstractButton::clicked, this, &ComposerTitleBar::closeClicked);
  bar->addWidget(closeButton);
}

void ComposerTitleBar::setTitle(const QString &title) { title_->setText(title); }

// Sets both segments together so exactly one is checked.
void ComposerTitleBar::showHtml(bool html) {
  htmlSeg_->setChecked(html);
  plainSeg_->setChecked(!html);
}

}  // namespace velun::ui
