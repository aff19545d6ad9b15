#include "app/ui/settings_dialog.h"

#include "app/mail/mail_hub.h"
#include "app/ui/account_avatar.h"
#include "app/ui/common/elided_label.h"
#include "app/ui/common/number_dropdown.h"
#include "app/ui/common/round_button.h"
#include "app/ui/common/row_hover.h"
#include "app/ui/common/segmented_choice.h"
#include "app/ui/common/switch_row.h"
#include "app/ui/shell_state.h"
#include "app/ui/theme.h"
#include "app/ui/title_bar.h"
#include "platform/mail/net/run_detached.h"

#include <QAbstractItemView>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <algorithm>

namespace velun::ui {

namespace {

QString css(const QColor &c) {
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

}  // namespace

// ---- account row ----

SettingsAccountRow::SettingsAccountRow(AccountPtr account, QWidget *parent)
    : HoverButton(parent), account_(std::move(account)) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  avatar_ = new AccountAvatar(account_, 34, this);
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

void SettingsAccountRow::resizeEvent(QResizeEvent *) { avatar_->move(kRowPad, (height() - avatar_->height()) / 2); }

void SettingsAccountRow::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  paintRowHover(p, this, hovered() || hasFocus());
  const ThemeColors colors = themeColors();
  const int left = kRowPad + 34 + 12, chevron = 22;
  const int textW = std::max(0, width() - left - kRowPad - chevron - 8);
  const QFont titleFont = uiFont(14.5, 700), subFont = uiFont(12.5);
  const QFontMetrics tm(titleFont), sm(subFont);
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

// ---- dialog ----

SettingsDialog::SettingsDialog(QWidget *host, ShellState &state)
    : Overlay(host, true, kWidth - 48), state_(&state), hub_(state.hub), store_(state.store) {
  setObjectName(QStringLiteral("settingsDialog"));
  body()->setContentsMargins(0, 0, 0, 0);
  body()->setSpacing(0);
  if (host) card()->setFixedHeight(int(host->height() * kHeightShare));

  // The list comes first among the card's children, so that it takes the focus on opening and
  // the keys scroll it.
  scroll_ = new QScrollArea(card());
  scroll_->setObjectName(QStringLiteral("settingsScroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->viewport()->setObjectName(QStringLiteral("settingsViewport"));
  scroll_->viewport()->setAutoFillBackground(false);
  content_ = new QWidget;
  content_->setObjectName(QStringLiteral("settingsContent"));
  content_->setAutoFillBackground(false);
  column_ = new QVBoxLayout(content_);
  column_->setContentsMargins(16, 6, 18, 22);
  column_->setSpacing(0);

  // Section 1: accounts.
  heading(QStringLiteral("Comptes de messagerie"), QStringLiteral("Mail accounts"));
  // Rows live in holders made here, so that the focus order follows the sections.
  auto *accounts = new QWidget(content_);
  accountsBox_ = new QVBoxLayout(accounts);
  accountsBox_->setContentsMargins(0, 0, 0, 0);
  accountsBox_->setSpacing(2);
  column_->addWidget(accounts);
  add_ = textButton(QString(), content_);
  add_->setObjectName(QStringLiteral("settingsAddAccount"));
  add_->setIconSize(QSize(20, 20));
  bindText([this](const QString &t) { add_->setText(t); }, QStringLiteral("Ajouter un compte"),
           QStringLiteral("Add an account"));
  column_->addSpacing(4);
  column_->addWidget(add_, 0, Qt::AlignLeft);
  connect(add_, &QPushButton::clicked, this, &SettingsDialog::addAccountClicked);

  // Section 2: appearance.
  heading(QStringLiteral("Apparence"), QStringLiteral("Appearance"));
  lang_ = new SegmentedChoice(2, content_);
  lang_->setObjectName(QStringLiteral("settingsLanguage"));
  lang_->setSegment(0, QStringLiteral("Français"), QString());
  lang_->setSegment(1, QStringLiteral("English"), QString());
  column_->addWidget(controlRow(QStringLiteral("Langue"), QStringLiteral("Language"), lang_));
  connect(lang_, &SegmentedChoice::chosen, this, [](int i) {
    Settings::instance().update({.lang = i == 0 ? QStringLiteral("fr") : QStringLiteral("en")});
  });
  bindValue([this] {
    const QString &l = Settings::instance().lang();
    lang_->setCurrent(l == QLatin1String("fr") ? 0 : l == QLatin1String("en") ? 1 : -1);
  });

  theme_ = new SegmentedChoice(2, content_);
  theme_->setObjectName(QStringLiteral("settingsTheme"));
  bindText([this](const QString &t) { theme_->setSegment(0, t, QStringLiteral("light_mode")); },
           QStringLiteral("Jour"), QStringLiteral("Light"));
  bindText([this](const QString &t) { theme_->setSegment(1, t, QStringLiteral("dark_mode")); },
           QStringLiteral("Nuit"), QStringLiteral("Dark"));
  column_->addWidget(controlRow(QStringLiteral("Thème"), QStringLiteral("Theme"), theme_));
  connect(theme_, &SegmentedChoice::chosen, this, [](int i) { Settings::instance().update({.dark = i == 1}); });
  bindValue([this] { theme_->setCurrent(Settings::instance().dark() ? 1 : 0); });

  auto *swatchSlot = new QWidget(content_);
  swatchSlot->setFixedWidth(220);
  auto *slotLayout = new QHBoxLayout(swatchSlot);
  slotLayout->setContentsMargins(0, 6, 0, 6);
  swatches_ = new AccentSwatches(swatchSlot);
  slotLayout->addWidget(swatches_, 0, Qt::AlignLeft);
  column_->addWidget(controlRow(QStringLiteral("Couleur du logiciel"), QStringLiteral("App color"), swatchSlot,
                                &accentName_));
  bindValue([this] {
    const std::optional<AccentName> name = accentName(Settings::instance().accent());
    accentName_->setText(name ? velun::tr(name->fr, name->en) : QString());
  });

  addSwitch(QStringLiteral("compact"), QStringLiteral("Liste compacte"), QStringLiteral("Compact list"),
            QStringLiteral("Une seule ligne d'aperçu par message."), QStringLiteral("A single preview line per message."),
            &Settings::compact, &SettingsUpdate::compact);

  // Section 3: reading.
  heading(QStringLiteral("Lecture"), QStringLiteral("Reading"));
  addSwitch(QStringLiteral("markRead"), QStringLiteral("Marquer comme lu à l'ouverture"),
            QStringLiteral("Mark as read when opened"), QStringLiteral("Sinon, avec le bouton « Marquer lu »."),
            QStringLiteral("Otherwise with the \"Mark read\" button."), &Settings::markRead, &SettingsUpdate::markRead);
  addSwitch(QStringLiteral("blockImages"), QStringLiteral("Bloquer les images distantes"),
            QStringLiteral("Block remote images"),
            QStringLiteral("Empêche les traqueurs de savoir que vous avez ouvert le message."),
            QStringLiteral("Stops trackers from knowing you opened the message."), &Settings::blockImages, &SettingsUpdate::blockImages);
  addSwitch(QStringLiteral("confirmDelete"), QStringLiteral("Demander avant de supprimer"),
            QStringLiteral("Ask before deleting"), QStringLiteral("Une confirmation avant chaque suppression."),
            QStringLiteral("A confirmation before each deletion."), &Settings::confirmDelete, &SettingsUpdate::confirmDelete);
  addSwitch(QStringLiteral("notify"), QStringLiteral("Notification à l'arrivée d'un message"),
            QStringLiteral("Notify on new mail"), QStringLiteral("Bandeau en bas de la fenêtre."),
            QStringLiteral("Banner at the bottom of the window."), &Settings::notify, &SettingsUpdate::notify);
  poll_ = new NumberDropdown(content_);
  poll_->setObjectName(QStringLiteral("settingsPoll"));
  column_->addWidget(controlRow(QStringLiteral("Relève automatique"), QStringLiteral("Check mail every"), poll_));
  connect(poll_, &NumberDropdown::picked, this, [](int v) { Settings::instance().update({.pollMinutes = v}); });
  bindValue([this] {
    poll_->setChoices({1, 2, 5, 10, 15, 30}, Settings::instance().pollMinutes(),
                      [](int v) { return QString::number(v) + QStringLiteral(" min"); });
  });

  // Section 4: writing.
  heading(QStringLiteral("Écriture"), QStringLiteral("Writing"));
  addSwitch(QStringLiteral("composeHtml"), QStringLiteral("Nouveau message en HTML"),
            QStringLiteral("New messages in HTML"),
            QStringLiteral("Sinon en texte brut (modifiable dans chaque message)."),
            QStringLiteral("Otherwise plain text (switchable in each message)."), &Settings::composeHtml, &SettingsUpdate::composeHtml);
  undo_ = new NumberDropdown(content_);
  undo_->setObjectName(QStringLiteral("settingsUndoSend"));
  column_->addWidget(controlRow(QStringLiteral("Annuler l'envoi pendant"), QStringLiteral("Undo send for"), undo_));
  connect(undo_, &NumberDropdown::picked, this, [](int v) { Settings::instance().update({.undoSend = v}); });
  bindValue([this] {
    undo_->setChoices({0, 5, 10, 20, 30}, Settings::instance().undoSend(), [](int v) {
      return v == 0 ? velun::tr(QStringLiteral("Désactivé"), QStringLiteral("Off")) : QString::number(v) + QStringLiteral(" s");
    });
  });

  // Section 5: blocked senders.
  heading(QStringLiteral("Expéditeurs bloqués"), QStringLiteral("Blocked senders"));
  noBlocked_ = label("help", 13.5, 400);
  noBlocked_->setObjectName(QStringLiteral("settingsNoBlocked"));
  noBlocked_->setWordWrap(true);
  noBlocked_->setContentsMargins(kRowPad, 4, kRowPad, 4);
  bindText([this](const QString &t) { noBlocked_->setText(t); },
           QStringLiteral("Aucun. Clic droit sur un message \u2192 Bloquer."),
           QStringLiteral("None. Right-click a message \u2192 Block."));
  column_->addWidget(noBlocked_);
  auto *blocked = new QWidget(content_);
  blockedBox_ = new QVBoxLayout(blocked);
  blockedBox_->setContentsMargins(0, 0, 0, 0);
  blockedBox_->setSpacing(0);
  column_->addWidget(blocked);
  column_->addStretch(1);
  scroll_->setWidget(content_);

  // The header band: icon, title, close button.
  auto *header = new HeaderBand(16, card());
  header->setFixedHeight(kHeaderHeight);
  auto *bar = new QHBoxLayout(header);
  bar->setContentsMargins(20, 0, 10, 0);
  bar->setSpacing(10);
  auto *gear = new QLabel(header);
  gear->setPixmap(iconPixmap(QStringLiteral("settings"), Qt::white, 22, devicePixelRatioF()));
  title_ = new QLabel(header);
  title_->setObjectName(QStringLiteral("settingsTitle"));
  title_->setTextFormat(Qt::PlainText);
  title_->setFont(uiFont(18, 700));
  title_->setStyleSheet(QStringLiteral("color: white;"));
  bindText([this](const QString &t) { title_->setText(t); }, QStringLiteral("Réglages"), QStringLiteral("Settings"));
  close_ = new RoundButton(QStringLiteral("close"), 36, 20, header);
  close_->setObjectName(QStringLiteral("settingsClose"));
  close_->setIconColor(Qt::white);
  close_->setHoverColor(withOpacity(Qt::white, 0.18));
  bindText([this](const QString &t) { close_->setToolTip(t); }, QStringLiteral("Fermer"), QStringLiteral("Close"));
  connect(close_, &QAbstractButton::clicked, this, [this] { finish(QString()); });
  bar->addWidget(gear);
  bar->addWidget(title_, 1);
  bar->addWidget(close_);
  body()->addWidget(header);
  // Inset, so that the scroll bar stays clear of the card's rounded corner.
  auto *list = new QVBoxLayout;
  list->setContentsMargins(0, 0, 4, 14);
  list->addWidget(scroll_);
  body()->addLayout(list, 1);

  connect(&Settings::instance(), &Settings::changed, this, &SettingsDialog::scheduleSync);
  connect(&hub_, &MailHub::changed, this, &SettingsDialog::scheduleSync);
  connect(&store_, &AccountStore::changed, this, &SettingsDialog::scheduleSync);
  sync();
}

void SettingsDialog::bindText(std::function<void(const QString &)> set, QString fr, QString en) {
  texts_.append({std::move(set), {std::move(fr), std::move(en)}});
}

void SettingsDialog::bindValue(std::function<void()> show) { values_.append(std::move(show)); }

QLabel *SettingsDialog::label(const char *role, qreal px, int weight) {
  auto *l = new QLabel(content_);
  l->setProperty("role", QString::fromLatin1(role));
  l->setTextFormat(Qt::PlainText);
  l->setFont(uiFont(px, weight));
  return l;
}

void SettingsDialog::heading(QString fr, QString en) {
  QLabel *h = label("heading", 11.5, 800);
  QFont f = h->font();
  f.setLetterSpacing(QFont::AbsoluteSpacing, 1.0);
  h->setFont(f);
  h->setContentsMargins(kRowPad, 0, kRowPad, 0);
  bindText([h](const QString &t) { h->setText(t.toUpper()); }, std::move(fr), std::move(en));
  column_->addSpacing(headings_.isEmpty() ? 12 : 22);
  column_->addWidget(h);
  column_->addSpacing(6);
  headings_ << h;
}

QWidget *SettingsDialog::controlRow(QString fr, QString en, QWidget *control, QLabel **subtitle) {
  auto *row = new QWidget(content_);
  row->setMinimumHeight(50);
  auto *line = new QHBoxLayout(row);
  line->setContentsMargins(kRowPad, 5, kRowPad, 5);
  line->setSpacing(12);
  auto *texts = new QVBoxLayout;
  texts->setSpacing(1);
  texts->addStretch(1);
  QLabel *title = label("title", 14, 500);
  title->setParent(row);
  bindText([title](const QString &t) { title->setText(t); }, std::move(fr), std::move(en));
  texts->addWidget(title);
  if (subtitle) {
    *subtitle = label("help", 12.5, 400);
    (*subtitle)->setParent(row);
    texts->addWidget(*subtitle);
  }
  texts->addStretch(1);
  line->addLayout(texts, 1);
  control->setParent(row);
  line->addWidget(control, 0, Qt::AlignVCenter | Qt::AlignRight);
  return row;
}

SwitchRow *SettingsDialog::addSwitch(const QString &key, QString titleFr, QString titleEn, QString helpFr,
                                     QString helpEn, bool (Settings::*get)() const,
                                     std::optional<bool> SettingsUpdate::*field) {
  auto *row = new SwitchRow(content_);
  row->setObjectName(QStringLiteral("settingsSwitch_") + key);
  switches_.insert(key, row);
  column_->addWidget(row);
  bindText([row, helpFr, helpEn](const QString &title) { row->setTexts(title, velun::tr(helpFr, helpEn)); },
           std::move(titleFr), std::move(titleEn));
  connect(row, &QAbstractButton::clicked, this, [field](bool on) {
    SettingsUpdate u;
    u.*field = on;
    Settings::instance().update(u);
  });
  bindValue([row, get] { row->setChecked((Settings::instance().*get)()); });
  return row;
}

void SettingsDialog::resizeEvent(QResizeEvent *event) {
  Overlay::resizeEvent(event);
  card()->setFixedHeight(int(height() * kHeightShare));
  card()->move((width() - card()->width()) / 2, std::max(0, (height() - card()->height()) / 2));
}

void SettingsDialog::scheduleSync() {
  if (dirty_) return;
  dirty_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        dirty_ = false;
        sync();
      },
      Qt::QueuedConnection);
}

void SettingsDialog::sync() {
  applyLook();
  const QString lang = Settings::instance().lang();
  if (lang != shownLang_) {
    shownLang_ = lang;
    for (const auto &[set, pair] : std::as_const(texts_)) set(velun::tr(pair.first, pair.second));
    for (SettingsAccountRow *row : std::as_const(accountRows_)) row->update();
    for (const BlockedRow &b : std::as_const(blocked_))
      b.unblock->setText(velun::tr(QStringLiteral("Débloquer"), QStringLiteral("Unblock")));
  }
  for (const auto &show : std::as_const(values_)) show();
  syncAccounts();
  syncBlocked();
}

void SettingsDialog::applyLook() {
  const AppTheme &t = theme();
  const std::pair<QRgb, bool> key{t.accent.rgba(), t.dark};
  if (shownLook_ == key) return;
  shownLook_ = key;
  const ThemeColors colors = themeColors();
  QString sheet = QStringLiteral(R"(
#settingsScroll, #settingsViewport, #settingsContent { background: transparent; border: none; }
QLabel[role="title"] { color: @text; }
QLabel[role="help"] { color: @muted; }
QLabel[role="heading"] { color: @cyan; }
QComboBox QAbstractItemView { color: @text; background: @popup; border: 1px solid @line; outline: 0; padding: 4px; }
QComboBox QAbstractItemView::item { padding: 6px 10px; border: none; border-radius: 6px; }
QComboBox QAbstractItemView::item:selected { background: @line; color: @text; }
)");
  const std::pair<const char *, QColor> vars[] = {
      {"@text", Accent::text(colors)}, {"@muted", Accent::muted(colors)},  {"@cyan", Accent::cyan()},
      {"@line", Accent::line(colors)}, {"@popup", t.scheme.surfaceContainerHigh},
  };
  for (const auto &[name, color] : vars) sheet.replace(QLatin1String(name), css(color));
  setStyleSheet(sheet);
  const QColor primaryText = t.dark ? mixColors(t.scheme.primary, Qt::white, 0.45) : t.scheme.primary;
  add_->setIcon(icon(QStringLiteral("add"), primaryText));
  for (const BlockedRow &b : std::as_const(blocked_)) styleBlockedRow(b);
  update();
}

void SettingsDialog::styleBlockedRow(const BlockedRow &b) {
  const ThemeColors colors = themeColors();
  b.address->setColor(Accent::text(colors));
  b.mark->setPixmap(iconPixmap(QStringLiteral("block"), Accent::muted(colors), 18, devicePixelRatioF()));
}

void SettingsDialog::syncAccounts() {
  QList<SettingsAccountRow *> next;
  for (const AccountPtr &account : store_.accounts()) {
    if (!account) continue;
    SettingsAccountRow *row = nullptr;
    for (SettingsAccountRow *r : std::as_const(accountRows_))
      if (r->account() == account) row = r;
    if (!row) {
      row = new SettingsAccountRow(account, accountsBox_->parentWidget());
      row->setObjectName(QStringLiteral("settingsAccount_") + account->id);
      connect(row, &QAbstractButton::clicked, this, [this, account] {
        platform::mail::runDetached(openAccount(QPointer<SettingsDialog>(this), account), "réglages du compte");
      });
    }
    row->sync();
    next << row;
  }
  for (SettingsAccountRow *row : std::as_const(accountRows_)) {
    if (next.contains(row)) continue;
    accountsBox_->removeWidget(row);
    row->hide();
    row->deleteLater();  // it may be the row whose click is still being handled
  }
  if (next != accountRows_) {
    for (SettingsAccountRow *row : std::as_const(next)) accountsBox_->removeWidget(row);
    for (SettingsAccountRow *row : std::as_const(next)) accountsBox_->addWidget(row);
  }
  accountRows_ = next;
}

void SettingsDialog::syncBlocked() {
  QStringList sorted = hub_.blocked();
  std::sort(sorted.begin(), sorted.end());  // QString orders by UTF-16 code units
  for (auto it = blocked_.begin(); it != blocked_.end();) {
    if (sorted.contains(it.key())) {
      ++it;
      continue;
    }
    blockedBox_->removeWidget(it->row);
    it->row->hide();
    it->row->deleteLater();
    it = blocked_.erase(it);
  }
  for (const QString &address : std::as_const(sorted)) {
    if (blocked_.contains(address)) continue;
    BlockedRow b;
    b.row = new QWidget(blockedBox_->parentWidget());
    auto *line = new QHBoxLayout(b.row);
    line->setContentsMargins(kRowPad, 2, 0, 2);
    line->setSpacing(12);
    b.mark = new QLabel(b.row);
    b.address = new ElidedLabel(b.row);
    b.address->setFont(uiFont(14));
    b.address->setText(address);
    b.unblock = textButton(velun::tr(QStringLiteral("Débloquer"), QStringLiteral("Unblock")), b.row);
    line->addWidget(b.mark);
    line->addWidget(b.address, 1);
    line->addWidget(b.unblock);
    connect(b.unblock, &QPushButton::clicked, this,
            [this, address] { platform::mail::runDetached(hub_.unblock(address), "déblocage"); });
    styleBlockedRow(b);
    blocked_.insert(address, b);
  }
  if (sorted != blockedOrder_) {
    for (const QString &address : std::as_const(sorted)) blockedBox_->removeWidget(blocked_[address].row);
    for (const QString &address : std::as_const(sorted)) blockedBox_->addWidget(blocked_[address].row);
    blockedOrder_ = sorted;
  }
  noBlocked_->setVisible(sorted.isEmpty());
}

void SettingsDialog::addAccountClicked() {
  const std::function<void()> then = onAddAccount;
  finish(QString());
  if (then) then();
}

QCoro::Task<void> SettingsDialog::openAccount(QPointer<SettingsDialog> self, AccountPtr account) {
  if (!self || !self->state_ || !account) co_return;
  ShellState *state = self->state_.data();
  QWidget *host = self->parentWidget();
  co_await state->dialogs().accountSettings(host, *state, account);
  if (!self || self->finished()) co_return;
  // Back from the dialog above: the keyboard focus returns to the account's row.
  for (SettingsAccountRow *row : std::as_const(self->accountRows_)) {
    if (row->account() == account) {
      row->setFocus(Qt::OtherFocusReason);
      co_return;
    }
  }
  self->setFocus(Qt::OtherFocusReason);
}

QString SettingsDialog::titleText() const { return title_->text(); }

QStringList SettingsDialog::headings() const {
  QStringList out;
  for (const QLabel *h : headings_) out << h->text();
  return out;
}

QString SettingsDialog::accentSubtitle() const { return accentName_->text(); }

QList<SettingsAccountRow *> SettingsDialog::accountRows() const { return accountRows_; }

QStringList SettingsDialog::blockedShown() const {
  QStringList out;
  for (const QString &address : blockedOrder_) out << blocked_.value(address).address->text();
  return out;
}

QPushButton *SettingsDialog::unblockButton(const QString &address) const {
  const auto it = blocked_.constFind(address);
  return it == blocked_.constEnd() ? nullptr : it->unblock;
}

}  // namespace velun::ui
