/*
 * Builds the first-start dialog out of two self-painted choice tiles placed in the overlay's body.
 * Each ChoiceTile draws a rounded, cyan-tinted card with an icon on the left, a one-line bold
 * title and a wrapped explanation beneath it. WelcomeDialog links the phone tile to finish("sync")
 * and the account tile to finish("manual"), so the overlay's answer is whichever tile was clicked.
 */
#include "app/ui/welcome_dialog.h"

#include "app/settings.h"
#include "app/ui/theme.h"

#include <QPainter>
#include <QPainterPath>

namespace velun::ui {

ChoiceTile::ChoiceTile(const QString &iconName, const QString &title, const QString &explanation, QWidget *parent)
    : HoverButton(parent), icon_(iconName), title_(title), explanation_(explanation) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setAccessibleName(title);
  // The tile stretches with the card's width, but its height stays the 96 px from sizeHint.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize ChoiceTile::sizeHint() const { return {420, 96}; }

void ChoiceTile::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor cyan = Accent::cyan();
  QPainterPath card;
  card.addRoundedRect(QRectF(rect()), 14, 14);
  // Keyboard focus tints the card like the pointer does, so with StrongFocus a tabbed-to tile
  // shows as current.
  p.fillPath(card, withOpacity(cyan, hovered() || hasFocus() ? 0.16 : 0.10));
  const int iconPx = 34;
  // The icon is centred vertically: at the hinted height of 96, it sits at (96 - 34) / 2 = 31 px.
  p.drawPixmap(18, (height() - iconPx) / 2, iconPixmap(icon_, cyan, iconPx, devicePixelRatioF()));
  const ThemeColors colors = themeColors();
  // The text starts after the 18 px margin, the 34 px icon and a 16 px gap, so at 68 px, and keeps
  // 16 px free on the right; at 420 px wide, that leaves 336 px.
  const QRect text(18 + iconPx + 16, 14, width() - (18 + iconPx + 16) - 16, height() - 28);
  p.setPen(Accent::text(colors));
  p.setFont(uiFont(15, 700));
  const QFontMetrics titleMetrics(p.font());
  // The title is elided to a single line, so a long title never pushes the explanation down.
  p.drawText(QRect(text.left(), text.top(), text.width(), titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
             titleMetrics.elidedText(title_, Qt::ElideRight, text.width()));
  p.setPen(withOpacity(Accent::text(colors), 0.70));
  p.setFont(uiFont(13));
  p.drawText(QRect(text.left(), text.top() + titleMetrics.height() + 4, text.width(), text.height()),
             Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, explanation_);
}

WelcomeDialog::WelcomeDialog(QWidget *host) : Overlay(host, false, 420) {
  setObjectName(QStringLiteral("welcomeDialog"));
  setTitle(velun::tr(QStringLiteral("Bienvenue dans VELUN MAIL"), QStringLiteral("Welcome to VELUN MAIL")));
  auto *sync = new ChoiceTile(QStringLiteral("qr_code_2"),
                              velun::tr(QStringLiteral("Récupérer mes comptes du téléphone"),
                                        QStringLiteral("Get my accounts from the phone")),
                              velun::tr(QStringLiteral("Affiche un QR code à scanner avec l'appli VELUN MAIL."),
                                        QStringLiteral("Shows a QR code to scan with the VELUN MAIL app.")),
                              card());
  sync->setObjectName(QStringLiteral("welcomeSync"));
  auto *manual = new ChoiceTile(
      QStringLiteral("alternate_email"), velun::tr(QStringLiteral("Ajouter un compte"), QStringLiteral("Add an account")),
      velun::tr(QStringLiteral("Adresse e-mail et mot de passe, les serveurs sont trouvés tout seuls."),
                QStringLiteral("E-mail address and password, servers are found automatically.")),
      card());
  manual->setObjectName(QStringLiteral("welcomeManual"));
  body()->addWidget(sync);
  body()->addWidget(manual);
  connect(sync, &QAbstractButton::clicked, this, [this] { finish(QStringLiteral("sync")); });
  connect(manual, &QAbstractButton::clicked, this, [this] { finish(QStringLiteral("manual")); });
}

}  // namespace velun::ui
