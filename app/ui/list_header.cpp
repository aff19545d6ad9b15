/*
 * Builds and refreshes the small widgets that sit above or in place of the message rows, and the
 * context menu of a row. Most widgets are built once and then repainted or retitled by a sync
 * call, which reads the theme colours and labels at that moment, so a theme or language change
 * shows on the next sync. The header bar and the selection bar share one row builder. The
 * selection bar keeps a snapshot of the selected messages from its last sync, and its buttons and
 * the "move to" menu act on that snapshot or on the shell's targets. Actions run through
 * runMessageAction against the ShellState.
 */
#include "app/ui/list_header.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/settings.h"
#include "app/ui/common/elided_label.h"
#include "app/ui/common/folder_names.h"
#include "app/ui/common/menu.h"
#include "app/ui/common/progress_ring.h"
#include "app/ui/message_actions.h"
#include "app/ui/message_rows.h"
#include "app/ui/shell_state.h"
#include "app/ui/theme.h"

namespace velun::ui {

// ---- check box ----

SquareCheck::SquareCheck(QWidget *parent) : QAbstractButton(parent) {
  // The fixed 38×38 box is larger than the painted check, which gives the click a bigger target.
  setFixedSize(38, 38);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
}

void SquareCheck::setTicked(bool ticked) {
  // An unchanged value returns early, so repeated syncs do not schedule a repaint.
  if (ticked == ticked_) return;
  ticked_ = ticked;
  update();
}

void SquareCheck::paintEvent(QPaintEvent *) {
  QPainter p(this);
  paintCheckBox(p, QRectF(rect()), ticked_);
}

// ---- chips ----

FilterChip::FilterChip(QWidget *parent) : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  fade_.setDuration(140);
  // The animation only drives mix_. Each frame stores the value and repaints, and paintEvent
  // blends every colour from it.
  QObject::connect(&fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
    mix_ = v.toDouble();
    update();
  });
}

void FilterChip::setLabel(const QString &label) {
  if (label == text()) return;
  setText(label);
  updateGeometry();
}

void FilterChip::setSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  fade_.stop();
  // A hidden chip jumps straight to its end state, so it does not replay a stale fade when it is
  // shown later.
  if (!isVisible()) {  // nothing to see change
    mix_ = selected ? 1.0 : 0.0;
    return;
  }
  // The fade starts from the current mix_, not from 0 or 1, so a toggle in mid-fade reverses
  // smoothly from where it is.
  fade_.setStartValue(mix_);
  fade_.setEndValue(selected ? 1.0 : 0.0);
  fade_.start();
}

QSize FilterChip::sizeHint() const {
  // The width is always measured with the bold 700 weight, although unselected text is drawn at
  // 500. This keeps the chip from changing width when it is selected. Example: text 60.2 px wide
  // gives qCeil 61 + 26 = 87 × 34.
  const QFontMetricsF fm(uiFont(12.5, 700));
  return {qCeil(fm.horizontalAdvance(text())) + 26, 34};
}

void FilterChip::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ThemeColors colors = themeColors();
  const QColor cyan = Accent::cyan();
  const QColor fill = mixColors(Accent::tile(), withOpacity(cyan, 0.16), mix_);
  const QColor border = withOpacity(cyan, mix_);
  // The inset of 0.65 px is half the 1.3 px pen, so the border stroke stays inside the widget
  // instead of being clipped at its edge.
  const QRectF r = QRectF(rect()).adjusted(0.65, 0.65, -0.65, -0.65);
  p.setPen(mix_ > 0 ? QPen(border, 1.3) : Qt::NoPen);
  p.setBrush(fill);
  // A radius of 17 is half the height of 34 that sizeHint gives, so the chip is drawn as a pill.
  p.drawRoundedRect(r, 17, 17);
  p.setFont(uiFont(12.5, selected_ ? 700 : 500));
  p.setPen(mixColors(Accent::text(colors), cyan, mix_));
  p.drawText(rect(), Qt::AlignCenter, text());
}

// ---- check-mail button ----

CheckMailButton::CheckMailButton(QWidget *parent) : RoundButton(QStringLiteral("sync"), 38, 20, parent) {
  setFillColor(withOpacity(Accent::cyan(), 0.14));
  setHoverColor(withOpacity(Accent::cyan(), 0.24));
  setIconColor(Accent::cyan());
  setToolTip(velun::tr(QStringLiteral("Relever (F5)"), QStringLiteral("Check mail (F5)")));
  // The ring is 18 px on a 38 px button, so an offset of (38 − 18) / 2 = 10 centres it.
  ring_ = new ProgressRing(18, 2, this);
  ring_->move(10, 10);
  ring_->hide();
}

void CheckMailButton::setBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  ring_->setVisible(busy);
  // The icon is cleared while busy, so only the ring shows. It comes back as "sync" when busy
  // ends.
  setIconName(busy ? QString() : QStringLiteral("sync"));
}

// ---- header bar ----

namespace {

// The start both bars share: a 40-px row with the check box, whose click calls `onCheck`, and
// the count; the caller adds what follows the stretch.
QHBoxLayout *startBar(QWidget *bar, SquareCheck *&check, QLabel *&count, const QFont &countFont,
                      const std::function<void()> &onCheck) {
  bar->setFixedHeight(40);
  auto *row = new QHBoxLayout(bar);
  row->setContentsMargins(8, 0, 4, 0);
  row->setSpacing(0);
  check = new SquareCheck(bar);
  // The handler is captured by reference, so the click reads it at click time. A handler such as
  // onSelectAll that is assigned after construction is still called, and an unset handler does
  // nothing.
  QObject::connect(check, &QAbstractButton::clicked, bar, [&onCheck] {
    if (onCheck) onCheck();
  });
  count = new QLabel(bar);
  count->setTextFormat(Qt::PlainText);
  count->setFont(countFont);
  row->addWidget(check);
  row->addSpacing(4);
  row->addWidget(count);
  row->addStretch(1);
  return row;
}

}  // namespace

ListHeader::ListHeader(QWidget *parent) : QWidget(parent) {
  QHBoxLayout *row = startBar(this, check_, count_, uiFont(12.5), onSelectAll);
  density_ = new RoundButton(QString(), 32, 19, this);
  QObject::connect(density_, &QAbstractButton::clicked, this,
                   [] { Settings::instance().update({.compact = !Settings::instance().compact()}); });
  row->addWidget(density_);
}

void ListHeader::sync(int count, bool compact) {
  const ThemeColors colors = themeColors();
  check_->setToolTip(velun::tr(QStringLiteral("Tout sélectionner (Ctrl+A)"), QStringLiteral("Select all (Ctrl+A)")));
  count_->setText(QString::number(count) + QStringLiteral(" message(s)"));
  QPalette pal = count_->palette();
  pal.setColor(QPalette::WindowText, Accent::muted(colors));
  count_->setPalette(pal);
  density_->setIconColor(Accent::muted(colors));
  // Both the icon and the tooltip name the layout a click switches to, not the current one: while
  // compact, they offer the comfortable view.
  density_->setIconName(compact ? QStringLiteral("view_agenda") : QStringLiteral("view_headline"));
  density_->setToolTip(compact ? velun::tr(QStringLiteral("Affichage confortable"), QStringLiteral("Comfortable view"))
                               : velun::tr(QStringLiteral("Affichage compact"), QStringLiteral("Compact view")));
}

// ---- selection bar ----

SelectionBar::SelectionBar(ShellState &state, QWidget *parent) : QWidget(parent), state_(state) {
  QHBoxLayout *row = startBar(this, check_, count_, uiFont(13, 800), onToggleAll);
  buttons_ = new QHBoxLayout;
  buttons_->setSpacing(0);
  row->addLayout(buttons_);

  // The action buttons are added first and in the order of actions_, so all_[i] matches
  // actions_[i] in sync. Move and close come after them and are not part of that range.
  for (MsgAction id : kSelectionBarActions) {
    const MessageAction &action = messageAction(id);
    // The tooltip is left empty here because sync fills it in. The objectName keeps this first
    // icon even when sync later swaps the junk icon, so button() finds that button by its initial
    // icon name.
    RoundButton *b = addButton(action.icon, {}, [this, id] {
      // Spam turns into not spam in a junk folder; what hides messages acts on the shell's
      // targets, as the reader's buttons do.
      const MessageAction &now = messageAction(id == MsgAction::junk ? spamAction(junkView_) : id);
      runMessageAction(now, state_, {now.undoable ? state_.targets() : selected_, nullptr});
    });
    actions_ << id;
    // Actions with their own ink keep it from now on. The others take the theme's text colour in
    // each sync.
    if (action.ink) b->setIconColor(QColor::fromRgba(action.ink));
  }
  move_ = addButton(QStringLiteral("drive_file_move"), {}, [this] {
    QMenu *menu = moveMenu();
    // The menu is rebuilt on every click, so it reflects the selection of the latest sync. It pops
    // up just below the button.
    menu->popup(move_->mapToGlobal(QPoint(0, move_->height())));
  });
  close_ = addButton(QStringLiteral("close"), {}, [this] {
    // Clearing the shell's selection and refreshing makes the owner swap this bar back to the
    // header.
    state_.selected.clear();
    state_.refresh();
  });
}

RoundButton *SelectionBar::addButton(const QString &icon, const QString &tooltip, std::function<void()> action) {
  auto *b = new RoundButton(icon, 30, 20, this);
  b->setToolTip(tooltip);
  b->setObjectName(icon);
  QObject::connect(b, &QAbstractButton::clicked, this, [action] { action(); });
  buttons_->addWidget(b);
  all_ << b;
  return b;
}

// The lookup is a linear scan over the object names set in addButton, and it gives nullptr when no
// button has that name.
RoundButton *SelectionBar::button(const QString &iconName) const {
  for (RoundButton *b : all_)
    if (b->objectName() == iconName) return b;
  return nullptr;
}

void SelectionBar::sync(QList<MsgPtr> selected, int keyCount, bool allSelected, bool junkView) {
  // The snapshot is kept until the next sync. Button clicks and the "move to" menu read it, while
  // undoable actions use the shell's targets instead.
  selected_ = std::move(selected);
  junkView_ = junkView;
  const ThemeColors colors = themeColors();
  check_->setTicked(allSelected);
  count_->setText(QString::number(keyCount));
  QPalette pal = count_->palette();
  pal.setColor(QPalette::WindowText, Accent::cyan());
  count_->setPalette(pal);
  // The junk slot is resolved again on each sync, so in a junk folder its icon and tooltip become
  // those of the "not spam" action.
  for (int i = 0; i < actions_.size(); ++i) {
    const MessageAction &action =
        messageAction(actions_[i] == MsgAction::junk ? spamAction(junkView) : actions_[i]);
    all_[i]->setIconName(action.icon);
    all_[i]->setToolTip(action.tip());
    if (!action.ink) all_[i]->setIconColor(Accent::text(colors));
  }
  move_->setIconColor(Accent::text(colors));
  move_->setToolTip(velun::tr(QString::fromUtf8("Déplacer vers…"), QString::fromUtf8("Move to…")));
  close_->setIconColor(Accent::text(colors));
  close_->setToolTip(velun::tr(QString::fromUtf8("Annuler la sélection (Échap)"), QStringLiteral("Clear selection (Esc)")));
  // "Move to" only for messages of one account.
  bool oneAccount = !selected_.isEmpty();
  for (const MsgPtr &m : selected_)
    if (m->account != selected_.first()->account) oneAccount = false;
  move_->setVisible(oneAccount);
}

QList<MailboxPtr> SelectionBar::moveTargets() const {
  // The folder list comes from the first message's account. sync only shows "move to" when every
  // message shares that account.
  if (selected_.isEmpty() || !selected_.first()->account) return {};
  // Moving messages into the folder they are in would only give them new UIDs: when they all
  // lie in one folder, it is not offered.
  std::optional<QString> source = selected_.first()->box ? std::optional(selected_.first()->box->path) : std::nullopt;
  // The source folder survives only when every message has a box with the same path. Example: two
  // messages in INBOX exclude INBOX from the list, while one in INBOX and one in Sent exclude
  // nothing.
  for (const MsgPtr &m : selected_)
    if (!m->box || !source || m->box->path != *source) source.reset();
  QList<MailboxPtr> out;
  for (const MailboxPtr &box : state_.hub.folders(selected_.first()->account->id)) {
    // Folders flagged NoSelect cannot hold messages, so they are never offered.
    if (box->flags.has(MailboxFlag::NoSelect)) continue;
    if (source && box->path == *source) continue;
    out << box;
  }
  return out;
}

QMenu *SelectionBar::moveMenu() {
  auto *menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setStyleSheet(QStringLiteral("QMenu::item { padding: 14px 20px 14px 10px; }"));
  // The selection is copied now, so a later sync does not change which messages a menu that is
  // already open moves.
  const QList<MsgPtr> messages = selected_;
  const QColor color = Accent::text(themeColors());
  for (const MailboxPtr &box : moveTargets()) {
    QAction *a = menu->addAction(icon(folderIcon(box), color), menuText(folderLabel(box)));
    // The guarded pointer makes a choice made after the ShellState is destroyed do nothing.
    QPointer<ShellState> state(&state_);
    QObject::connect(a, &QAction::triggered, menu, [state, messages, box] {
      if (!state) return;
      // The returned move task is not awaited here; the slot returns while the move goes on.
      [[maybe_unused]] QCoro::Task<void> t = state->moveTo(messages, box);
    });
  }
  return menu;
}

void SelectionBar::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.fillRect(rect(), withOpacity(Accent::cyan(), 0.10));
}

// ---- empty placeholder ----

EmptyPlaceholder::EmptyPlaceholder(QWidget *parent) : QWidget(parent) {
  auto *col = new QVBoxLayout(this);
  col->addStretch(1);
  icon_ = new QLabel(this);
  icon_->setAlignment(Qt::AlignCenter);
  text_ = new QLabel(this);
  text_->setTextFormat(Qt::PlainText);
  text_->setAlignment(Qt::AlignCenter);
  text_->setFont(uiFont(13));
  col->addWidget(icon_);
  col->addSpacing(10);
  col->addWidget(text_);
  col->addStretch(1);
}

void EmptyPlaceholder::sync(bool filtered) {
  filtered_ = filtered;
  const ThemeColors colors = themeColors();
  icon_->setPixmap(iconPixmap(filtered ? QStringLiteral("filter_alt_off") : QStringLiteral("mark_email_read"),
                              Accent::faint(colors), 54, devicePixelRatioF()));
  text_->setText(filtered ? velun::tr(QStringLiteral("Aucun message ne correspond."), QStringLiteral("No matching message."))
                          : velun::tr(QStringLiteral("Rien de nouveau ici."), QStringLiteral("Nothing here.")));
  QPalette pal = text_->palette();
  pal.setColor(QPalette::WindowText, Accent::muted(colors));
  text_->setPalette(pal);
}

// ---- context menu ----

QMenu *messageMenu(ShellState &state, QWidget *pane, MsgPtr m, std::function<void()> rebuild) {
  // A right-click on a selected message targets the whole selection. On any other message it
  // targets that message alone, and the selection is left as it is.
  ActionTarget target{state.selected.contains(m->key()) ? state.selectedMsgs() : QList<MsgPtr>{m}, m};
  auto *menu = new Menu(pane);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setStyleSheet(QStringLiteral("QMenu::item { padding: 10px 20px 10px 10px; }"));
  const QColor color = Accent::text(themeColors());
  QPointer<ShellState> statePtr(&state);
  // Each action added picks its danger colour and marker here. Its label is worded for the
  // target's messages, and its trigger runs the action only while the ShellState still exists.
  auto add = [&](MsgAction id) {
    const MessageAction &action = messageAction(id);
    const QColor ink = action.danger ? QColor::fromRgba(kDangerRed) : color;
    QAction *a = menu->addAction(icon(action.icon, ink), action.label(target));
    a->setData(action.name);
    if (action.danger) Menu::setDanger(a);
    QObject::connect(a, &QAction::triggered, menu, [statePtr, &action, target, pane, rebuild] {
      if (statePtr) runMessageAction(action, *statePtr, target, pane, rebuild);
    });
  };
  // Reply actions are offered only when exactly one message is targeted.
  if (target.msgs.size() == 1) {
    for (MsgAction id : kReplyActions) add(id);
    menu->addSeparator();
  }
  for (MsgAction id : kMenuActions) add(id);
  menu->addSeparator();
  for (MsgAction id : kSenderActions) add(id);
  return menu;
}

}  // namespace velun::ui
