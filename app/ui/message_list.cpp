/*
 * Builds the middle mail pane: a search row, filter chips, a header or selection bar, and a body
 * that switches between a progress ring, an empty placeholder and the message list. sync() pulls
 * the state from ShellState and MailHub and computes the visible messages with visibleMessages. It
 * then pushes them into MessageListModel and repaints either every row or only the rows whose
 * selection, open state or shared texts changed. The model keeps a key list beside its rows, so
 * updates can remove and insert rows instead of resetting, and it adds one trailing item while the
 * server holds more. MessageListView turns mouse input into row-and-part callbacks, which the pane
 * routes to selection, opening or message actions, while server searches run as coroutines guarded
 * by a sequence counter.
 */
#include "app/ui/message_list.h"

#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QToolTip>
#include <QVBoxLayout>

#include "app/settings.h"
#include "app/ui/common/progress_ring.h"
#include "app/ui/list_header.h"
#include "app/ui/message_actions.h"
#include "app/ui/shell_state.h"
#include "app/ui/theme.h"

namespace velun::ui {

// ---- visible list ----

QString filterLabel(Filter filter) {
  // The services chip keeps one label in both languages; the final return is reached only for a
  // value outside the enumeration.
  switch (filter) {
    case Filter::all: return velun::tr(QStringLiteral("Tous"), QStringLiteral("All"));
    case Filter::unread: return velun::tr(QStringLiteral("Non lus"), QStringLiteral("Unread"));
    case Filter::people: return velun::tr(QStringLiteral("Personnes"), QStringLiteral("People"));
    case Filter::services: return QStringLiteral("Services");
    case Filter::starred: return velun::tr(QStringLiteral("Favoris"), QStringLiteral("Starred"));
    case Filter::attachments: return velun::tr(QStringLiteral("Pièces jointes"), QStringLiteral("Attachments"));
  }
  return {};
}

bool keptBy(Filter filter, Msg &m) {
  // People and services split on isService, so together they cover every message exactly once.
  switch (filter) {
    case Filter::all: return true;
    case Filter::unread: return !m.seen();
    case Filter::people: return !m.isService();
    case Filter::services: return m.isService();
    case Filter::starred: return m.flagged();
    case Filter::attachments: return m.hasAttachments();
  }
  return true;
}

QList<MsgPtr> visibleMessages(const QList<MsgPtr> &source, bool serverResults, const QString &searchText, Filter filter) {
  // The search text is trimmed and lowercased once, so " Bob " becomes "bob" and matches a sender
  // name "Bobby". Server results skip the text test because the server already matched them, but
  // the chip's filter still applies to them.
  const QString q = searchText.trimmed().toLower();
  const bool byText = !serverResults && !q.isEmpty();
  // When neither text nor chip narrows anything, the source list itself is returned.
  if (!byText && filter == Filter::all) return source;
  QList<MsgPtr> out;
  for (const MsgPtr &m : source) {
    if (byText) {
      const auto sender = m->sender();
      // Each field is lowercased per message, giving a case-insensitive substring match; a message
      // with no sender is tested on subject, name and preview only.
      const bool hit = m->subject().toLower().contains(q) || m->senderName().toLower().contains(q) ||
                       (sender && sender->address.toLower().contains(q)) || m->preview().toLower().contains(q);
      if (!hit) continue;
    }
    if (keptBy(filter, *m)) out << m;
  }
  return out;
}

// ---- model ----

int MessageListModel::rowCount(const QModelIndex &parent) const {
  // The trailing ring adds one row past rows_; an index with a valid parent has no rows, as in any
  // flat list model.
  return parent.isValid() ? 0 : int(rows_.size()) + (trailing_ ? 1 : 0);
}

QVariant MessageListModel::data(const QModelIndex &index, int role) const {
  if (!index.isValid()) return {};
  // The delegate gets a pointer into rows_, or null for the trailing row; the pointer only holds
  // until rows_ changes.
  if (role == kListRowRole)
    return QVariant::fromValue<const ListRow *>(index.row() < rows_.size() ? &rows_[index.row()] : nullptr);
  // The trailing row has no display or accessible text.
  if (index.row() >= rows_.size()) return {};
  const ListRow &r = rows_[index.row()];
  if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return r.msg->senderName() + QStringLiteral(" — ") + r.msg->subject();
  return {};
}

// Picks the cheapest update. When the same message pointers sit in the same places, replaceRows
// only repaints or relays out. Otherwise moveRows tries removals and insertions, and only when
// that fails is the model reset.
void MessageListModel::setItems(const QList<MsgPtr> &visible, bool trailing, const QDate &today) {
  QList<ListRow> next = builder_.build(visible, today);
  bool samePointers = next.size() == rows_.size();
  for (qsizetype i = 0; samePointers && i < next.size(); ++i) samePointers = next[i].msg == rows_[i].msg;
  // When moveRows succeeds, rows_ already lists next's keys in next's order, so replaceRows still
  // runs to swap in next and refresh kept rows whose content changed.
  if (!samePointers && !moveRows(next)) {
    // On a reset the trailing flag changes inside the reset, with no separate insert or remove
    // signal.
    beginResetModel();
    keys_.clear();
    for (const ListRow &r : next) keys_ << r.key;
    rows_ = std::move(next);
    trailing_ = trailing;
    endResetModel();
    return;
  }
  replaceRows(std::move(next));
  setTrailing(trailing);
}

void MessageListModel::replaceRows(QList<ListRow> next) {
  // Rows of the same messages in the same places: laid out again when a height changed, else
  // only the rows that draw differently are repainted.
  bool shapeChanged = false;
  // Precondition: next has as many rows as rows_, each for the same message in the same place.
  QList<int> changed;
  for (qsizetype i = 0; i < next.size(); ++i) {
    // A new caption or preview can change the row's height, so the whole layout is redone; once
    // that is known, per-row diffing stops.
    if (next[i].caption != rows_[i].caption || next[i].preview != rows_[i].preview) shapeChanged = true;
    if (!shapeChanged && drawsDifferently(next[i], rows_[i])) changed << int(i);
  }
  if (shapeChanged) {
    Q_EMIT layoutAboutToBeChanged();
    rows_ = std::move(next);
    Q_EMIT layoutChanged();
    return;
  }
  rows_ = std::move(next);
  // Changed rows are grouped into runs of consecutive indices, one dataChanged per run: changed
  // {2,3,4,9} emits 2–4 and then 9–9.
  for (qsizetype i = 0; i < changed.size();) {
    qsizetype j = i;
    while (j + 1 < changed.size() && changed[j + 1] == changed[j] + 1) ++j;
    Q_EMIT dataChanged(index(changed[i]), index(changed[j]));
    i = j + 1;
  }
}

bool MessageListModel::moveRows(const QList<ListRow> &next) {
  // By key: rows that went are removed, new ones inserted, so the rows that stay keep their
  // place on screen. A change of order (or a key twice) cannot be told so: false.
  QStringList nextKeys;
  nextKeys.reserve(next.size());
  for (const ListRow &r : next) nextKeys << r.key;
  const QSet<QString> nextSet(nextKeys.begin(), nextKeys.end());
  const QSet<QString> oldSet(keys_.begin(), keys_.end());
  // common holds the surviving old keys in old order, and nextCommon holds the same keys in new
  // order. Old a,b,c and new b,d,a give common a,b against nextCommon b,a, which is a reorder, so
  // the method returns false. A repeated key makes nextSet smaller than nextKeys, which also
  // returns false.
  QStringList common, nextCommon;
  for (const QString &k : keys_)
    if (nextSet.contains(k)) common << k;
  for (const QString &k : nextKeys)
    if (oldSet.contains(k)) nextCommon << k;
  if (common != nextCommon || nextSet.size() != nextKeys.size()) return false;
  // The ring is dropped first so that rowCount equals rows_.size() during the removals and
  // insertions; setItems adds it back afterwards if it is still wanted.
  setTrailing(false);
  // Removes from the bottom up, one contiguous run per beginRemoveRows, so the indices still to
  // visit above the run stay valid. Keys a,x,y,b with x and y gone remove rows 1–2 in one step.
  for (int i = int(keys_.size()) - 1; i >= 0;) {
    if (nextSet.contains(keys_[i])) {
      --i;
      continue;
    }
    int first = i;
    while (first > 0 && !nextSet.contains(keys_[first - 1])) --first;
    beginRemoveRows({}, first, i);
    rows_.remove(first, i - first + 1);
    keys_.remove(first, i - first + 1);
    endRemoveRows();
    i = first - 1;
  }
  // Inserts top down. After the removals the kept rows are already in next's order, so each
  // position in next is also the row index in rows_ once earlier runs are in.
  for (int i = 0; i < nextKeys.size();) {
    if (oldSet.contains(nextKeys[i])) {
      ++i;
      continue;
    }
    int last = i;
    while (last + 1 < nextKeys.size() && !oldSet.contains(nextKeys[last + 1])) ++last;
    beginInsertRows({}, i, last);
    for (int j = i; j <= last; ++j) {
      rows_.insert(j, next[j]);
      keys_.insert(j, nextKeys[j]);
    }
    endInsertRows();
    i = last + 1;
  }
  return true;
}

// The ring is always the last row, at index rows_.size(). The flag flips between begin and end, so
// rowCount reports the old count before the change and the new count after it.
void MessageListModel::setTrailing(bool trailing) {
  if (trailing == trailing_) return;
  const int at = int(rows_.size());
  if (trailing) beginInsertRows({}, at, at);
  else beginRemoveRows({}, at, at);
  trailing_ = trailing;
  if (trailing) endInsertRows();
  else endRemoveRows();
}

// ---- view ----

MessageListView::MessageListView(MessageRowDelegate *delegate, RowContext &context, QWidget *parent)
    : QListView(parent), delegate_(delegate), context_(context) {
  setItemDelegate(delegate);
  // Rows differ in height, so uniform item sizes are off.
  setUniformItemSizes(false);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Selection lives in ShellState's keys, not in the view's selection model, and the keyboard goes
  // to the pane's shortcuts, so the view takes no focus.
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setFocusPolicy(Qt::NoFocus);
  setFrameShape(QFrame::NoFrame);
  // Mouse tracking delivers moves with no button held, which feed setHover; Qt's own hover
  // attribute is off because hover is kept in the shared RowContext.
  setMouseTracking(true);
  setAttribute(Qt::WA_Hover, false);
  viewport()->setAutoFillBackground(false);
  setAutoFillBackground(false);
  verticalScrollBar()->setSingleStep(24);
  // A left press held 500 ms fires onLongPress once, and longPressed_ then keeps the release from
  // also counting as a click. The timeout rechecks the row because the list can change during the
  // wait.
  longPress_.setSingleShot(true);
  longPress_.setInterval(500);
  QObject::connect(&longPress_, &QTimer::timeout, this, [this] {
    if (!rowOf(pressRow_)) return;
    longPressed_ = true;
    if (onLongPress) onLongPress(pressRow_);
  });
}

const ListRow *MessageListView::rowOf(int row) const {
  // Negative rows or a missing model give null; the trailing row's index carries a null pointer
  // through the model's row role.
  return row < 0 || !model() ? nullptr : MessageRowDelegate::rowOf(model()->index(row, 0));
}

int MessageListView::rowAt(const QPoint &viewportPos) const {
  const QModelIndex index = indexAt(viewportPos);
  // Returns -1 when the point lies below the last item.
  return index.isValid() ? index.row() : -1;
}

QRect MessageListView::itemRect(int row) {
  // A pending layout is run first so the rectangle reflects the last model change.
  layoutNow();
  return visualRect(model()->index(row, 0));
}

void MessageListView::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &) {
  // Repaints only the changed rows that overlap the viewport; height changes reach the view
  // separately through layoutChanged.
  const QRect area = viewport()->rect();
  for (int row = topLeft.row(); row <= bottomRight.row(); ++row) {
    const QRect r = visualRect(model()->index(row, 0));
    if (r.intersects(area)) viewport()->update(r);
  }
}

void MessageListView::setHover(int row) {
  // -1 means no hovered row. The old and new rows are both repainted so the highlight moves, and
  // the hand cursor shows only over a message row, not over the ring.
  if (row == context_.hoverRow) return;
  const int old = context_.hoverRow;
  context_.hoverRow = row;
  if (old >= 0) viewport()->update(visualRect(model()->index(old, 0)));
  if (row >= 0) viewport()->update(visualRect(model()->index(row, 0)));
  viewport()->setCursor(rowOf(row) ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void MessageListView::mousePressEvent(QMouseEvent *e) {
  const QPoint pos = e->position().toPoint();
  const int row = rowAt(pos);
  // Presses off any message row, including on the ring, are ignored. A right press opens the menu
  // at once, and buttons other than left or right do nothing.
  if (!rowOf(row)) return;
  if (e->button() == Qt::RightButton) {
    if (onMenu) onMenu(row, e->globalPosition().toPoint());
    return;
  }
  if (e->button() != Qt::LeftButton) return;
  pressRow_ = row;
  pressPos_ = pos;
  longPressed_ = false;
  longPress_.start();
}

void MessageListView::mouseReleaseEvent(QMouseEvent *e) {
  // pressRow_ is cleared before the checks, so no return path leaves a stale press behind.
  longPress_.stop();
  const int pressed = pressRow_;
  pressRow_ = -1;
  if (e->button() != Qt::LeftButton || longPressed_) return;
  const QPoint pos = e->position().toPoint();
  const int row = rowAt(pos);
  const ListRow *r = rowOf(row);
  // A click counts only when the release lands on the pressed row. The part under the pointer
  // comes from the delegate's geometry for that row and from minisShown.
  if (row != pressed || !r) return;
  const RowGeometry g = delegate_->geometryOf(*r, visualRect(model()->index(row, 0)));
  const RowPart part = rowPartAt(g, QPointF(pos), delegate_->minisShown(row));
  if (part == RowPart::none) return;
  if (onClick) onClick(row, part, e->modifiers());
}

void MessageListView::mouseDoubleClickEvent(QMouseEvent *e) {
  // A second click is one more click, nothing else.
  mousePressEvent(e);
}

void MessageListView::mouseMoveEvent(QMouseEvent *e) {
  const QPoint pos = e->position().toPoint();
  // Moving more than 8 px, measured as Manhattan length, cancels a pending long press so a drag is
  // not taken for one; the release can still count as a click on the same row.
  if (longPress_.isActive() && (pos - pressPos_).manhattanLength() > 8) longPress_.stop();
  setHover(rowAt(pos));
}

void MessageListView::leaveEvent(QEvent *e) {
  setHover(-1);
  QListView::leaveEvent(e);
}

void MessageListView::scrollContentsBy(int dx, int dy) {
  QListView::scrollContentsBy(dx, dy);
  // Rows move under a still pointer.
  if (viewport()->underMouse()) setHover(rowAt(viewport()->mapFromGlobal(QCursor::pos())));
}

bool MessageListView::viewportEvent(QEvent *e) {
  // Tooltips are resolved per row part, along with whether the message is unread. An empty tip
  // hides any tooltip shown for another part, and returning true keeps the base class from showing
  // its own.
  if (e->type() == QEvent::ToolTip) {
    auto *help = static_cast<QHelpEvent *>(e);
    const int row = rowAt(help->pos());
    QString tip;
    if (const ListRow *r = rowOf(row)) {
      const RowGeometry g = delegate_->geometryOf(*r, visualRect(model()->index(row, 0)));
      const RowPart part = rowPartAt(g, QPointF(help->pos()), delegate_->minisShown(row));
      tip = rowPartTooltip(part, !r->msg->seen());
    }
    if (tip.isEmpty()) QToolTip::hideText();
    else QToolTip::showText(help->globalPos(), tip, viewport());
    return true;
  }
  return QListView::viewportEvent(e);
}

// ---- pane ----

namespace {

// A one-pixel line in the theme's line colour.
class Divider : public QWidget {
 public:
  explicit Divider(QWidget *parent) : QWidget(parent) { setFixedHeight(1); }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.fillRect(rect(), Accent::line(themeColors()));
  }
};

class SearchBox : public QWidget {
 public:
  // A radius of 19 is half the 38 px height, so the box's ends are full semicircles.
  explicit SearchBox(QWidget *parent) : QWidget(parent) { setFixedHeight(38); }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Accent::tile());
    p.drawRoundedRect(QRectF(rect()), 19, 19);
  }
};

}  // namespace

MessageList::MessageList(ShellState &state, QWidget *parent) : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("MessageList"));
  setFocusPolicy(Qt::ClickFocus);
  // The model and delegate exist before buildLayout, which hands both to the view; context_ is
  // shared by reference between the delegate and the view.
  model_ = new MessageListModel(this);
  delegate_ = new MessageRowDelegate(context_, this);
  buildLayout();

  // Keys act anywhere inside the pane; the search field keeps the ones it edits with.
  auto key = [this](QKeySequence seq, std::function<void()> fn) {
    auto *s = new QShortcut(seq, this);
    // Each key fires only while focus is inside the pane.
    s->setContext(Qt::WidgetWithChildrenShortcut);
    QObject::connect(s, &QShortcut::activated, this, [fn] { fn(); });
  };
  key(QKeySequence(Qt::CTRL | Qt::Key_A), [this] { selectAll(); });
  for (const MessageAction &action : messageActions()) {
    // Only actions marked listKey get a shortcut; each one acts on state_.targets() with the open
    // message.
    if (action.listKey) key(action.keys, [this, &action] { runMessageAction(action, state_, {state_.targets(), state_.open}); });
  }
  key(QKeySequence(Qt::Key_Down), [this] { move(+1); });
  key(QKeySequence(Qt::Key_Up), [this] { move(-1); });
  // The search field keeps Home and End for its text (it takes them before any shortcut).
  key(QKeySequence(Qt::Key_PageDown), [this] { movePage(+1); });
  key(QKeySequence(Qt::Key_PageUp), [this] { movePage(-1); });
  key(QKeySequence(Qt::Key_Home), [this] { openAt(0); });
  // End on an empty list does nothing, because openAt returns early.
  key(QKeySequence(Qt::Key_End), [this] { openAt(int(visible_.size()) - 1); });
  key(QKeySequence(Qt::Key_Escape), [this] { clearSelection(); });

  // While the ring can be seen, its rectangle is repainted every 40 ms, 25 times a second, so it
  // turns.
  trailingTick_.setInterval(40);
  QObject::connect(&trailingTick_, &QTimer::timeout, this, [this] { view_->viewport()->update(trailingRect()); });
  // The event filter watches the viewport's show, hide and resize events to start or stop that
  // tick.
  view_->viewport()->installEventFilter(this);
  auto *bar = view_->verticalScrollBar();
  // Scrolling or a change of range can bring the end of the list near, so both re-check loading
  // and the ring's visibility.
  QObject::connect(bar, &QScrollBar::valueChanged, this, [this] {
    maybeLoadMore();
    updateTrailingTick();
  });
  QObject::connect(bar, &QScrollBar::rangeChanged, this, [this] {
    maybeLoadMore();
    updateTrailingTick();
  });
  // restyle runs once here; after that, sync restyles only when dark mode or the accent changed.
  restyle();
  sync();
}

MessageList::~MessageList() = default;

void MessageList::buildLayout() {
  auto *root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  // Search row.
  auto *searchRow = new QHBoxLayout;
  searchRow->setContentsMargins(10, 10, 10, 6);
  searchRow->setSpacing(6);
  searchBox_ = new SearchBox(this);
  auto *inBox = new QHBoxLayout(searchBox_);
  inBox->setContentsMargins(12, 0, 8, 0);
  inBox->setSpacing(8);
  searchIcon_ = new QLabel(searchBox_);
  searchIcon_->setFixedSize(16, 16);
  searchRing_ = new ProgressRing(16, 2, searchBox_);
  searchRing_->hide();
  search_ = new QLineEdit(searchBox_);
  search_->setObjectName(QStringLiteral("search"));
  search_->setFrame(false);
  search_->setFont(uiFont(13.5));
  clear_ = new RoundButton(QStringLiteral("close"), 22, 18, searchBox_);
  clear_->hide();
  inBox->addWidget(searchIcon_);
  inBox->addWidget(searchRing_);
  inBox->addWidget(search_, 1);
  inBox->addWidget(clear_);
  checkMail_ = new CheckMailButton(this);
  searchRow->addWidget(searchBox_, 1);
  searchRow->addWidget(checkMail_);
  root->addLayout(searchRow);
  // textEdited fires only for user edits, so the clear button calls onSearchEdited itself after
  // clearing.
  QObject::connect(search_, &QLineEdit::textEdited, this, [this] { onSearchEdited(); });
  QObject::connect(search_, &QLineEdit::returnPressed, this, [this] { startServerSearch(); });
  QObject::connect(clear_, &QAbstractButton::clicked, this, [this] {
    search_->clear();
    onSearchEdited();
  });
  QObject::connect(checkMail_, &QAbstractButton::clicked, this, [this] {
    // The refresh task is not awaited; the button only starts it.
    [[maybe_unused]] QCoro::Task<void> refreshing = state_.hub.refresh();
  });

  // Chips.
  auto *chipArea = new QScrollArea(this);
  chipArea->setFixedHeight(34);
  chipArea->setFrameShape(QFrame::NoFrame);
  chipArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  chipArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  chipArea->setWidgetResizable(true);
  chipArea->viewport()->setAutoFillBackground(false);
  auto *chipRow = new QWidget(chipArea);
  chipRow->setAutoFillBackground(false);
  auto *chips = new QHBoxLayout(chipRow);
  chips->setContentsMargins(10, 0, 10, 0);
  chips->setSpacing(6);
  // Each chip is stored at its enum value, so chips_[int(f)] finds it again; the six slots match
  // kFilters.
  for (Filter f : kFilters) {
    auto *chip = new FilterChip(chipRow);
    chip->setSelected(f == filter_);
    QObject::connect(chip, &QAbstractButton::clicked, this, [this, f] { setFilter(f); });
    chips_[int(f)] = chip;
    chips->addWidget(chip);
  }
  chips->addStretch(1);
  chipArea->setWidget(chipRow);
  chipRow->setAutoFillBackground(false);  // setWidget() turned it on
  root->addWidget(chipArea);
  root->addSpacing(6);

  // Header slot.
  headerSlot_ = new QStackedWidget(this);
  // The slot swaps between the count header and the selection bar at a fixed 40 px.
  headerSlot_->setFixedHeight(40);
  header_ = new ListHeader(headerSlot_);
  header_->onSelectAll = [this] { selectAll(); };
  selectionBar_ = new SelectionBar(state_, headerSlot_);
  selectionBar_->onToggleAll = [this] { selectAll(); };
  headerSlot_->addWidget(header_);
  headerSlot_->addWidget(selectionBar_);
  root->addWidget(headerSlot_);
  root->addWidget(new Divider(this));

  // Body.
  body_ = new QStackedWidget(this);
  // Page order matters: sync selects the ring page by index 0.
  auto *ringPage = new QWidget(body_);
  auto *ringLayout = new QVBoxLayout(ringPage);
  bodyRing_ = new ProgressRing(28, 2.5, ringPage);
  ringLayout->addWidget(bodyRing_, 0, Qt::AlignCenter);
  empty_ = new EmptyPlaceholder(body_);
  view_ = new MessageListView(delegate_, context_, body_);
  view_->setModel(model_);
  view_->onClick = [this](int row, RowPart part, Qt::KeyboardModifiers mods) { tap(row, part, mods); };
  // A long press toggles the row's selection, as the check square does.
  view_->onLongPress = [this](int row) { toggle(row); };
  view_->onMenu = [this](int row, QPoint global) { openMenu(row, global); };
  body_->addWidget(ringPage);
  body_->addWidget(empty_);
  body_->addWidget(view_);
  root->addWidget(body_, 1);
}

void MessageList::restyle() {
  const ThemeColors colors = themeColors();
  // Remembers dark mode and accent so sync can tell when a restyle is due.
  lastDark_ = Settings::instance().dark();
  lastAccent_ = Settings::instance().color();
  QPalette pal = search_->palette();
  pal.setColor(QPalette::Text, Accent::text(colors));
  pal.setColor(QPalette::PlaceholderText, Accent::muted(colors));
  search_->setPalette(pal);
  // The field is transparent so the rounded SearchBox shows through; the text colour is set in
  // both the palette and the stylesheet.
  search_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; color: %1; }")
                             .arg(Accent::text(colors).name(QColor::HexArgb)));
  searchIcon_->setPixmap(iconPixmap(QStringLiteral("search"), Accent::muted(colors), 16, devicePixelRatioF()));
  clear_->setIconColor(Accent::muted(colors));
  checkMail_->setFillColor(withOpacity(Accent::cyan(), 0.14));
  checkMail_->setHoverColor(withOpacity(Accent::cyan(), 0.24));
  checkMail_->setIconColor(Accent::cyan());
  update();
  view_->viewport()->update();
}

void MessageList::paintEvent(QPaintEvent *) {
  QPainter p(this);
  paintPanel(p, QRectF(rect()));
}

QString MessageList::bodyState() const {
  if (body_->currentWidget() == view_) return QStringLiteral("list");
  if (body_->currentWidget() == empty_) return QStringLiteral("empty");
  // Any page other than the list or the placeholder is reported as the ring.
  return QStringLiteral("ring");
}

bool MessageList::junkView() const {
  MailHub &hub = state_.hub;
  const MailView &v = hub.view();
  // In a view with no account, the view's flag decides. Otherwise the account's mailbox for the
  // view must carry the Junk flag, and an unknown account or a missing box counts as not junk.
  if (!v.account) return v.flag == MailboxFlag::Junk;
  const AccountPtr account = state_.store.byId(*v.account);
  if (!account) return false;
  const MailboxPtr box = hub.boxFor(account, v);
  return box && box->flags.has(MailboxFlag::Junk);
}

void MessageList::sync() {
  MailHub &hub = state_.hub;
  // Server hits belong to the view they were searched in.
  if (lastView_ && !(*lastView_ == hub.view())) {
    // Bumping searchSequence_ makes a search still running drop its result.
    results_.reset();
    searching_ = false;
    ++searchSequence_;
  }
  lastView_ = hub.view();
  if (Settings::instance().dark() != lastDark_ || Settings::instance().color() != lastAccent_) restyle();

  const bool compact = Settings::instance().compact();
  // Server results, when present, replace the hub's messages as the source and skip the text test.
  visible_ = visibleMessages(results_ ? *results_ : hub.msgs(), results_.has_value(), search_->text(), filter_);
  const QStringList &keys = state_.selected.toList();
  const QSet<QString> selected(keys.begin(), keys.end());
  const QString openKey = state_.open ? state_.open->key() : QString();
  // Rows are repainted only where what they show changed: a refresh that lists the same
  // messages again draws nothing.
  bool repaintAll = selected.isEmpty() != context_.selected.isEmpty();  // check boxes or avatars
  QSet<QString> touched;
  // touched is the symmetric difference of the old and new selections: old {a,b} and new {b,c}
  // give {a,c}. When the selection turns empty or non-empty, every row changes look instead.
  if (!repaintAll) touched = (selected - context_.selected) + (context_.selected - selected);
  // Both the previously open row and the newly open one repaint.
  if (openKey != context_.openKey) touched << openKey << context_.openKey;
  context_.selected = selected;
  context_.openKey = openKey;
  // Density and the account column change row heights, so the view is laid out again below.
  const bool layoutChange = context_.compact != compact || context_.showAccount != !hub.view().account.has_value();
  context_.compact = compact;
  context_.showAccount = !hub.view().account.has_value();
  context_.now = state_.clock().now();
  // What every row's texts are made from: the language, the day the dates count from, the
  // density (the preview's lines), the accounts' names and looks.
  QString texts = Settings::instance().lang() + context_.now.date().toString(Qt::ISODate) +
                  QLatin1Char(compact ? 'c' : 'n');
  for (const AccountPtr &a : state_.store.accounts())
    texts += QLatin1Char('\n') + a->id + QLatin1Char('\t') + a->title() + QLatin1Char('\t') +
             QString::number(a->colorValue().rgba()) + QLatin1Char('\t') + a->avatar.value_or(QString());
  // These inputs are compared as one string, so any change, such as the date moving on or an
  // account's colour, bumps the generation and repaints every row once.
  if (texts != rowTexts_) {
    rowTexts_ = texts;
    ++context_.generation;
    repaintAll = true;
  }
  // The ring shows only while the hub holds more and no server results are shown.
  model_->setItems(visible_, hub.hasMore() && !results_, context_.now.date());
  if (layoutChange) view_->doItemsLayout();
  if (repaintAll) {
    view_->viewport()->update();
  } else {
    for (const QString &key : std::as_const(touched))
      if (const int row = model_->rowOfKey(key); row >= 0) view_->viewport()->update(view_->visualRect(model_->index(row)));
  }

  // Header or selection bar.
  if (state_.selected.isEmpty()) {
    header_->sync(int(visible_.size()), compact);
    headerSlot_->setCurrentWidget(header_);
  } else {
    // "All" holds only when the list is not empty and every listed row is selected; selected keys
    // outside the list do not count against it.
    bool all = !visible_.isEmpty();
    for (const ListRow &r : model_->rows())
      if (all && !context_.selected.contains(r.key)) all = false;
    selectionBar_->sync(state_.selectedMsgs(), int(state_.selected.size()), all, junkView());
    headerSlot_->setCurrentWidget(selectionBar_);
  }

  for (Filter f : kFilters) {
    // Labels are set on every sync so a change of language shows.
    chips_[int(f)]->setLabel(filterLabel(f));
    chips_[int(f)]->setSelected(f == filter_);
  }
  search_->setPlaceholderText(velun::tr(QStringLiteral("Rechercher (Entrée : sur le serveur)"),
                                 QStringLiteral("Search (Enter: on the server)")));
  clear_->setVisible(!search_->text().isEmpty());
  searchIcon_->setVisible(!searching_);
  searchRing_->setVisible(searching_);
  checkMail_->setToolTip(velun::tr(QStringLiteral("Relever (F5)"), QStringLiteral("Check mail (F5)")));
  checkMail_->setBusy(hub.loading());

  // The ring page shows while loading, or while awaiting the view, with nothing to list. The
  // placeholder is told whether a chip or search text is narrowing the list.
  if ((hub.loading() || state_.awaitingView()) && visible_.isEmpty()) {
    body_->setCurrentIndex(0);
  } else if (visible_.isEmpty()) {
    empty_->sync(filter_ != Filter::all || !search_->text().isEmpty());
    body_->setCurrentWidget(empty_);
  } else {
    body_->setCurrentWidget(view_);
  }
  updateTrailingTick();
  // The load-more check is queued until after the current event, once the view has taken the new
  // items; the QPointer drops the call if the pane is gone.
  QMetaObject::invokeMethod(this, [self = QPointer<MessageList>(this)] {
    if (self) self->maybeLoadMore();
  }, Qt::QueuedConnection);
  scheduleMidnight();
}

QRect MessageList::trailingRect() const {
  // The ring sits at index rows_.size(); with no ring the rectangle is empty and overlaps nothing.
  return model_->trailing() ? view_->visualRect(model_->index(int(model_->rows().size()))) : QRect();
}

void MessageList::updateTrailingTick() {
  // The ring of "more on the server" turns only while it can be seen: an idle list wakes nobody.
  QWidget *viewport = view_->viewport();
  // The ring counts as seen only when the viewport is shown, the window is not minimised, and the
  // ring's rectangle overlaps the viewport.
  const bool seen = viewport->isVisible() && !window()->isMinimized() && trailingRect().intersects(viewport->rect());
  if (seen && !trailingTick_.isActive()) trailingTick_.start();
  if (!seen) trailingTick_.stop();
}

bool MessageList::eventFilter(QObject *watched, QEvent *event) {
  if (watched == view_->viewport()) {
    const QEvent::Type type = event->type();
    if (type == QEvent::Hide) trailingTick_.stop();  // also when the window is minimised
    if (type == QEvent::Show || type == QEvent::Resize) updateTrailingTick();
  }
  return QWidget::eventFilter(watched, event);
}

void MessageList::scheduleMidnight() {
  // Captions and dates change at midnight even when nothing else does.
  const QDateTime now = state_.clock().now();
  // One timer is armed per day; later syncs on the same day return here.
  if (midnightFor_ == now.date()) return;
  midnightFor_ = now.date();
  const QDateTime next(now.date().addDays(1), QTime(0, 0));
  // The wait runs to the next midnight plus 1 ms, never below 1 ms: at 23:59:59.500 it waits 501
  // ms.
  const qint64 ms = qMax<qint64>(1, now.msecsTo(next) + 1);
  state_.clock().after(std::chrono::milliseconds(ms), this, [this] {
    // Clearing the day lets the sync below arm the next day's timer.
    midnightFor_ = QDate();
    sync();
  });
}

void MessageList::maybeLoadMore() {
  // Also when the list is shorter than the pane: no scroll event would ever come.
  if (!model_->trailing() || results_ || body_->currentWidget() != view_) return;
  view_->layoutNow();
  const QScrollBar *bar = view_->verticalScrollBar();
  // Layout runs first so the range is current. Loading starts within 400 px of the bottom; a list
  // shorter than the pane has maximum and value 0, so it loads at once.
  if (bar->maximum() - bar->value() < 400) {
    [[maybe_unused]] QCoro::Task<void> loading = state_.hub.loadMore();
  }
}

void MessageList::setFilter(Filter f) {
  filter_ = f;
  sync();
}

void MessageList::tap(int row, RowPart part, Qt::KeyboardModifiers modifiers) {
  // row indexes visible_, which the model's rows follow one to one.
  if (row < 0 || row >= visible_.size()) return;
  const MsgPtr m = visible_[row];
  MailHub &hub = state_.hub;
  switch (part) {
    case RowPart::none: return;
    // Only the row body falls through to opening or selecting; the other parts act on this one
    // message and return.
    case RowPart::square: toggle(row); return;
    case RowPart::star: runMessageAction(messageAction(MsgAction::star), state_, {{m}, m}); return;
    case RowPart::readToggle:
      runMessageAction(messageAction(m->seen() ? MsgAction::unread : MsgAction::read), state_, {{m}, m});
      return;
    case RowPart::archive: {
      [[maybe_unused]] QCoro::Task<void> t =
          state_.undoable(QList<MsgPtr>{m}, velun::tr(QStringLiteral("Archivé"), QStringLiteral("Archived")),
                          hubOperation(hub, &MailHub::archive), false);
      return;
    }
    case RowPart::remove: {
      [[maybe_unused]] QCoro::Task<void> t =
          state_.undoable(QList<MsgPtr>{m}, velun::tr(QStringLiteral("Supprimé"), QStringLiteral("Deleted")),
                          hubOperation(hub, &MailHub::deleteMessages), true);
      return;
    }
    case RowPart::row: break;
  }
  setFocus(Qt::MouseFocusReason);
  const int n = int(visible_.size());
  if ((modifiers & Qt::ShiftModifier) && anchor_) {
    // The anchor is clamped because the list may have shrunk: anchor 10 in a 6-row list becomes 5.
    // The range is inclusive either way, so anchor 5 with a click on 2 adds rows 2 to 5. A
    // shift-click only adds keys and never removes them.
    const int a = std::clamp(*anchor_, 0, n - 1);
    for (int i = std::min(a, row); i <= std::max(a, row); ++i) state_.selected.insert(model_->rows()[i].key);
    state_.refresh();
    return;
  }
  // Ctrl, or an existing selection, makes a click toggle the row instead of opening it.
  if ((modifiers & Qt::ControlModifier) || !state_.selected.isEmpty()) {
    toggle(row);
    return;
  }
  anchor_ = row;
  state_.openMsg(m);
}

void MessageList::toggle(int row) {
  if (row < 0 || row >= visible_.size()) return;
  const QString key = model_->rows()[row].key;
  if (state_.selected.contains(key)) state_.selected.remove(key);
  else state_.selected.insert(key);
  // The toggled row becomes the anchor for a later shift-click.
  anchor_ = row;
  state_.refresh();
}

void MessageList::selectAll() {
  const QList<ListRow> &rows = model_->rows();
  // If every listed row is already selected, the whole selection is cleared, including keys not
  // listed; otherwise every listed row is added. An empty list adds nothing.
  bool all = !rows.isEmpty();
  for (const ListRow &r : rows)
    if (all && !state_.selected.contains(r.key)) all = false;
  if (all) {
    state_.selected.clear();
  } else {
    for (const ListRow &r : rows) state_.selected.insert(r.key);
  }
  state_.refresh();
}

// Returns -1 when nothing is open or the open message is not listed.
int MessageList::openIndex() const { return state_.open ? model_->rowOfKey(state_.open->key()) : -1; }

void MessageList::openAt(int row) {
  if (visible_.isEmpty()) return;
  // Clamped: 7 in a 5-row list opens row 4, and -1 opens row 0.
  const int j = std::clamp(row, 0, int(visible_.size()) - 1);
  anchor_ = j;
  state_.openMsg(visible_[j]);
  view_->scrollTo(model_->index(j), QAbstractItemView::EnsureVisible);
}

// With nothing open, Down opens row 0, and Up clamps -2 to 0 as well.
void MessageList::move(int step) { openAt(openIndex() + step); }

void MessageList::movePage(int step) {
  const int k = openIndex();
  if (k < 0) {
    openAt(0);
    return;
  }
  // The row a viewport's height away, and at least the next one.
  view_->layoutNow();
  // Target y is the open row's top plus or minus one viewport height. With a viewport of 600 and a
  // row top of 1200, Page Down aims at 1800 and moves to the last row whose top is at most 1800.
  const int target = view_->visualRect(model_->index(k)).top() + step * view_->viewport()->height();
  const int n = int(visible_.size());
  int j = k;
  if (step > 0) {
    while (j + 1 < n && view_->visualRect(model_->index(j + 1)).top() <= target) ++j;
  } else {
    while (j > 0 && view_->visualRect(model_->index(j)).top() > target) --j;
  }
  // When no row lies that far, the move falls back to the next row, clamped by openAt.
  openAt(j == k ? k + step : j);
}

void MessageList::clearSelection() {
  state_.selected.clear();
  state_.refresh();
}

void MessageList::onSearchEdited() {
  // Editing drops server results, so the text filters the hub's messages locally again.
  results_.reset();
  // A search still running was for another text.
  ++searchSequence_;
  searching_ = false;
  sync();
}

void MessageList::startServerSearch() {
  const QString text = search_->text().trimmed();
  // The sequence is bumped even for empty text, so any earlier search is ignored; empty text just
  // returns to the local list.
  const int sequence = ++searchSequence_;
  if (text.isEmpty()) {
    results_.reset();
    searching_ = false;
    sync();
    return;
  }
  searching_ = true;
  sync();
  [[maybe_unused]] QCoro::Task<void> t = serverSearch(QPointer<MessageList>(this), text, sequence);
}

QCoro::Task<void> MessageList::serverSearch(QPointer<MessageList> self, QString text, int sequence) {
  // The method is static and takes a QPointer because the pane may be destroyed during the await.
  // searching_ is cleared for the latest search even when the text has since changed, but the hits
  // are kept only if the field still holds the searched text.
  MailHub *hub = &self->state_.hub;
  QList<MsgPtr> hits = co_await hub->search(text);
  if (!self) co_return;
  // Only the latest search counts, and only while the field still holds its text.
  if (sequence != self->searchSequence_) co_return;
  self->searching_ = false;
  if (self->search_->text().trimmed() == text) self->results_ = std::move(hits);
  self->sync();
}

QMenu *MessageList::openMenu(int row, QPoint globalPos) {
  // Returns null for a row out of range. The menu's callback resyncs the pane, guarded by a
  // QPointer in case the pane is gone by then.
  if (row < 0 || row >= visible_.size()) return nullptr;
  QPointer<MessageList> self(this);
  QMenu *menu = messageMenu(state_, this, visible_[row], [self] {
    if (self) self->sync();
  });
  menu->popup(globalPos);
  return menu;
}

}  // namespace velun::ui
