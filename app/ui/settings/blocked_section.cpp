/*
 * Keeps one row widget per blocked address in blocked_ and updates the list in place on each sync,
 * instead of rebuilding it. sync reads the hub's list and sorts it. It drops rows whose address
 * has gone and builds rows for new addresses. It lays the rows out again only when the sorted list
 * differs from blockedOrder_, the order last laid out. An Unblock click only starts the hub's
 * task; its row goes away at the first later sync that no longer finds the address.
 */
#include "app/ui/settings/blocked_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/mail/mail_hub.h"
#include "app/ui/common/elided_label.h"
#include "app/ui/common/overlay.h"
#include "app/ui/common/row_hover.h"
#include "app/ui/theme.h"
#include "platform/mail/net/run_detached.h"

namespace velun::ui {

namespace {
// Used both when a row is built and in retranslate, so both give the button the same text.
QString unblockText() { return velun::tr(QStringLiteral("Débloquer"), QStringLiteral("Unblock")); }
}  // namespace

BlockedSection::BlockedSection(MailHub &hub, QWidget *parent)
    : SettingsSection(QStringLiteral("Expéditeurs bloqués"), QStringLiteral("Blocked senders"), parent), hub_(hub) {
  // Shown only while the list is empty; the last step of sync decides.
  noBlocked_ = label("help", 13.5, 400);
  noBlocked_->setObjectName(QStringLiteral("settingsNoBlocked"));
  noBlocked_->setWordWrap(true);
  noBlocked_->setContentsMargins(kRowPad, 4, kRowPad, 4);
  bindText([this](const QString &t) { noBlocked_->setText(t); },
           QStringLiteral("Aucun. Clic droit sur un message \u2192 Bloquer."),
           QStringLiteral("None. Right-click a message \u2192 Block."));
  column()->addWidget(noBlocked_);
  auto *blocked = new QWidget(this);
  blockedBox_ = new QVBoxLayout(blocked);
  blockedBox_->setContentsMargins(0, 0, 0, 0);
  blockedBox_->setSpacing(0);
  column()->addWidget(blocked);
}

void BlockedSection::retranslate() {
  SettingsSection::retranslate();
  // Rows take the language current when they were built, so after a change of language their
  // buttons are set here.
  for (const BlockedRow &b : std::as_const(blocked_)) b.unblock->setText(unblockText());
}

void BlockedSection::restyle() {
  for (const BlockedRow &b : std::as_const(blocked_)) styleRow(b);
}

// Sets the colours the dialog's style sheet does not reach: the address text and the block icon,
// drawn at the screen's pixel ratio.
void BlockedSection::styleRow(const BlockedRow &b) {
  const ThemeColors colors = themeColors();
  b.address->setColor(Accent::text(colors));
  b.mark->setPixmap(iconPixmap(QStringLiteral("block"), Accent::muted(colors), 18, devicePixelRatioF()));
}

void BlockedSection::sync() {
  SettingsSection::sync();
  // Sorting gives a stable order whatever order the hub returns; for example "b@x", "a@x" are
  // shown as a@x, then b@x.
  QStringList sorted = hub_.blocked();
  std::sort(sorted.begin(), sorted.end());  // QString orders by UTF-16 code units
  // erase returns the next entry, so the iterator moves forward only past entries that are kept.
  for (auto it = blocked_.begin(); it != blocked_.end();) {
    if (sorted.contains(it.key())) {
      ++it;
      continue;
    }
    blockedBox_->removeWidget(it->row);
    it->row->hide();
    // Hidden at once, so it is not painted again; the delete itself waits for the event loop.
    it->row->deleteLater();
    it = blocked_.erase(it);
  }
  for (const QString &address : std::as_const(sorted)) {
    if (blocked_.contains(address)) continue;
    BlockedRow b;
    // A new row is parented to the list's container but not yet put in the layout; the reorder
    // step below places it.
    b.row = new QWidget(blockedBox_->parentWidget());
    auto *line = new QHBoxLayout(b.row);
    line->setContentsMargins(kRowPad, 2, 0, 2);
    line->setSpacing(12);
    b.mark = new QLabel(b.row);
    b.address = new ElidedLabel(b.row);
    b.address->setFont(uiFont(14));
    b.address->setText(address);
    b.unblock = textButton(unblockText(), b.row);
    line->addWidget(b.mark);
    line->addWidget(b.address, 1);
    line->addWidget(b.unblock);
    connect(b.unblock, &QPushButton::clicked, this,
            [this, address] { platform::mail::runDetached(hub_.unblock(address), "déblocage"); });
    styleRow(b);
    blocked_.insert(address, b);
  }
  // Any added or removed address makes the lists differ, so new rows always reach the layout here.
  // For example, laid out [a, c] and hub [c, b, a] sorts to [a, b, c]: every row is removed and
  // added again in that order.
  if (sorted != blockedOrder_) {
    for (const QString &address : std::as_const(sorted)) blockedBox_->removeWidget(blocked_[address].row);
    for (const QString &address : std::as_const(sorted)) blockedBox_->addWidget(blocked_[address].row);
    blockedOrder_ = sorted;
  }
  noBlocked_->setVisible(sorted.isEmpty());
}

// Each address in blockedOrder_ has a row in blocked_ once sync has run, so value() finds a real
// label.
QStringList BlockedSection::shown() const {
  QStringList out;
  for (const QString &address : blockedOrder_) out << blocked_.value(address).address->text();
  return out;
}

// Returns nullptr when the address has no row, for example before the sync that follows blocking
// it.
QPushButton *BlockedSection::unblockButton(const QString &address) const {
  const auto it = blocked_.constFind(address);
  return it == blocked_.constEnd() ? nullptr : it->unblock;
}

}  // namespace velun::ui
