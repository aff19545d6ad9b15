#pragma once
// The middle pane: search field and check-mail button, category chips, the header or selection
// bar, and the current view's messages as a model painted by a delegate (no widget per row).
#include <QAbstractListModel>
#include <QListView>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "app/mail/mail_hub.h"
#include "app/ui/message_rows.h"

class QLabel;
class QLineEdit;
class QMenu;
class QStackedWidget;

namespace velun::ui {

class ShellState;
class FilterChip;
class ListHeader;
class SelectionBar;
class EmptyPlaceholder;
class CheckMailButton;
class ProgressRing;
class RoundButton;

enum class Filter { all, unread, people, services, starred, attachments };
inline constexpr Filter kFilters[] = {Filter::all,     Filter::unread,  Filter::people,
                                      Filter::services, Filter::starred, Filter::attachments};
QString filterLabel(Filter filter);
bool keptBy(Filter filter, Msg &m);

// The messages the list shows: server results as they are, else the listed messages whose
// subject, sender name, sender address or preview holds the search text; then the chip's filter.
QList<MsgPtr> visibleMessages(const QList<MsgPtr> &source, bool serverResults, const QString &searchText, Filter filter);

// The items of the list: the visible messages, and one trailing item (a progress ring) while the
// server holds more. Updates keep the rows that stay, so scrolling and hover survive.
class MessageListModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex &parent = {}) const override;
  QVariant data(const QModelIndex &index, int role) const override;

  void setItems(const QList<MsgPtr> &visible, bool trailing, const QDate &today);
  const QList<ListRow> &rows() const { return rows_; }
  bool trailing() const { return trailing_; }
  int rowOfKey(const QString &key) const { return keys_.indexOf(key); }

 private:
  void replaceRows(QList<ListRow> next);
  // Removes and inserts rows to reach `next`; false when it lists the messages kept in
  // another order.
  bool moveRows(const QList<ListRow> &next);
  void setTrailing(bool trailing);

  RowBuilder builder_;
  QList<ListRow> rows_;
  QStringList keys_;  // rows_' keys
  bool trailing_ = false;
};

// The list itself: clicks, right clicks, long presses and hover go to the pane by row and part.
class MessageListView : public QListView {
 public:
  MessageListView(MessageRowDelegate *delegate, RowContext &context, QWidget *parent = nullptr);
  std::function<void(int row, RowPart part, Qt::KeyboardModifiers modifiers)> onClick;
  std::function<void(int row)> onLongPress;
  std::function<void(int row, QPoint globalPos)> onMenu;
  // The item rectangle of a row, laid out now.
  QRect itemRect(int row);
  void layoutNow() { executeDelayedItemsLayout(); }
  int rowAt(const QPoint &viewportPos) const;
  // The message row at `row`, null for none or the trailing ring.
  const ListRow *rowOf(int row) const;

 protected:
  // The model lays the list out again when a height changes: a changed row is only repainted.
  void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles = {}) override;
  void mousePressEvent(QMouseEvent *e) override;
  void mouseReleaseEvent(QMouseEvent *e) override;
  void mouseMoveEvent(QMouseEvent *e) override;
  void mouseDoubleClickEvent(QMouseEvent *e) override;
  void leaveEvent(QEvent *e) override;
  bool viewportEvent(QEvent *e) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  void setHover(int row);
  MessageRowDelegate *delegate_;
  RowContext &context_;
  QTimer longPress_;
  int pressRow_ = -1;
  QPoint pressPos_;
  bool longPressed_ = false;
};

class MessageList : public QWidget {
  Q_OBJECT
 public:
  MessageList(ShellState &state, QWidget *parent = nullptr);
  ~MessageList() override;
  // Pushes the current state in: the visible list, the bars, the body.
  void sync();

  // For tests and the shell.
  QLineEdit *searchField() const { return search_; }
  MessageListView *listView() const { return view_; }
  MessageListModel *model() const { return model_; }
  const QList<MsgPtr> &visible() const { return visible_; }
  Filter filter() const { return filter_; }
  FilterChip *chip(Filter f) const { return chips_[int(f)]; }
  ListHeader *header() const { return header_; }
  SelectionBar *selectionBar() const { return selectionBar_; }
  EmptyPlaceholder *placeholder() const { return empty_; }
  CheckMailButton *checkMailButton() const { return checkMail_; }
  bool searching() const { return searching_; }
  bool showingResults() const { return results_.has_value(); }
  // Which body shows: "ring", "empty" or "list".
  QString bodyState() const;
  // Opens the context menu of a visible row at a global position; returns the menu.
  QMenu *openMenu(int row, QPoint globalPos);

 protected:
  void paintEvent(QPaintEvent *e) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void buildLayout();
  void restyle();
  void setFilter(Filter f);
  void tap(int row, RowPart part, Qt::KeyboardModifiers modifiers);
  void toggle(int row);
  void selectAll();
  void move(int step);
  void movePage(int step);
  // The visible row of the open message, -1 when none; opening a row (clamped) makes it the
  // anchor and scrolls it into view.
  int openIndex() const;
  void openAt(int row);
  void clearSelection();
  void onSearchEdited();
  void startServerSearch();
  void maybeLoadMore();
  QRect trailingRect() const;
  void updateTrailingTick();
  void scheduleMidnight();
  bool junkView() const;
  static QCoro::Task<void> serverSearch(QPointer<MessageList> self, QString text, int sequence);

  ShellState &state_;
  MessageRowDelegate *delegate_;
  MessageListModel *model_;
  MessageListView *view_;
  RowContext context_;
  QLineEdit *search_;
  QWidget *searchBox_;
  QLabel *searchIcon_;
  ProgressRing *searchRing_;
  RoundButton *clear_;
  CheckMailButton *checkMail_;
  FilterChip *chips_[6];
  QStackedWidget *headerSlot_;
  ListHeader *header_;
  SelectionBar *selectionBar_;
  QStackedWidget *body_;
  ProgressRing *bodyRing_;
  EmptyPlaceholder *empty_;
  QTimer trailingTick_;

  QList<MsgPtr> visible_;
  Filter filter_ = Filter::all;
  std::optional<QList<MsgPtr>> results_;
  bool searching_ = false;
  int searchSequence_ = 0;
  std::optional<int> anchor_;
  std::optional<MailView> lastView_;
  bool lastDark_ = false;
  QColor lastAccent_;
  QDate midnightFor_;
  QString rowTexts_;  // what the rows' shared texts were made from
};

}  // namespace velun::ui
