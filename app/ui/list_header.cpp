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
#include "app/ui/common/menu.h"
#include "app/ui/message_rows.h"
#include "app/ui/shell.h"
#include "app/ui/shell_state.h"
#include "app/ui/theme.h"

namespace velun::ui {

// ---- progress ring, check box ----

ProgressRing::ProgressRing(int diameter, qreal stroke, QWidget *parent) : QWidget(parent), stroke_(stroke) {
  setFixedSize(diameter, diameter);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  tick_.setInterval(40);
  QObject::connect(&tick_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

void ProgressRing::paintEvent(QPaintEvent *) {
  QPainter p(this);
  paintProgressRing(p, QRectF(rect()), Accent::cyan(), stroke_);
}

void ProgressRing::showEvent(QShowEvent *) { tick_.start(); }
void ProgressRing::hideEvent(QHideEvent *) { tick_.stop(); }

SquareCheck::SquareCheck(QWidget *parent) : QAbstractButton(parent) {
  setFixedSize(38, 38);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
}

void SquareCheck::setTicked(bool ticked) {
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
  if (!isVisible()) {  // nothing to see change
    mix_ = selected ? 1.0 : 0.0;
    return;
  }
  fade_.setStartValue(mix_);
  fade_.setEndValue(selected ? 1.0 : 0.0);
  fade_.start();
}

QSize FilterChip::sizeHint() const {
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
  const QRectF r = QRectF(rect()).adjusted(0.65, 0.65, -0.65, -0.65);
  p.setPen(mix_ > 0 ? QPen(border, 1.3) : Qt::NoPen);
  p.setBrush(fill);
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
  ring_ = new ProgressRing(18, 2, this);
  ring_->move(10, 10);
  ring_->hide();
}

void CheckMailButton::setBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  ring_->setVisible(busy);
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

  MailHub &hub = state_.hub;
  addButton(QStringLiteral("delete"), {}, [this] { state_.deleteSel(); })->setIconColor(QColor(0xFF, 0x6B, 0x6B));
  junk_ = addButton(QStringLiteral("report"), {}, [this] {
    if (junkView_) state_.notJunkSel();
    else state_.junkSel();
  });
  addButton(QStringLiteral("archive"), {}, [this] { state_.archiveSel(); });
  addButton(QStringLiteral("mark_email_read"), {}, [this, &hub] { [[maybe_unused]] QCoro::Task<void> t = hub.markSeen(selected_, true); });
  addButton(QStringLiteral("mark_email_unread"), {}, [this, &hub] { [[maybe_unused]] QCoro::Task<void> t = hub.markSeen(selected_, false); });
  addButton(QStringLiteral("star"), {}, [this, &hub] {
    const bool allFlagged = std::all_of(selected_.begin(), selected_.end(), [](const MsgPtr &m) { return m->flagged(); });
    [[maybe_unused]] QCoro::Task<void> t = hub.markFlagged(selected_, !allFlagged);
  });
  move_ = addButton(QStringLiteral("drive_file_move"), {}, [this] {
    QMenu *menu = moveMenu();
    menu->popup(move_->mapToGlobal(QPoint(0, move_->height())));
  });
  addButton(QStringLiteral("close"), {}, [this] {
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

RoundButton *SelectionBar::button(const QString &iconName) const {
  for (RoundButton *b : all_)
    if (b->objectName() == iconName) return b;
  return nullptr;
}

void SelectionBar::sync(QList<MsgPtr> selected, int keyCount, bool allSelected, bool junkView) {
  selected_ = std::move(selected);
  junkView_ = junkView;
  const ThemeColors colors = themeColors();
  check_->setTicked(allSelected);
  count_->setText(QString::number(keyCount));
  QPalette pal = count_->palette();
  pal.setColor(QPalette::WindowText, Accent::cyan());
  count_->setPalette(pal);
  for (RoundButton *b : all_)
    if (b->objectName() != QLatin1String("delete")) b->setIconColor(Accent::text(colors));
  junk_->setIconName(junkView ? QStringLiteral("report_off") : QStringLiteral("report"));
  junk_->setObjectName(QStringLiteral("report"));
  const QString tips[] = {
      velun::tr(QStringLiteral("Supprimer (Suppr)"), QStringLiteral("Delete (Del)")),
      junkView ? velun::tr(QStringLiteral("Pas un spam"), QStringLiteral("Not spam")) : QStringLiteral("Spam"),
      velun::tr(QStringLiteral("Archiver"), QStringLiteral("Archive")),
      velun::tr(QStringLiteral("Marquer lu"), QStringLiteral("Mark read")),
      velun::tr(QStringLiteral("Marquer non lu"), QStringLiteral("Mark unread")),
      velun::tr(QStringLiteral("Favori"), QStringLiteral("Star")),
      velun::tr(QString::fromUtf8("Déplacer vers…"), QString::fromUtf8("Move to…")),
      velun::tr(QString::fromUtf8("Annuler la sélection (Échap)"), QStringLiteral("Clear selection (Esc)")),
  };
  for (int i = 0; i < all_.size(); ++i) all_[i]->setToolTip(tips[i]);
  // "Move to" only for messages of one account.
  bool oneAccount = !selected_.isEmpty();
  for (const MsgPtr &m : selected_)
    if (m->account != selected_.first()->account) oneAccount = false;
  move_->setVisible(oneAccount);
}

QList<MailboxPtr> SelectionBar::moveTargets() const {
  if (selected_.isEmpty() || !selected_.first()->account) return {};
  // Moving messages into the folder they are in would only give them new UIDs: when they all
  // lie in one folder, it is not offered.
  std::optional<QString> source = selected_.first()->box ? std::optional(selected_.first()->box->path) : std::nullopt;
  for (const MsgPtr &m : selected_)
    if (!m->box || !source || m->box->path != *source) source.reset();
  QList<MailboxPtr> out;
  for (const MailboxPtr &box : state_.hub.folders(selected_.first()->account->id)) {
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
  const QList<MsgPtr> messages = selected_;
  const QColor color = Accent::text(themeColors());
  for (const MailboxPtr &box : moveTargets()) {
    QAction *a = menu->addAction(icon(folderIcon(box), color), menuText(folderLabel(box)));
    QPointer<ShellState> state(&state_);
    QObject::connect(a, &QAction::triggered, menu, [state, messages, box] {
      if (!state) return;
      MailHub *hub = &state->hub;
      CommitFn commit = [hub, box](QList<MsgPtr> list) { return hub->moveTo(std::move(list), box); };
      [[maybe_unused]] QCoro::Task<void> t = state->undoable(
          messages, velun::tr(QStringLiteral("Déplacé vers "), QStringLiteral("Moved to ")) + folderLabel(box), commit, false);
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

namespace {

QCoro::Task<void> runMessageAction(QPointer<QWidget> pane, QPointer<ShellState> state, QString value, MsgPtr m,
                                   QList<MsgPtr> targets, std::function<void()> rebuild) {
  if (!state) co_return;
  MailHub *hub = &state->hub;
  const QString n = QString::number(targets.size());
  if (value == QLatin1String("reply") || value == QLatin1String("replyAll") || value == QLatin1String("forward")) {
    ComposeRequest request;
    request.replyTo = m;
    request.replyAll = value == QLatin1String("replyAll");
    request.forward = value == QLatin1String("forward");
    co_await state->compose(request);
  } else if (value == QLatin1String("read") || value == QLatin1String("unread")) {
    co_await hub->markSeen(targets, value == QLatin1String("read"));
  } else if (value == QLatin1String("star")) {
    const bool flag = !m->flagged();  // the right-clicked message decides for all
    co_await hub->markFlagged(targets, flag);
  } else if (value == QLatin1String("archive")) {
    co_await state->undoable(targets, n + velun::tr(QStringLiteral(" archivé(s)"), QStringLiteral(" archived")),
                             hubOperation(*hub, &MailHub::archive), false);
  } else if (value == QLatin1String("junk")) {
    co_await state->undoable(targets, n + velun::tr(QStringLiteral(" envoyé(s) dans Spam"), QStringLiteral(" moved to Spam")),
                             hubOperation(*hub, &MailHub::junk), false);
  } else if (value == QLatin1String("delete")) {
    co_await state->undoable(targets, n + velun::tr(QStringLiteral(" supprimé(s)"), QStringLiteral(" deleted")),
                             hubOperation(*hub, &MailHub::deleteMessages), true);
  } else if (value == QLatin1String("deleteSender")) {
    state->deleteSender(m);
  } else if (value == QLatin1String("block")) {
    co_await hub->block(m);
    if (!state) co_return;
    ToastOptions options;
    options.icon = QStringLiteral("block");
    state->toast(m->senderName() + velun::tr(QStringLiteral(" bloqué : ses messages iront dans Spam."),
                                      QStringLiteral(" blocked: their mail goes to Spam.")),
                 options);
  }
  if (!pane || !state) co_return;
  rebuild();
}

}  // namespace

QMenu *messageMenu(ShellState &state, QWidget *pane, MsgPtr m, std::function<void()> rebuild) {
  const QList<MsgPtr> targets = state.selected.contains(m->key()) ? state.selectedMsgs() : QList<MsgPtr>{m};
  const int n = int(targets.size());
  auto *menu = new Menu(pane);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setStyleSheet(QStringLiteral("QMenu::item { padding: 10px 20px 10px 10px; }"));
  const QColor color = Accent::text(themeColors());
  QPointer<QWidget> panePtr(pane);
  QPointer<ShellState> statePtr(&state);
  auto add = [&](const QString &value, const QString &iconName, const QString &text, bool danger = false) {
    QAction *a = menu->addAction(icon(iconName, danger ? QColor::fromRgba(kDangerRed) : color), text);
    a->setData(value);
    if (danger) Menu::setDanger(a);
    QObject::connect(a, &QAction::triggered, menu, [panePtr, statePtr, value, m, targets, rebuild] {
      [[maybe_unused]] QCoro::Task<void> t = runMessageAction(panePtr, statePtr, value, m, targets, rebuild);
    });
    return a;
  };
  if (n == 1) {
    add(QStringLiteral("reply"), QStringLiteral("reply"), velun::tr(QStringLiteral("Répondre"), QStringLiteral("Reply")));
    add(QStringLiteral("replyAll"), QStringLiteral("reply_all"),
        velun::tr(QStringLiteral("Répondre à tous"), QStringLiteral("Reply all")));
    add(QStringLiteral("forward"), QStringLiteral("forward"), velun::tr(QStringLiteral("Transférer"), QStringLiteral("Forward")));
    menu->addSeparator();
  }
  add(QStringLiteral("read"), QStringLiteral("mark_email_read"),
      velun::tr(QStringLiteral("Marquer comme lu"), QStringLiteral("Mark as read")));
  add(QStringLiteral("unread"), QStringLiteral("mark_email_unread"),
      velun::tr(QStringLiteral("Marquer comme non lu"), QStringLiteral("Mark as unread")));
  add(QStringLiteral("star"), QStringLiteral("star"),
      m->flagged() ? velun::tr(QStringLiteral("Retirer des favoris"), QStringLiteral("Unstar"))
                   : velun::tr(QStringLiteral("Ajouter aux favoris"), QStringLiteral("Star")));
  add(QStringLiteral("archive"), QStringLiteral("archive"), velun::tr(QStringLiteral("Archiver"), QStringLiteral("Archive")));
  add(QStringLiteral("junk"), QStringLiteral("report"),
      velun::tr(QStringLiteral("Signaler comme spam"), QStringLiteral("Report spam")));
  add(QStringLiteral("delete"), QStringLiteral("delete"),
      n <= 1 ? velun::tr(QStringLiteral("Supprimer"), QStringLiteral("Delete"))
             : velun::tr(QStringLiteral("Supprimer (%1)"), QStringLiteral("Delete (%1)")).arg(n));
  menu->addSeparator();
  add(QStringLiteral("deleteSender"), QStringLiteral("delete_sweep"),
      velun::tr(QStringLiteral("Supprimer tout de cet expéditeur"), QStringLiteral("Delete all from this sender")));
  add(QStringLiteral("block"), QStringLiteral("block"),
      menuText(velun::tr(QStringLiteral("Bloquer "), QStringLiteral("Block ")) + m->senderName()), true);
  return menu;
}

}  // namespace velun::ui
