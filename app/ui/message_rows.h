#pragma once
// What a message row shows: dates turned into captions and compact texts, the sender's colour
// and initials, text from mail made safe to draw on one line, and the round sender avatar.
#include <QColor>
#include <QDate>
#include <QDateTime>
#include <QRectF>
#include <QString>
#include <QWidget>

class QPainter;

namespace velun::ui {

// Full month name (1..12) in the current language; "" outside that range.
QString monthName(int month);
// Caption of a message's day group, `today` being the local calendar date now.
QString dayGroup(const QDateTime &date, const QDate &today);
// Compact date of a row: "09:05", "yesterday", "Mar 5" / "5 mars", "05/03/09".
QString shortDate(const QDateTime &date, const QDateTime &now);
// An opaque colour derived from a text (the same text always gives the same colour).
QColor senderColor(const QString &text);
// One or two upper-case initials of a name (else of the address), whole code points; "?" when
// neither holds a letter between the separators.
QString senderInitials(const QString &name, const QString &address);

// Text from mail for one drawn line: bidi embedding, override and isolate controls removed (they
// could reorder what the reader sees), other control characters turned into spaces.
QString displayLine(const QString &text);
// Text from mail as a QAction/QMenu text: "&" kept literal, control characters (the tab
// starts the shortcut column) removed, bidi controls removed.
QString menuText(const QString &text);

// The round gradient avatar of a sender, drawn into `rect` (a square).
void paintSenderAvatar(QPainter &painter, const QRectF &rect, const QString &name, const QString &address);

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

}  // namespace velun::ui
