/*
 * Draws and maintains the sidebar: a unified inbox row, five unified-view buttons, one row per
 * account with its folders under it when unfolded, add-account buttons, a side picture and the
 * apps button. FolderRow is a custom-painted row with a hover fade, trailing buttons placed right
 * to left, and tap, right-click and long-press callbacks. FoldersPane::sync rebuilds the list from
 * ShellState on each call. It reuses rows kept in rows_ under ids "all", "account:<id>" and
 * "box:<id>:<path>", wires their callbacks only when a row is created, and deletes the rows that
 * are no longer listed. Account menu actions and folder emptying run as coroutines that hold the
 * pane through a QPointer and stop once it is gone.
 */
#include "app/ui/folders_pane.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app/settings.h"
#include "app/ui/account_avatar.h"
#include "app/ui/common/elided_label.h"
#include "app/ui/common/folder_names.h"
#include "app/ui/common/menu.h"
#include "app/ui/common/overlay.h"
#include "app/ui/common/round_button.h"
#include "app/ui/message_rows.h"
#include "app/ui/shell_state.h"
#include "app/ui/theme.h"
#include "app/ui/velun_apps.h"

namespace velun::ui {

namespace {

const QColor kDanger = QColor::fromRgba(kDangerRed);
const QColor kErrorText(0xFF, 0x6E, 0x6E);

// The offline state returns an invalid QColor, and paintEvent draws the status dot only for a
// valid colour, so offline accounts show no dot.
QColor dotColor(AccountState state) {
  switch (state) {
    case AccountState::connecting: return QColor(0xFF, 0xC4, 0x00);
    case AccountState::online: return QColor(0x00, 0xE6, 0x76);
    case AccountState::error: return kDanger;
    case AccountState::offline: break;
  }
  return {};
}

// An account's inbox view has no folder path; syncAccount compares the current view with it to
// decide selection.
MailView inboxOf(const QString &accountId) { return MailView{accountId, MailboxFlag::Inbox, std::nullopt}; }

}  // namespace

// ---- row ----

FolderRow::FolderRow(QWidget *parent) : QWidget(parent) {
  setCursor(Qt::PointingHandCursor);
  setMouseTracking(true);
  // The fade drives hoverMix_ from 0 to 1 over 120 ms, and every step repaints the row.
  fade_.setDuration(120);
  QObject::connect(&fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
    hoverMix_ = v.toDouble();
    update();
  });
  longPress_ = new QTimer(this);
  longPress_->setSingleShot(true);
  longPress_->setInterval(500);
  // After 500 ms the press counts as a long press: longPressed_ is set so the release is not also
  // taken as a tap, and the menu opens at the cursor.
  QObject::connect(longPress_, &QTimer::timeout, this, [this] {
    longPressed_ = true;
    if (onMenu) onMenu(QCursor::pos());
  });
}

// 40 px for the label alone and 52 px when an error line is shown under it.
QSize FolderRow::sizeHint() const { return {200, look_.error.isEmpty() ? 40 : 52}; }

void FolderRow::setLook(Look look) {
  // The height is recomputed only when the error line appears or disappears, since that is the
  // only thing that changes it.
  const bool heightChanged = look.error.isEmpty() != look_.error.isEmpty();
  look_ = std::move(look);
  if (heightChanged) {
    setFixedHeight(sizeHint().height());
    updateGeometry();
  }
  setAccessibleName(look_.label);
  place();
  update();
}

void FolderRow::addTrailing(QWidget *w, bool hoverOnly) {
  // Reparenting makes the row own the widget. Later additions end up further to the right.
  w->setParent(this);
  trailing_ << qMakePair(w, hoverOnly);
  showTrailing();
  place();
}

void FolderRow::showTrailing() {
  // Hover-only widgets are visible only while the pointer is over the row; the others always are.
  for (auto &[w, hoverOnly] : trailing_) w->setVisible(!hoverOnly || hover_);
}

// Places trailing widgets from the last one leftwards, with an 8 px right margin and 2 px gaps,
// each vertically centred. Example: in a 200 px row, two 24 px buttons land at x 168 (the last
// added) and x 142.
void FolderRow::place() {
  int x = width() - 8;
  for (int i = int(trailing_.size()) - 1; i >= 0; --i) {
    QWidget *w = trailing_[i].first;
    const QSize s = w->sizeHint();
    x -= s.width();
    w->setGeometry(x, (height() - s.height()) / 2, s.width(), s.height());
    x -= 2;
  }
}

void FolderRow::resizeEvent(QResizeEvent *) { place(); }

void FolderRow::enterEvent(QEnterEvent *) { setHover(true); }

void FolderRow::leaveEvent(QEvent *) { setHover(false); }

void FolderRow::setHover(bool hover) {
  hover_ = hover;
  showTrailing();
  fade_.stop();
  // Starting from the current hoverMix_ keeps the fade continuous when the pointer leaves in the
  // middle of a fade-in.
  fade_.setStartValue(hoverMix_);
  fade_.setEndValue(hover ? 1.0 : 0.0);
  fade_.start();
}

void FolderRow::mousePressEvent(QMouseEvent *e) {
  if (e->button() == Qt::RightButton) {
    // A right click opens the menu at once and never starts the long-press timer.
    if (onMenu) onMenu(e->globalPosition().toPoint());
    return;
  }
  if (e->button() == Qt::LeftButton) {
    longPressed_ = false;
    // longPressed_ is reset on each left press, and the long-press timer runs only when a menu
    // callback exists.
    if (onMenu) longPress_->start();
  }
}

void FolderRow::mouseReleaseEvent(QMouseEvent *e) {
  longPress_->stop();
  // A tap needs a left release, no long press before it, and a release inside the row, so dragging
  // out cancels it.
  if (e->button() != Qt::LeftButton || longPressed_ || !rect().contains(e->position().toPoint())) return;
  if (onTap) onTap();
}

void FolderRow::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ThemeColors colors = themeColors();
  // The card is inset on the left by the indent (22 px for folder rows) and by 1 px at the top and
  // bottom.
  const QRectF card = QRectF(rect()).adjusted(look_.indent, 1, 0, -1);
  QPainterPath path;
  path.addRoundedRect(card, 10, 10);
  if (look_.selected) {
    const QColor accent = Settings::instance().color();
    QLinearGradient g(card.topLeft(), card.topRight());
    g.setColorAt(0, accent);
    // The selected fill runs from the user's accent colour to a 0.55 mix of that accent with the
    // brand cyan.
    g.setColorAt(1, mixColors(accent, QColor::fromRgba(kBrandCyan), 0.55));
    p.fillPath(path, g);
  } else if (hoverMix_ > 0) {
    // hoverMix_ is the tile colour's opacity, so the hover background fades with the animation.
    p.fillPath(path, withOpacity(Accent::tile(), hoverMix_));
  }
  const QColor fg = look_.selected ? QColor(Qt::white) : Accent::text(colors);
  const qreal dpr = devicePixelRatioF();
  qreal x = card.left() + 10;
  if (look_.avatar) {
    const QRectF avatar(x, (height() - 24) / 2.0, 24, 24);
    paintAccountAvatar(p, avatar, *look_.avatar);
    if (look_.dot.isValid()) {
      // The dot sits over the avatar's bottom-right corner, with a panel-coloured ring to separate
      // it from the picture.
      const QRectF dot(avatar.right() - 7.5, avatar.bottom() - 7.5, 9, 9);
      p.setPen(QPen(Accent::panel(colors), 1.5));
      p.setBrush(look_.dot);
      p.drawEllipse(dot);
    }
    x = avatar.right() + 10;
  } else if (!look_.icon.isEmpty()) {
    const QColor ic = look_.selected ? QColor(Qt::white) : Accent::muted(colors);
    p.drawPixmap(QPointF(x, (height() - 18) / 2.0), iconPixmap(look_.icon, ic, 18, dpr));
    x += 18 + 10;
  }
  // The text area ends 4 px left of the leftmost visible trailing widget; hidden hover-only
  // widgets do not shorten it.
  qreal right = width() - 8;
  for (auto &[w, hoverOnly] : trailing_)
    if (w->isVisible()) right = qMin<qreal>(right, w->x() - 4);
  if (look_.count > 0) {
    const QFont f = uiFont(11.5, 800);
    const QString n = QString::number(look_.count);
    // The count pill is at least 22 px wide, or the number's width plus 12 px when that is larger,
    // and it sits right-aligned in front of the trailing widgets.
    const qreal w = qMax<qreal>(22, QFontMetricsF(f).horizontalAdvance(n) + 12);
    const QRectF pill(right - w, (height() - 20) / 2.0, w, 20);
    p.setPen(Qt::NoPen);
    const QColor cyan = QColor::fromRgba(kBrandCyan);
    p.setBrush(look_.selected ? withOpacity(Qt::white, 0.25) : withOpacity(cyan, 0.18));
    p.drawRoundedRect(pill, 10, 10);
    p.setFont(f);
    p.setPen(look_.selected ? QColor(Qt::white) : cyan);
    p.drawText(pill, Qt::AlignCenter, n);
    right = pill.left() - 6;
  }
  // Clamped at zero so a very narrow row elides the label to nothing instead of using a negative
  // width.
  const qreal textWidth = qMax<qreal>(0, right - x);
  const QFont labelFont = uiFont(13.5, look_.selected ? 700 : 500);
  p.setFont(labelFont);
  p.setPen(fg);
  const QString label = QFontMetricsF(labelFont).elidedText(displayText(look_.label), Qt::ElideRight, textWidth);
  // Without an error the label is centred in the full height. With one, the label takes the band
  // at y 7 and the error the band at y 27 in the 52 px row.
  if (look_.error.isEmpty()) {
    p.drawText(QRectF(x, 0, textWidth, height()), Qt::AlignLeft | Qt::AlignVCenter, label);
  } else {
    p.drawText(QRectF(x, 7, textWidth, 20), Qt::AlignLeft | Qt::AlignVCenter, label);
    const QFont errorFont = uiFont(11);
    p.setFont(errorFont);
    p.setPen(kErrorText);
    p.drawText(QRectF(x, 27, textWidth, 16), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(errorFont).elidedText(displayText(look_.error), Qt::ElideRight, textWidth));
  }
}

// ---- side picture ----

SidePicture::SidePicture(QWidget *parent) : QWidget(parent) {
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  hide();
}

void SidePicture::setPath(const QString &path) {
  // Setting the same path again neither reloads the file nor relayouts.
  if (path == path_) return;
  path_ = path;
  picture_ = QPixmap(path);
  // A path that does not load into a pixmap hides the widget, so a missing picture takes no space.
  setVisible(!picture_.isNull());
  updateGeometry();
  update();
}

// Keeps the picture's aspect ratio. Example: a 400×300 picture at width 200 gets height 150. A
// null pixmap gives 0, which avoids dividing by its zero width.
int SidePicture::heightForWidth(int width) const {
  return picture_.isNull() ? 0 : qRound(qreal(width) * picture_.height() / picture_.width());
}

QSize SidePicture::sizeHint() const { return {200, heightForWidth(200)}; }

void SidePicture::paintEvent(QPaintEvent *) {
  if (picture_.isNull()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath rounded;
  rounded.addRoundedRect(QRectF(rect()), 12, 12);
  // The picture is clipped to a rounded rectangle with 12 px corners and stretched to fill the
  // widget.
  p.setClipPath(rounded);
  p.drawPixmap(rect(), picture_);
}

// ---- pane ----

FoldersPane::FoldersPane(ShellState &state, QWidget *parent) : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("FoldersPane"));
  auto *outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto *scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Keeps the viewport transparent so the panel painted in paintEvent shows through.
  scroll->viewport()->setAutoFillBackground(false);
  // The pane paints its own panel; the scroll area must not cover it with the base colour.
  content_ = new QWidget(scroll);
  content_->setAutoFillBackground(false);
  auto *col = new QVBoxLayout(content_);
  col->setContentsMargins(8, 10, 8, 10);
  col->setSpacing(2);
  scroll->setWidget(content_);
  content_->setAutoFillBackground(false);  // setWidget() turned it on
  outer->addWidget(scroll);

  // rowsLayout_ holds only the account and folder rows; sync empties and refills it. The "all" row
  // lives directly in col.
  rowsLayout_ = new QVBoxLayout;
  rowsLayout_->setSpacing(2);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);

  // The unified inbox row, then the five unified views.
  FolderRow *all = takeRow(QStringLiteral("all"));
  all->onTap = [this] { state_.select(MailView::allInboxes()); };
  col->addWidget(all);
  auto *buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 4, 0, 4);
  // These flags, the icons below and the tooltips in syncUnified are matched by index, so the
  // three arrays must stay in the same order.
  const MailboxFlag flags[] = {MailboxFlag::Flagged, MailboxFlag::Sent, MailboxFlag::Drafts, MailboxFlag::Junk,
                               MailboxFlag::Trash};
  const char *icons[] = {"star", "send", "edit_note", "report", "delete"};
  for (int i = 0; i < 5; ++i) {
    auto *b = new RoundButton(QString::fromLatin1(icons[i]), 34, 20, content_);
    const MailboxFlag flag = flags[i];
    QObject::connect(b, &QAbstractButton::clicked, this,
                     [this, flag] { state_.select(MailView{std::nullopt, flag, std::nullopt}); });
    // Keyed by the flag's numeric value, as unifiedButton and syncUnified look the buttons up.
    unified_.insert(quint32(flag), b);
    buttons->addStretch(1);
    buttons->addWidget(b);
  }
  buttons->addStretch(1);
  col->addLayout(buttons);

  // Accounts.
  auto *header = new QHBoxLayout;
  header->setContentsMargins(10, 8, 2, 2);
  accountsHeader_ = new QLabel(content_);
  accountsHeader_->setTextFormat(Qt::PlainText);
  accountsHeader_->setFont(uiFont(11, 800));
  addAccount_ = new RoundButton(QStringLiteral("add_circle"), 28, 18, content_);
  QObject::connect(addAccount_, &QAbstractButton::clicked, this,
                   [this] { [[maybe_unused]] QCoro::Task<void> t = state_.addAccount(); });
  header->addWidget(accountsHeader_, 1);
  header->addWidget(addAccount_);
  col->addLayout(header);
  col->addLayout(rowsLayout_);
  // This larger button is shown only while there are no accounts; sync sets its visibility.
  addFilled_ = filledButton(QString(), content_);
  addFilled_->setIcon(icon(QStringLiteral("add"), Qt::white));
  QObject::connect(addFilled_, &QPushButton::clicked, this,
                   [this] { [[maybe_unused]] QCoro::Task<void> t = state_.addAccount(); });
  col->addWidget(addFilled_);
  col->addStretch(1);
  side_ = new SidePicture(content_);
  col->addWidget(side_);
  apps_ = new AppsButton(QStringLiteral("mail"), !isFr(), content_);
  col->addWidget(apps_);
  // The first sync fills the rows, labels and colours from the current state.
  sync();
}

FoldersPane::~FoldersPane() = default;

FolderRow *FoldersPane::takeRow(const QString &id) {
  // Rows are reused by id, so a row keeps its callbacks and trailing buttons across syncs. A new
  // row starts at 40 px, and setLook grows it when an error is shown.
  FolderRow *row = rows_.value(id);
  if (!row) {
    row = new FolderRow(content_);
    row->setObjectName(id);
    row->setFixedHeight(40);
    rows_.insert(id, row);
  }
  return row;
}

QWidget *FoldersPane::unifiedButton(MailboxFlag flag) const { return unified_.value(quint32(flag)); }

RoundButton *FoldersPane::chevron(const QString &accountId) const {
  FolderRow *r = row(QStringLiteral("account:") + accountId);
  // Trailing buttons are found by object name. The result is null when the account has no row; for
  // broom it is also null for a folder row that is not shown or is neither trash nor spam.
  return r ? r->findChild<RoundButton *>(QStringLiteral("chevron")) : nullptr;
}

RoundButton *FoldersPane::gear(const QString &accountId) const {
  FolderRow *r = row(QStringLiteral("account:") + accountId);
  return r ? r->findChild<RoundButton *>(QStringLiteral("gear")) : nullptr;
}

RoundButton *FoldersPane::broom(const QString &accountId, const QString &path) const {
  FolderRow *r = row(QStringLiteral("box:") + accountId + QLatin1Char(':') + path);
  return r ? r->findChild<RoundButton *>(QStringLiteral("broom")) : nullptr;
}

bool FoldersPane::unfolded(const QString &accountId) const {
  // An explicit fold wins over everything. Otherwise an account is open when the user unfolded it
  // or when the current view belongs to it.
  if (collapsed_.contains(accountId)) return false;
  const MailView &v = state_.hub.view();
  return expanded_.contains(accountId) || (v.account && *v.account == accountId);
}

void FoldersPane::toggleFold(const QString &accountId) {
  if (unfolded(accountId)) {
    expanded_.remove(accountId);
    // Recording the account as collapsed is what lets the user fold the account that holds the
    // current view.
    collapsed_.insert(accountId);  // also folds the current view's account
  } else {
    collapsed_.remove(accountId);
    expanded_.insert(accountId);
  }
  sync();
}

void FoldersPane::paintEvent(QPaintEvent *) {
  QPainter p(this);
  paintPanel(p, QRectF(rect()));
}

void FoldersPane::syncUnified(const MailView &view) {
  MailHub &hub = state_.hub;
  const ThemeColors colors = themeColors();
  FolderRow *all = rows_.value(QStringLiteral("all"));
  FolderRow::Look look;
  look.label = velun::tr(QStringLiteral("Toutes les boîtes"), QStringLiteral("All inboxes"));
  look.icon = QStringLiteral("all_inbox");
  look.selected = view == MailView::allInboxes();
  // The unread count is computed only while this row is selected, counting the unseen messages in
  // hub.msgs(); otherwise the count stays 0 and no pill is drawn.
  if (look.selected)
    for (const MsgPtr &m : hub.msgs())
      if (!m->seen()) ++look.count;
  all->setLook(look);

  const QString tips[][2] = {
      {QStringLiteral("Favoris (tous les comptes)"), QStringLiteral("Starred (all accounts)")},
      {QStringLiteral("Envoyés (tous les comptes)"), QStringLiteral("Sent (all accounts)")},
      {QStringLiteral("Brouillons (tous les comptes)"), QStringLiteral("Drafts (all accounts)")},
      {QStringLiteral("Spam (tous les comptes)"), QStringLiteral("Spam (all accounts)")},
      {QStringLiteral("Corbeille (tous les comptes)"), QStringLiteral("Trash (all accounts)")},
  };
  const MailboxFlag flags[] = {MailboxFlag::Flagged, MailboxFlag::Sent, MailboxFlag::Drafts, MailboxFlag::Junk,
                               MailboxFlag::Trash};
  for (int i = 0; i < 5; ++i) {
    RoundButton *b = unified_.value(quint32(flags[i]));
    // A unified button is highlighted only for a view with no account and its own flag.
    const bool current = !view.account && view.flag == flags[i];
    b->setToolTip(velun::tr(tips[i][0], tips[i][1]));
    b->setIconColor(current ? Accent::cyan() : Accent::muted(colors));
    b->setFillColor(current ? withOpacity(Accent::cyan(), 0.18) : QColor());
  }
}

void FoldersPane::syncAccount(const AccountPtr &account, const MailView &view, QStringList &order) {
  MailHub &hub = state_.hub;
  const ThemeColors colors = themeColors();
  const QString id = account->id;
  const QString rowId = QStringLiteral("account:") + id;
  // Checked before takeRow creates the row, so the buttons and callbacks below are attached only
  // once per row.
  const bool isNew = !rows_.contains(rowId);
  FolderRow *row = takeRow(rowId);
  order << rowId;
  const AccountState st = hub.stateOf(id);
  const bool open = unfolded(id);
  FolderRow::Look look;
  look.label = account->title();
  look.avatar = account;
  look.selected = view == inboxOf(id);
  if (st == AccountState::error) look.error = hub.errorOf(id);
  look.dot = dotColor(st);
  row->setLook(look);
  if (isNew) {
    auto *gearButton = new RoundButton(QStringLiteral("settings"), 24, 16);
    gearButton->setObjectName(QStringLiteral("gear"));
    auto *chevronButton = new RoundButton(QStringLiteral("keyboard_arrow_down"), 24, 18);
    chevronButton->setObjectName(QStringLiteral("chevron"));
    row->addTrailing(gearButton, false);
    row->addTrailing(chevronButton, false);
    // The gear may be deleted with its row, and the QPointer lets the click handler see that
    // before it reads the button's position.
    QPointer<RoundButton> gearPtr(gearButton);
    QObject::connect(gearButton, &QAbstractButton::clicked, this, [this, id, gearPtr] {
      // Callbacks capture only the id and look the account up again, so a removed account makes
      // them do nothing.
      const AccountPtr a = state_.store.byId(id);
      if (a && gearPtr) openAccountMenu(a, gearPtr->mapToGlobal(QPoint(0, gearPtr->height())));
    });
    QObject::connect(chevronButton, &QAbstractButton::clicked, this, [this, id] { toggleFold(id); });
    // Tapping an account also unfolds it and clears any fold the user set, then shows its inbox.
    row->onTap = [this, id] {
      expanded_.insert(id);
      collapsed_.remove(id);
      state_.select(inboxOf(id));
    };
    row->onMenu = [this, id](QPoint global) {
      if (const AccountPtr a = state_.store.byId(id)) openAccountMenu(a, global);
    };
  }
  // Colours, tooltip and chevron icon are refreshed on every sync, since selection, theme and
  // language may have changed.
  auto *gearButton = row->findChild<RoundButton *>(QStringLiteral("gear"));
  gearButton->setIconColor(look.selected ? withOpacity(Qt::white, 0.70) : Accent::muted(colors));
  gearButton->setToolTip(velun::tr(QStringLiteral("Profil, signature et serveurs"), QStringLiteral("Profile, signature and servers")));
  auto *chevronButton = row->findChild<RoundButton *>(QStringLiteral("chevron"));
  chevronButton->setIconName(open ? QStringLiteral("keyboard_arrow_up") : QStringLiteral("keyboard_arrow_down"));
  chevronButton->setIconColor(look.selected ? withOpacity(Qt::white, 0.70) : Accent::muted(colors));
  // A folded account adds no folder rows to `order`, so sync deletes the folder rows it had.
  if (!open) return;

  // A current folder is looked up only when the view is inside this account and is not its inbox
  // view.
  const MailboxPtr current = view.account && *view.account == id && !(view == inboxOf(id)) ? hub.boxFor(account, view)
                                                                                            : nullptr;
  for (const MailboxPtr &box : hub.folders(id)) {
    // Folders that cannot be selected get no row.
    if (box->flags.has(MailboxFlag::NoSelect)) continue;
    const QString boxId = QStringLiteral("box:") + id + QLatin1Char(':') + box->path;
    const bool boxNew = !rows_.contains(boxId);
    FolderRow *boxRow = takeRow(boxId);
    order << boxId;
    FolderRow::Look bl;
    bl.label = folderLabel(box);
    bl.icon = folderIcon(box);
    bl.indent = 22;
    // In the inbox view the Inbox-flagged folder is selected; otherwise the folder whose path
    // matches the current one is.
    if (view == inboxOf(id)) bl.selected = box->flags.has(MailboxFlag::Inbox);
    else if (current) bl.selected = box->path == current->path;
    boxRow->setLook(bl);
    const bool trash = box->flags.has(MailboxFlag::Trash);
    // A folder flagged as both trash and spam is handled as trash.
    const bool junk = !trash && box->flags.has(MailboxFlag::Junk);
    if (boxNew) {
      const QString path = box->path;
      // Tapping a folder selects a view with its path, which takes precedence over the Inbox flag
      // given with it.
      boxRow->onTap = [this, id, path] { state_.select(MailView{id, MailboxFlag::Inbox, path}); };
      if (trash || junk) {
        auto *broomButton = new RoundButton(QStringLiteral("cleaning_services"), 22, 15);
        broomButton->setObjectName(QStringLiteral("broom"));
        // The broom is hover-only, so emptying is offered only while the pointer is over the
        // folder.
        boxRow->addTrailing(broomButton, true);
        const MailboxFlag flag = trash ? MailboxFlag::Trash : MailboxFlag::Junk;
        QObject::connect(broomButton, &QAbstractButton::clicked, this, [this, id, flag] {
          if (const AccountPtr a = state_.store.byId(id)) {
            // The pane is passed as a QPointer so the emptying coroutine can stop if the pane is
            // destroyed while it waits.
            [[maybe_unused]] QCoro::Task<void> t = emptyFolder(QPointer<FoldersPane>(this), a, flag);
          }
        });
      }
    }
    if (auto *broomButton = boxRow->findChild<RoundButton *>(QStringLiteral("broom"))) {
      broomButton->setIconColor(bl.selected ? withOpacity(Qt::white, 0.70) : Accent::faint(colors));
      broomButton->setToolTip(trash ? velun::tr(QStringLiteral("Vider la corbeille"), QStringLiteral("Empty trash"))
                                    : velun::tr(QStringLiteral("Vider le spam"), QStringLiteral("Empty spam")));
    }
  }
}

void FoldersPane::sync() {
  const MailView view = state_.hub.view();
  syncUnified(view);
  accountsHeader_->setText(velun::tr(QStringLiteral("Comptes"), QStringLiteral("Accounts")).toUpper());
  QPalette pal = accountsHeader_->palette();
  pal.setColor(QPalette::WindowText, Accent::faint(themeColors()));
  accountsHeader_->setPalette(pal);
  addAccount_->setIconColor(Accent::cyan());
  addAccount_->setToolTip(velun::tr(QStringLiteral("Ajouter un compte"), QStringLiteral("Add an account")));

  QStringList order;
  for (const AccountPtr &account : state_.store.accounts()) syncAccount(account, view, order);
  // Rows that are no longer there go; the others are put back in order, unchanged.
  for (auto it = rows_.begin(); it != rows_.end();) {
    if (it.key() != QLatin1String("all") && !order.contains(it.key())) {
      it.value()->deleteLater();
      it.value()->hide();
      it = rows_.erase(it);
    } else {
      ++it;
    }
  }
  while (rowsLayout_->count() > 0) delete rowsLayout_->takeAt(0);
  for (const QString &id : order) {
    FolderRow *r = rows_.value(id);
    rowsLayout_->addWidget(r);
    r->show();
  }
  // order_ records the visible row ids from top to bottom, with "all" first.
  order_ = QStringList{QStringLiteral("all")} + order;

  addFilled_->setText(velun::tr(QStringLiteral("Ajouter un compte"), QStringLiteral("Add an account")));
  addFilled_->setVisible(state_.store.accounts().isEmpty());

  // The side picture follows the interface language, and setPath reloads it only when the language
  // changed.
  side_->setPath(assetsDir() + (isFr() ? QStringLiteral("/side.jpg") : QStringLiteral("/side_en.jpg")));
  apps_->setEnglish(!isFr());
  apps_->setDialogHost(state_.dialogHost());
  update();
}

// ---- account menu ----

QMenu *FoldersPane::openAccountMenu(AccountPtr account, QPoint globalPos) {
  auto *menu = new Menu(this);
  // The menu deletes itself when closed, and each action's connection uses the menu as context, so
  // the connections go with it.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setStyleSheet(QStringLiteral("QMenu::item { padding: 10px 20px 10px 10px; }"));
  const QColor color = Accent::text(themeColors());
  QPointer<FoldersPane> self(this);
  auto add = [&](const QString &value, const QString &iconName, const QString &text, bool danger) {
    QAction *a = menu->addAction(icon(iconName, danger ? kDanger : color), text);
    a->setData(value);
    if (danger) Menu::setDanger(a);
    QObject::connect(a, &QAction::triggered, menu, [self, account, value] {
      // Each action starts runMenu without awaiting it, passing a guarded pane and the action's
      // value string.
      [[maybe_unused]] QCoro::Task<void> t = runMenu(self, account, value);
    });
  };
  add(QStringLiteral("settings"), QStringLiteral("settings"),
      velun::tr(QStringLiteral("Profil, signature et serveurs"), QStringLiteral("Profile, signature and servers")), false);
  add(QStringLiteral("refresh"), QStringLiteral("sync"), velun::tr(QStringLiteral("Reconnecter"), QStringLiteral("Reconnect")), false);
  add(QStringLiteral("junk"), QStringLiteral("report"), velun::tr(QStringLiteral("Vider le spam"), QStringLiteral("Empty spam")), false);
  add(QStringLiteral("trash"), QStringLiteral("delete"),
      velun::tr(QStringLiteral("Vider la corbeille"), QStringLiteral("Empty trash")), false);
  menu->addSeparator();
  add(QStringLiteral("remove"), QStringLiteral("block"),
      velun::tr(QStringLiteral("Retirer ce compte"), QStringLiteral("Remove this account")), true);
  menu->popup(globalPos);
  return menu;
}

QCoro::Task<void> FoldersPane::runMenu(QPointer<FoldersPane> self, AccountPtr account, QString value) {
  if (!self) co_return;
  // The state and hub are taken as raw pointers before any await. After each await, self is
  // checked again before they are used.
  ShellState *state = &self->state_;
  MailHub *hub = &state->hub;
  if (value == QLatin1String("settings")) {
    co_await state->accountSettings(account);
  } else if (value == QLatin1String("refresh")) {
    // Reconnect is a fixed sequence: disconnect, connect, then refresh, stopping early if the pane
    // is destroyed between steps.
    co_await hub->disconnect(account);
    if (!self) co_return;
    co_await hub->connect(account);
    if (!self) co_return;
    co_await hub->refresh();
  } else if (value == QLatin1String("junk")) {
    co_await emptyFolder(self, account, MailboxFlag::Junk);
  } else if (value == QLatin1String("trash")) {
    co_await emptyFolder(self, account, MailboxFlag::Trash);
  } else if (value == QLatin1String("remove")) {
    const QString title = isFr() ? QStringLiteral("Retirer ") + account->email + QStringLiteral(" ?")
                                 : QStringLiteral("Remove ") + account->email + QStringLiteral("?");
    // Dialogs open over the shell's dialog host when it has one, else over the pane's window.
    QWidget *host = state->dialogHost() ? state->dialogHost() : self->window();
    QPointer<Overlay> dialog = makeConfirmDialog(host, displayText(title),
                                                 velun::tr(QStringLiteral("Annuler"), QStringLiteral("Cancel")),
                                                 velun::tr(QStringLiteral("Retirer"), QStringLiteral("Remove")));
    dialog->setText(velun::tr(QStringLiteral("Les messages restent sur le serveur ; seul VELUN MAIL oublie ce compte."),
                              QStringLiteral("Messages stay on the server; only VELUN MAIL forgets this account.")));
    const QString answer = co_await runOverlay(dialog);
    // Removal happens only on an explicit yes: the account is disconnected, removed from the
    // store, and the view falls back to all inboxes.
    if (!self || answer != kYes) co_return;
    co_await hub->disconnect(account);
    if (!self) co_return;
    co_await state->store.remove(account);
    if (!self) co_return;
    state->select(MailView::allInboxes());
  }
}

QCoro::Task<void> FoldersPane::emptyFolder(QPointer<FoldersPane> self, AccountPtr account, MailboxFlag flag) {
  if (!self) co_return;
  ShellState *state = &self->state_;
  MailHub *hub = &state->hub;
  const bool trash = flag == MailboxFlag::Trash;
  const QString word = trash ? velun::tr(QStringLiteral("la corbeille"), QStringLiteral("the trash"))
                             : velun::tr(QStringLiteral("le spam"), QStringLiteral("spam"));
  const QString title = isFr() ? QStringLiteral("Vider ") + word + QStringLiteral(" ?")
                               : QStringLiteral("Empty ") + word + QStringLiteral("?");
  // Uses the same host choice as the remove dialog in runMenu.
  QWidget *host = state->dialogHost() ? state->dialogHost() : self->window();
  QPointer<Overlay> dialog = makeConfirmDialog(host, title,
                                               velun::tr(QStringLiteral("Annuler"), QStringLiteral("Cancel")),
                                               velun::tr(QStringLiteral("Vider"), QStringLiteral("Empty")));
  dialog->setObjectName(QStringLiteral("emptyDialog"));
  dialog->setText(displayText(velun::tr(QStringLiteral("Les messages de %1 seront supprimés définitivement."),
                                        QStringLiteral("Messages of %1 will be permanently deleted."))
                                  .arg(account->title())));
  // The confirm button is turned red when the dialog has one named "confirmYes".
  if (auto *yes = dialog->findChild<QPushButton *>(QStringLiteral("confirmYes")))
    yes->setStyleSheet(QStringLiteral("QPushButton { background: #E53935; color: white; border: none; }"));
  const QString answer = co_await runOverlay(dialog);
  if (!self || answer != kYes) co_return;
  // Only a connected account with that folder can be emptied: otherwise say why, not "Emptied".
  if (!hub->clientOf(account)) {
    const QString error = hub->errorOf(account->id);
    state->toast(error.isEmpty() ? velun::tr(QStringLiteral("Non connecté."), QStringLiteral("Not connected.")) : error);
    co_return;
  }
  // An account without the requested special folder ends here without a message.
  if (!hub->special(account, flag)) co_return;
  try {
    co_await hub->emptyFolder(account, flag);
  } catch (...) {
    // A failure is reported as readable text, and only while the pane still exists.
    if (self) state->toast(humanError(std::current_exception()));
    co_return;
  }
  if (!self) co_return;
  ToastOptions options;
  options.icon = QStringLiteral("check_circle");
  // The success toast is shown only after the hub finished emptying the folder without throwing.
  state->toast(velun::tr(QStringLiteral("C'est vide."), QStringLiteral("Emptied.")), options);
}

}  // namespace velun::ui
