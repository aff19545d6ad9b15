/*
 * Shows the mail accounts in the settings: one clickable row per account, painted by hand with
 * avatar, title, subtitle and chevron, followed by an add button. AccountsSection::sync reconciles
 * the rows with the store, reusing a row whose account pointer is the same, deleting rows of
 * removed accounts and keeping the layout in the store's order. Row clicks are forwarded as
 * accountClicked with the account; the add button emits addClicked.
 */
#include "app/ui/settings/accounts_section.h"

#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/ui/account_avatar.h"
#include "app/ui/common/elided_label.h"
#include "app/ui/common/overlay.h"
#include "app/ui/common/row_hover.h"
#include "app/ui/theme.h"

namespace velun::ui {

// ---- account row ----

SettingsAccountRow::SettingsAccountRow(AccountPtr account, QWidget *parent)
    : HoverButton(parent), account_(std::move(account)) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  avatar_ = new AccountAvatar(account_, 34, this);
  // Clicks pass through the avatar to the row, so the whole row is one button.
  avatar_->setAttribute(Qt::WA_TransparentForMouseEvents);
  sync();
}

QString SettingsAccountRow::title() const { return displayText(account_->title()); }

QString SettingsAccountRow::subtitle() const {
  return displayText(account_->email) + velun::tr(QStringLiteral(" \u00b7 profil, photo, signature, serveurs"),
                                                  QStringLiteral(" \u00b7 profile, photo, signature, servers"));
}

void SettingsAccountRow::sync() {
  setAccessibleName(title());
  avatar_->setAccount(account_);  // repaints: the picture may have changed
  update();
}

// The avatar stays vertically centred at the left padding as the row's height changes.
void SettingsAccountRow::resizeEvent(QResizeEvent *) { avatar_->move(kRowPad, (height() - avatar_->height()) / 2); }

void SettingsAccountRow::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  paintRowHover(p, this, hovered() || hasFocus());
  const ThemeColors colors = themeColors();
  // Text starts after the 34-pixel avatar and a 12-pixel gap; the chevron takes 22 pixels on the
  // right.
  const int left = kRowPad + 34 + 12, chevron = 22;
  // Clamped at zero so a very narrow row elides to nothing instead of using a negative width.
  const int textW = std::max(0, width() - left - kRowPad - chevron - 8);
  const QFont titleFont = uiFont(14.5, 700), subFont = uiFont(12.5);
  const QFontMetrics tm(titleFont), sm(subFont);
  // The title, a 2-pixel gap and the subtitle are centred together: a 64-pixel row with 20 and 17
  // pixel lines gives top = (64 - 20 - 2 - 17) / 2 = 12.
  const int top = (height() - tm.height() - 2 - sm.height()) / 2;
  p.setFont(titleFont);
  p.setPen(Accent::text(colors));
  p.drawText(QRect(left, top, textW, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
             tm.elidedText(title(), Qt::ElideRight, textW));
  p.setFont(subFont);
  p.setPen(Accent::muted(colors));
  p.drawText(QRect(left, top + tm.height() + 2, textW, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
             sm.elidedText(subtitle(), Qt::ElideRight, textW));
  p.drawPixmap(width() - kRowPad - chevron, (height() - chevron) / 2,
               iconPixmap(QStringLiteral("chevron_right"), Accent::muted(colors), chevron, devicePixelRatioF()));
}

// ---- section ----

AccountsSection::AccountsSection(AccountStore &store, QWidget *parent)
    : SettingsSection(QStringLiteral("Comptes de messagerie"), QStringLiteral("Mail accounts"), parent), store_(store) {
  // Rows live in a holder made here, so that the focus order follows the sections.
  auto *accounts = new QWidget(this);
  accountsBox_ = new QVBoxLayout(accounts);
  accountsBox_->setContentsMargins(0, 0, 0, 0);
  accountsBox_->setSpacing(2);
  column()->addWidget(accounts);
  add_ = textButton(QString(), this);
  add_->setObjectName(QStringLiteral("settingsAddAccount"));
  add_->setIconSize(QSize(20, 20));
  bindText([this](const QString &t) { add_->setText(t); }, QStringLiteral("Ajouter un compte"),
           QStringLiteral("Add an account"));
  column()->addSpacing(4);
  column()->addWidget(add_, 0, Qt::AlignLeft);
  connect(add_, &QPushButton::clicked, this, &AccountsSection::addClicked);
}

void AccountsSection::retranslate() {
  SettingsSection::retranslate();
  // Rows read their texts while painting, so a repaint is enough to show the new language.
  for (SettingsAccountRow *row : std::as_const(accountRows_)) row->update();
}

void AccountsSection::restyle() {
  const AppTheme &t = theme();
  // In the dark theme the primary colour is mixed with white for the add icon.
  const QColor primaryText = t.dark ? mixColors(t.scheme.primary, Qt::white, 0.45) : t.scheme.primary;
  add_->setIcon(icon(QStringLiteral("add"), primaryText));
}

void AccountsSection::sync() {
  SettingsSection::sync();
  QList<SettingsAccountRow *> next;
  // Rows are matched to accounts by pointer, so an account object replaced in the store gets a new
  // row.
  for (const AccountPtr &account : store_.accounts()) {
    if (!account) continue;
    SettingsAccountRow *row = nullptr;
    for (SettingsAccountRow *r : std::as_const(accountRows_))
      if (r->account() == account) row = r;
    if (!row) {
      // A new row is not yet in the layout; it is always added below, since its presence makes
      // next differ from accountRows_.
      row = new SettingsAccountRow(account, accountsBox_->parentWidget());
      row->setObjectName(QStringLiteral("settingsAccount_") + account->id);
      connect(row, &QAbstractButton::clicked, this, [this, account] { Q_EMIT accountClicked(account); });
    }
    row->sync();
    next << row;
  }
  for (SettingsAccountRow *row : std::as_const(accountRows_)) {
    if (next.contains(row)) continue;
    accountsBox_->removeWidget(row);
    // Hidden now because deleteLater only frees it once control returns to the event loop.
    row->hide();
    row->deleteLater();  // it may be the row whose click is still being handled
  }
  // Any change of order or membership clears the layout and adds the rows again in the store's
  // order; an unchanged list leaves the layout alone.
  if (next != accountRows_) {
    for (SettingsAccountRow *row : std::as_const(next)) accountsBox_->removeWidget(row);
    for (SettingsAccountRow *row : std::as_const(next)) accountsBox_->addWidget(row);
  }
  accountRows_ = next;
}

}  // namespace velun::ui
