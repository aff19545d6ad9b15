#pragma once
// What a message row shows: dates turned into captions and compact texts, the sender's colour
// and initials, text from mail made safe to draw on one line, and the round sender avatar.
#include <QColor>
#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QRectF>
#include <QSet>
#include <QStaticText>
#include <QString>
#include <QStyledItemDelegate>
#include <QWidget>
#include <array>

#include "app/mail/mail_hub.h"

class QPainter;

namespace velun::ui {

// Full month name (1..12) in the current language; "" outside that range.
QString monthName(int month);
// Caption of a message's day group, `today` being the local calendar date now.
QString dayGroup(const QDateTime &date, const QDate &today);
// The same for a local calendar day.
QString dayGroupOf(const QDate &day, const QDate &today);
// Compact date of a row: "09:05", "yesterday", "Mar 5" / "5 mars", "05/03/09".
QString shortDate(const QDateTime &date, const QDateTime &now);
// An opaque colour derived from a text (the same text always gives the same colour).
QColor senderColor(const QString &text);
// One or two upper-case initials of a name (else of the address), whole code points; "?" when
// neither holds a letter between the separators.
QString senderInitials(const QString &name, const QString &address);
// The address a message's avatar takes its colour from: its sender's, "?" without one.
QString avatarAddress(const Msg &m);

// Text from mail as a QAction/QMenu text: "&" kept literal, control characters (the tab
// starts the shortcut column) removed, bidi controls removed.
QString menuText(const QString &text);

// The round gradient avatar of a sender, drawn into `rect` (a square).
void paintSenderAvatar(QPainter &painter, const QRectF &rect, const QString &name, const QString &address);
// The same with the initials already known.
void paintSenderAvatar(QPainter &painter, const QRectF &rect, const QString &initials, const QColor &base);

// The same avatar as a widget (the reader's header uses it).
class SenderAvatar : public QWidget {
 public:
  SenderAvatar(QString name, QString address, qreal size, QWidget *parent = nullptr);
  void setSender(const QString &name, const QString &address);
  QString initials() const { return senderInitials(name_, address_); }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *) override;

 private:
  QString name_;
  QString address_;
  qreal size_;
};

// One item of the message list: a message with the caption of its day group when the group
// starts here ("" otherwise), and whether it has a preview line.
struct ListRow {
  MsgPtr msg;
  QString key;  // msg->key()
  QString caption;
  bool preview = false;
  // What a listed message can change in place, as it was when the row was made: a row is
  // drawn again only when these (or, for another Msg of the same message, its texts) differ.
  bool seen = false, flagged = false, attachments = false;
  QString previewText;
};
// Whether `now` draws differently from `before`, a row of the same message.
bool drawsDifferently(const ListRow &now, const ListRow &before);

// The rows of the visible messages (newest first), each day's group captioned where it starts.
// What is slow to get of a message (its key, its local day) is kept from one build to the next.
class RowBuilder {
 public:
  QList<ListRow> build(const QList<MsgPtr> &visible, const QDate &today);

 private:
  // Facts of a message that do not change while it lives.
  struct Known {
    std::weak_ptr<Msg> msg;
    QString key;
    QDate day;  // local
  };
  QHash<const Msg *, Known> known_;
};

// What decides a row's height and where its parts lie.
struct RowShape {
  bool caption = false;
  bool preview = false;
  bool showAccount = false;
  bool compact = false;
};

// What every row of one build shares.
struct RowContext {
  QSet<QString> selected;  // keys
  QString openKey;
  bool showAccount = false;
  bool compact = false;
  QDateTime now;
  int hoverRow = -1;
  int generation = 0;  // changes when every row's texts are stale (language, day, accounts)
  bool selectionMode() const { return !selected.isEmpty(); }
  RowShape shapeOf(const ListRow &row) const { return {!row.caption.isEmpty(), row.preview, showAccount, compact}; }
};

// Where the parts of a row lie inside its item rectangle.
struct RowGeometry {
  QRectF caption;  // empty when the row has none
  QRectF card;
  QRectF square;   // avatar or check box
  QRectF firstLine, subjectLine, preview, accountLine;
  QRectF star;
  std::array<QRectF, 3> minis;  // archive, delete, read/unread
};

// The height of an item (caption included) and its geometry.
int rowHeight(const RowShape &shape);
RowGeometry rowGeometry(const QRect &item, const RowShape &shape);
inline constexpr int kTrailingHeight = 54;  // the progress ring of "more on the server"

// The clickable parts of a row.
enum class RowPart { none, row, square, star, archive, remove, readToggle };
RowPart rowPartAt(const RowGeometry &g, const QPointF &pos, bool minisShown);
// Tooltips of the hover buttons ("" for the other parts).
QString rowPartTooltip(RowPart part, bool unread);

// A check box centred in `square`: ticked on the accent cyan with a black tick, else an outline.
void paintCheckBox(QPainter &painter, const QRectF &square, bool ticked);

// The item data role that carries a row to the delegate: a `const ListRow *`, null for an item
// that is no message (the trailing ring).
inline constexpr int kListRowRole = Qt::UserRole + 1;

// Paints the items of the message list; never a widget per row.
class MessageRowDelegate : public QStyledItemDelegate {
 public:
  explicit MessageRowDelegate(const RowContext &context, QObject *parent = nullptr);
  void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
  QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
  // The row an item shows, null when it is no message.
  static const ListRow *rowOf(const QModelIndex &index);
  // Geometry of a message's item drawn in `rect`.
  RowGeometry geometryOf(const ListRow &row, const QRect &rect) const { return rowGeometry(rect, context_.shapeOf(row)); }
  // Whether the hover buttons show on that row.
  bool minisShown(int row) const;

 private:
  // What a row draws that takes work to get: read once per set of rows, not on every paint.
  // One line of text, cut to the width it was last drawn at, with its glyphs laid out once.
  struct Line {
    QString full;
    qreal width = -1;
    QStaticText shown;
  };
  struct Texts {
    std::weak_ptr<const Msg> owner;  // a Msg made later at the same address is another one
    QString previewSource;
    Line name, subject, date, account;
    QString initials, address;  // address "?" without sender
    bool attachments = false;
    qreal previewWidth = -1;
    QList<QStaticText> previewLines;
  };
  // `rows`: how many the list holds, which bounds the cache.
  Texts &textsOf(const ListRow &row, int rows) const;
  qreal drawLine(QPainter &p, Line &line, const QFont &font, const QRectF &rect, Qt::Alignment align, int variant) const;
  void paintRow(QPainter &p, const ListRow &row, const RowGeometry &g, bool hover, int rows) const;
  void paintTrailing(QPainter &p, const QRect &rect) const;

  mutable QHash<const Msg *, Texts> texts_;
  mutable QHash<QString, Line> captions_;
  mutable int textsGeneration_ = -1;

  const RowContext &context_;
};

}  // namespace velun::ui

Q_DECLARE_METATYPE(const velun::ui::ListRow *)
