/*
 * Stacks the five sections in one scroll area inside the overlay's card. Every change to the
 * settings, the hub or the account store is funnelled into a single queued sync. sync restyles
 * only when the theme or accent changed, retranslates only when the language changed, and always
 * lets each section copy the current values. An account row opens that account's settings in a
 * detached coroutine that holds a QPointer to the dialog, because the dialog can be closed while
 * the child dialog is open. The last methods hand controls to tests.
 */
#include "app/ui/settings_dialog.h"

#include "app/mail/mail_hub.h"
#include "app/ui/common/css_color.h"
#include "app/ui/common/round_button.h"
#include "app/ui/settings/accounts_section.h"
#include "app/ui/settings/blocked_section.h"
#include "app/ui/settings/preference_sections.h"
#include "app/ui/shell_state.h"
#include "app/ui/theme.h"
#include "platform/mail/net/run_detached.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>

namespace velun::ui {

// ---- dialog ----

SettingsDialog::SettingsDialog(QWidget *host, ShellState &state) : Overlay(host, true, kWidth - 48), state_(&state) {
  setObjectName(QStringLiteral("settingsDialog"));
  body()->setContentsMargins(0, 0, 0, 0);
  body()->setSpacing(0);
  // The card takes a share of the host's height, for example 0.84 × 700 = 588 px; resizeEvent
  // keeps it in step.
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
  auto *content = new QWidget;
  content->setObjectName(QStringLiteral("settingsContent"));
  content->setAutoFillBackground(false);
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(16, 6, 18, 22);
  column->setSpacing(0);
  // Sections are built in display order, and sections_ keeps that same order for layout,
  // retranslate, restyle and sync.
  accounts_ = new AccountsSection(state.store, content);
  appearance_ = new AppearanceSection(content);
  reading_ = new ReadingSection(content);
  writing_ = new WritingSection(content);
  blocked_ = new BlockedSection(state.hub, content);
  sections_ = {accounts_, appearance_, reading_, writing_, blocked_};
  for (SettingsSection *section : std::as_const(sections_)) {
    // 12 px above the first section and 22 px above each of the others.
    column->addSpacing(section == accounts_ ? 12 : 22);
    column->addWidget(section);
  }
  column->addStretch(1);
  scroll_->setWidget(content);
  connect(accounts_, &AccountsSection::addClicked, this, &SettingsDialog::addAccountClicked);
  connect(accounts_, &AccountsSection::accountClicked, this, [this](AccountPtr account) {
    // The task outlives this slot; the QPointer lets it tell whether the dialog was destroyed
    // while it waited.
    platform::mail::runDetached(openAccount(QPointer<SettingsDialog>(this), std::move(account)), "réglages du compte");
  });

  buildHeader();
  // Inset, so that the scroll bar stays clear of the card's rounded corner.
  auto *list = new QVBoxLayout;
  list->setContentsMargins(0, 0, 4, 14);
  list->addWidget(scroll_);
  body()->addLayout(list, 1);

  // All three sources go through scheduleSync, so a burst of changes leads to one sync.
  connect(&Settings::instance(), &Settings::changed, this, &SettingsDialog::scheduleSync);
  connect(&state.hub, &MailHub::changed, this, &SettingsDialog::scheduleSync);
  connect(&state.store, &AccountStore::changed, this, &SettingsDialog::scheduleSync);
  // shownLook_ starts unset, so this first call builds the style sheet before the sections fill
  // their controls.
  sync();
}

// The header band: icon, title, close button.
void SettingsDialog::buildHeader() {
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
  close_ = new RoundButton(QStringLiteral("close"), 36, 20, header);
  close_->setObjectName(QStringLiteral("settingsClose"));
  close_->setIconColor(Qt::white);
  close_->setHoverColor(withOpacity(Qt::white, 0.18));
  connect(close_, &QAbstractButton::clicked, this, [this] { finish(QString()); });
  bar->addWidget(gear);
  bar->addWidget(title_, 1);
  bar->addWidget(close_);
  body()->addWidget(header);
}

void SettingsDialog::resizeEvent(QResizeEvent *event) {
  Overlay::resizeEvent(event);
  card()->setFixedHeight(int(height() * kHeightShare));
  // For example, an 800 × 600 overlay gets a 504 px card placed 48 px from the top; std::max keeps
  // the top edge from going negative.
  card()->move((width() - card()->width()) / 2, std::max(0, (height() - card()->height()) / 2));
}

void SettingsDialog::scheduleSync() {
  // dirty_ stays set until the queued call runs, so a settings change and a hub change in the same
  // turn of the event loop give a single sync, after the code that emitted them has returned.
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
  // Look, then language, then values; the first two do work only when their key differs from the
  // last one applied.
  applyLook();
  const QString lang = Settings::instance().lang();
  if (lang != shownLang_) {
    shownLang_ = lang;
    title_->setText(velun::tr(QStringLiteral("Réglages"), QStringLiteral("Settings")));
    close_->setToolTip(velun::tr(QStringLiteral("Fermer"), QStringLiteral("Close")));
    for (SettingsSection *section : std::as_const(sections_)) section->retranslate();
  }
  for (SettingsSection *section : std::as_const(sections_)) section->sync();
}

void SettingsDialog::applyLook() {
  const AppTheme &t = theme();
  // The accent colour and the dark flag together form the key; an unchanged pair skips both the
  // sheet and every section's restyle.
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
  // QString::replace changes every occurrence, so a placeholder used in several rules, such as
  // @text, gets the same colour in all of them.
  for (const auto &[name, color] : vars) sheet.replace(QLatin1String(name), cssColor(color));
  setStyleSheet(sheet);
  for (SettingsSection *section : std::as_const(sections_)) section->restyle();
  update();
}

void SettingsDialog::addAccountClicked() {
  // The callback is copied before finish() and run after it, so it runs once the dialog has
  // closed.
  const std::function<void()> then = onAddAccount;
  finish(QString());
  if (then) then();
}

QCoro::Task<void> SettingsDialog::openAccount(QPointer<SettingsDialog> self, AccountPtr account) {
  // state_ is a QPointer, so it is checked as well as the dialog and the account.
  if (!self || !self->state_ || !account) co_return;
  ShellState *state = self->state_.data();
  QWidget *host = self->parentWidget();
  // The dialog may be closed or destroyed during this wait, which is why self is checked again
  // afterwards.
  co_await state->dialogs().accountSettings(host, *state, account);
  if (!self || self->finished()) co_return;
  // Back from the dialog above: the keyboard focus returns to the account's row.
  for (SettingsAccountRow *row : self->accounts_->accountRows()) {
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
  // Headings come in section order and already in capitals, as each section shows them.
  for (const SettingsSection *section : sections_) out << section->headingText();
  return out;
}

SegmentedChoice *SettingsDialog::languageChoice() const { return appearance_->languageChoice(); }
SegmentedChoice *SettingsDialog::themeChoice() const { return appearance_->themeChoice(); }
AccentSwatches *SettingsDialog::swatches() const { return appearance_->swatches(); }
QString SettingsDialog::accentSubtitle() const { return appearance_->accentSubtitle(); }

SwitchRow *SettingsDialog::switchRow(const QString &key) const {
  // Searches the sections in order and returns the first switch with this key, or nullptr when
  // none has it.
  for (const SettingsSection *section : sections_)
    if (SwitchRow *row = section->switchRow(key)) return row;
  return nullptr;
}

NumberDropdown *SettingsDialog::pollDropdown() const { return reading_->pollDropdown(); }
NumberDropdown *SettingsDialog::undoDropdown() const { return writing_->undoDropdown(); }
QList<SettingsAccountRow *> SettingsDialog::accountRows() const { return accounts_->accountRows(); }
QPushButton *SettingsDialog::addAccountButton() const { return accounts_->addButton(); }
QLabel *SettingsDialog::noBlockedLabel() const { return blocked_->noneLabel(); }
QStringList SettingsDialog::blockedShown() const { return blocked_->shown(); }
QPushButton *SettingsDialog::unblockButton(const QString &address) const { return blocked_->unblockButton(address); }

}  // namespace velun::ui
