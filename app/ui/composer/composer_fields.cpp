/*
 * Builds the header as a column of labelled ComposerLine rows: From, To with the Cc/Bcc button,
 * Cc, Bcc and Subject. Each From item stores its account id as item data. A user choice emits that
 * id through fromChosen, and setFrom selects an item by the same id. setShowCc shows the Cc and
 * Bcc lines or the button, never both, and getters hand the fields to the caller.
 */
#include "app/ui/composer/composer_fields.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>

#include "app/settings.h"
#include "app/ui/account_avatar.h"
#include "app/ui/common/css_color.h"
#include "app/ui/common/overlay.h"
#include "app/ui/composer/address_field.h"
#include "app/ui/theme.h"

namespace velun::ui {

namespace {

// Gives "Name <email>", or the email alone when the name is blank or only whitespace; a non-blank
// name is used untrimmed.
QString accountText(const AccountPtr &a) {
  return a->name.trimmed().isEmpty() ? a->email : a->name + QStringLiteral(" <") + a->email + QLatin1Char('>');
}

// Renders an AccountAvatar widget off screen into a 22×22 logical pixmap at the screen's ratio, so
// a ratio of 2 gives 44×44 device pixels. The transparent fill keeps the area outside the avatar's
// shape clear.
QPixmap avatarPixmap(const AccountPtr &a, qreal dpr) {
  AccountAvatar avatar(a, 22);
  avatar.resize(22, 22);
  QPixmap px(QSize(22, 22) * dpr);
  px.setDevicePixelRatio(dpr);
  px.fill(Qt::transparent);
  avatar.render(&px, QPoint(), QRegion(), QWidget::DrawChildren);
  return px;
}

// A labelled row of the header: the label in a 58-px column, a one-pixel line under it.
class ComposerLine : public QWidget {
 public:
  // The child takes the stretch; the optional extra widget sits at its right.
  ComposerLine(const QString &label, QWidget *child, QWidget *extra, QWidget *parent) : QWidget(parent) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 3);
    row->setSpacing(8);
    auto *l = new QLabel(label, this);
    l->setTextFormat(Qt::PlainText);
    l->setFixedWidth(58);
    l->setFont(uiFont(13, 600));
    l->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(Accent::muted(themeColors()))));
    row->addWidget(l);
    row->addWidget(child, 1);
    if (extra) row->addWidget(extra);
  }

 protected:
  // Only the one-pixel bottom line is painted; children draw themselves.
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.fillRect(QRect(0, height() - 1, width(), 1), Accent::line(themeColors()));
  }
};

QString t2(const char *fr, const char *en) { return velun::tr(QString::fromUtf8(fr), QString::fromUtf8(en)); }

}  // namespace

ComposerFields::ComposerFields(const QList<AccountPtr> &accounts, QWidget *parent) : QWidget(parent) {
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  from_ = new QComboBox(this);
  from_->setObjectName(QStringLiteral("composerFrom"));
  from_->setFont(uiFont(14));
  from_->setIconSize(QSize(22, 22));
  for (const AccountPtr &a : accounts) {
    // Null accounts are skipped, so item indices may differ from positions in accounts.
    if (!a) continue;
    from_->addItem(QIcon(avatarPixmap(a, devicePixelRatioF())), accountText(a), a->id);
  }
  // activated fires only on a user choice, so setFrom's setCurrentIndex does not emit fromChosen.
  connect(from_, &QComboBox::activated, this, [this](int i) { Q_EMIT fromChosen(from_->itemData(i).toString()); });
  column->addWidget(new ComposerLine(t2("De", "From"), from_, nullptr, this));

  to_ = new AddressField(this);
  to_->edit()->setObjectName(QStringLiteral("composerTo"));
  auto *ccButton = textButton(QStringLiteral("Cc / Cci"), this);
  ccButton->setObjectName(QStringLiteral("composerShowCc"));
  ccButton->setDefault(false);
  // Not default, so Enter in a field does not toggle Cc.
  ccButton->setAutoDefault(false);
  connect(ccButton, &QPushButton::clicked, this, &ComposerFields::showCcClicked);
  ccButton_ = ccButton;
  column->addWidget(new ComposerLine(t2("À", "To"), to_, ccButton, this));
  cc_ = new AddressField(this);
  cc_->edit()->setObjectName(QStringLiteral("composerCc"));
  ccLine_ = new ComposerLine(QStringLiteral("Cc"), cc_, nullptr, this);
  column->addWidget(ccLine_);
  bcc_ = new AddressField(this);
  bcc_->edit()->setObjectName(QStringLiteral("composerBcc"));
  bccLine_ = new ComposerLine(t2("Cci", "Bcc"), bcc_, nullptr, this);
  column->addWidget(bccLine_);
  subject_ = new QLineEdit(this);
  subject_->setObjectName(QStringLiteral("composerSubject"));
  subject_->setFrame(false);
  subject_->setFont(uiFont(14, 600));
  column->addWidget(new ComposerLine(t2("Objet", "Subject"), subject_, nullptr, this));
}

void ComposerFields::setFrom(const AccountPtr &account) {
  // findData gives -1 for an unknown id, which leaves the combo with no current item; a null
  // account changes nothing.
  if (account) from_->setCurrentIndex(from_->findData(account->id));
}

// Cc and Bcc always appear together, and the button is visible only while they are hidden. Before
// the first call, all three are visible.
void ComposerFields::setShowCc(bool show) {
  ccLine_->setVisible(show);
  bccLine_->setVisible(show);
  ccButton_->setVisible(!show);
}

}  // namespace velun::ui
