/*
 * Formats and paints the rows of a message list: date captions and compact dates, sender colours
 * and initials, menu-safe text, and the delegate that draws each item. RowBuilder turns the
 * visible messages, newest first, into ListRow values and gives a caption only to the first row of
 * each day group. The delegate reads each row back from the kListRowRole item data and sizes it
 * with rowHeight. It places the row's parts with rowGeometry, whose result rowPartAt also uses for
 * hit tests. It draws from cached Texts and Line entries, which are rebuilt when the shared
 * RowContext's generation, the drawn width or the message changes. Fonts and tinted icons are kept
 * in function-level statics.
 */
#include "app/ui/message_rows.h"

#include <QFontMetricsF>
#include <QHash>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QTextLayout>
#include <QTime>
#include <cmath>

#include "app/settings.h"
#include "app/ui/account_avatar.h"
#include "app/ui/common/elided_label.h"
#include "app/ui/common/progress_ring.h"
#include "app/ui/theme.h"

namespace velun::ui {

namespace {

// Unicode's embedding and override controls, U+202A to U+202E, and its isolate controls, U+2066 to
// U+2069.
bool isBidiControl(char16_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

// C0 controls below the space, plus DEL and the C1 range; the tab is among them, which menuText
// relies on.
bool isControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// Full month names, (French, English).
const char *const kMonthsFr[] = {"janvier", "février", "mars",      "avril",   "mai",      "juin",
                                 "juillet", "août",    "septembre", "octobre", "novembre", "décembre"};
const char *const kMonthsEn[] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};
// The row's short month texts.
const char *const kShortFr[] = {"janv.", "févr.", "mars",  "avri.", "mai",   "juin",
                                "juil.", "août",  "sept.", "octo.", "nove.", "déce."};
const char *const kShortEn[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Zero-pads to two digits: 5 gives "05"; numbers of two or more digits pass unchanged.
QString twoDigits(int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); }

}  // namespace

QString monthName(int month) {
  if (month < 1 || month > 12) return {};
  // The French names hold accented letters and are read as UTF-8; the English ones are plain
  // ASCII, hence the two conversions.
  return isFr() ? QString::fromUtf8(kMonthsFr[month - 1]) : QString::fromLatin1(kMonthsEn[month - 1]);
}

// Converts to local time first, so the message lands in the group of the reader's calendar day,
// not the UTC one.
QString dayGroup(const QDateTime &date, const QDate &today) { return dayGroupOf(date.toLocalTime().date(), today); }

QString dayGroupOf(const QDate &day, const QDate &today) {
  // Positive for past days; a future day gives a negative count and so falls into TODAY.
  const qint64 days = day.daysTo(today);
  if (days <= 0) return velun::tr(QStringLiteral("AUJOURD'HUI"), QStringLiteral("TODAY"));
  if (days == 1) return velun::tr(QStringLiteral("HIER"), QStringLiteral("YESTERDAY"));
  // Covers 2 to 6 days back from today, not the calendar week.
  if (days < 7) return velun::tr(QStringLiteral("CETTE SEMAINE"), QStringLiteral("THIS WEEK"));
  if (day.year() == today.year() && day.month() == today.month())
    return velun::tr(QStringLiteral("CE MOIS-CI"), QStringLiteral("THIS MONTH"));
  // Older days are grouped by month: the upper-cased month name, a space, then the year number.
  return monthName(day.month()).toUpper() + QLatin1Char(' ') + QString::number(day.year());
}

QString shortDate(const QDateTime &date, const QDateTime &now) {
  const QDateTime local = date.toLocalTime();
  const QDate day = local.date();
  const QDate today = now.toLocalTime().date();
  // Today shows the local time as HH:MM; nine past five in the morning gives "09:05".
  if (day == today) return twoDigits(local.time().hour()) + QLatin1Char(':') + twoDigits(local.time().minute());
  // The calendar day before, so the row agrees with its caption across a clock change.
  if (day == today.addDays(-1)) return velun::tr(QStringLiteral("hier"), QStringLiteral("yesterday"));
  // Same year: "5 mars" in French, "Mar 5" in English, with the day not padded.
  if (day.year() == today.year()) {
    const int m = day.month() - 1;
    if (isFr()) return QString::number(day.day()) + QLatin1Char(' ') + QString::fromUtf8(kShortFr[m]);
    return QString::fromLatin1(kShortEn[m]) + QLatin1Char(' ') + QString::number(day.day());
  }
  // Other years give dd/mm/yy; the double modulo keeps the two digits non-negative for years
  // before zero: -5 % 100 = -5, +100 = 95, % 100 = 95.
  return twoDigits(day.day()) + QLatin1Char('/') + twoDigits(day.month()) + QLatin1Char('/') +
         twoDigits(((day.year() % 100) + 100) % 100);
}

// Hashes the text as h = h*31 + code unit, kept below 2^31 at each step, and takes h mod 360 as a
// hue. It then converts HSL with saturation 0.55 and lightness 0.5 to RGB. For hue 0, chroma is
// 0.55 and m is 0.225, so red is (0.55+0.225)*255 ≈ 198 and green and blue are 0.225*255 ≈ 57.
QColor senderColor(const QString &text) {
  quint64 h = 0;
  for (const QChar c : text) h = (h * 31 + c.unicode()) % (quint64(1) << 31);
  const double hue = double(h % 360);
  const double s = 0.55, l = 0.5;
  const double chroma = (1 - std::abs(2 * l - 1)) * s;
  const double x = chroma * (1 - std::abs(std::fmod(hue / 60.0, 2.0) - 1));
  const double m = l - chroma / 2;
  double r = 0, g = 0, b = 0;
  // Picks the 60-degree sector of the hue; hue is below 360, so int(hue/60) is 0..5 and default
  // takes sector 5.
  switch (int(hue / 60)) {
    case 0: r = chroma, g = x; break;
    case 1: r = x, g = chroma; break;
    case 2: g = chroma, b = x; break;
    case 3: g = x, b = chroma; break;
    case 4: r = x, b = chroma; break;
    default: r = chroma, b = x; break;
  }
  // Adds the lightness offset m back to each channel and scales to 0..255.
  auto channel = [m](double v) { return int(std::lround((v + m) * 255)); };
  return QColor(channel(r), channel(g), channel(b));
}

QString senderInitials(const QString &name, const QString &address) {
  // Falls back to the address when the cleaned name is empty or only whitespace.
  const QString cleanName = velun::ui::displayText(name);
  return initialsOf(cleanName.trimmed().isEmpty() ? velun::ui::displayText(address) : cleanName);
}

QString avatarAddress(const Msg &m) {
  const auto sender = m.sender();
  // Without a sender, colour and initials both come from "?", so all such rows look alike.
  return sender ? sender->address : QStringLiteral("?");
}

QString menuText(const QString &text) {
  QString out;
  // The extra room covers a few doubled ampersands without reallocating.
  out.reserve(text.size() + 4);
  for (const QChar c : text) {
    if (isBidiControl(c.unicode()) || isControl(c.unicode())) continue;
    // A doubled "&" shows as one literal ampersand instead of marking the next character as a
    // shortcut.
    if (c == u'&') out.append(u'&');
    out.append(c);
  }
  return out;
}

void paintSenderAvatar(QPainter &painter, const QRectF &rect, const QString &name, const QString &address) {
  // The colour comes from the lower-cased address, so addresses differing only in case share a
  // colour.
  paintSenderAvatar(painter, rect, senderInitials(name, address), senderColor(address.toLower()));
}

void paintSenderAvatar(QPainter &painter, const QRectF &rect, const QString &initials, const QColor &base) {
  // Each channel of `light` moves 15% of the way to white, and `dark` keeps 85% of the base: a
  // channel of 0.5 gives 0.575 and 0.425.
  auto toWhite = [](double c) { return c + 0.15 * (1 - c); };
  const QColor light = QColor::fromRgbF(toWhite(base.redF()), toWhite(base.greenF()), toWhite(base.blueF()));
  const QColor dark = QColor::fromRgbF(0.85 * base.redF(), 0.85 * base.greenF(), 0.85 * base.blueF());
  paintInitialsDisc(painter, rect, initials, light, dark, 0.38);
}

SenderAvatar::SenderAvatar(QString name, QString address, qreal size, QWidget *parent)
    : QWidget(parent), name_(std::move(name)), address_(std::move(address)), size_(size) {
  // Rounds up, so a size such as 28.5 still fits in a 29-pixel widget.
  setFixedSize(qCeil(size_), qCeil(size_));
}

void SenderAvatar::setSender(const QString &name, const QString &address) {
  // Skips the repaint when nothing changed.
  if (name == name_ && address == address_) return;
  name_ = name;
  address_ = address;
  update();
}

QSize SenderAvatar::sizeHint() const { return {qCeil(size_), qCeil(size_)}; }

void SenderAvatar::paintEvent(QPaintEvent *) {
  QPainter p(this);
  paintSenderAvatar(p, QRectF(0, 0, size_, size_), name_, address_);
}

// ---- rows ----

namespace {

// Rows are painted many times a second while scrolling: each tinted icon is drawn once.
QPixmap rowIcon(const QString &name, const QColor &color, int px, qreal dpr) {
  // Shared by all rows. The key holds the icon name, the ARGB colour in hex, the pixel size and
  // the device pixel ratio, so each tint and scale is kept apart.
  static QHash<QString, QPixmap> cache;
  const QString key = name + QLatin1Char('|') + QString::number(color.rgba(), 16) + QLatin1Char('|') +
                      QString::number(px) + QLatin1Char('|') + QString::number(dpr);
  auto it = cache.constFind(key);
  if (it != cache.constEnd()) return *it;
  // Bounds memory by dropping the whole cache once it holds more than 256 pixmaps; icons are then
  // rendered again on demand.
  if (cache.size() > 256) cache.clear();
  const QPixmap pm = iconPixmap(name, color, px, dpr);
  cache.insert(key, pm);
  return pm;
}

// Pixel sizes of the row layout; both rowHeight and rowGeometry read them, so changing one moves
// the item height and the parts inside it together.
constexpr qreal kOuterX = 6, kOuterY = 1, kPadLeft = 8, kPadRight = 10, kSquare = 38, kGap = 10;
// kPreviewLine is the preview font size times a 1.3 line spacing, 16.25.
constexpr qreal kFirstLine = 18, kSubjectLine = 18, kPreviewLine = 12.5 * 1.3, kAccountLine = 14;
// kCaptionHeight is 10 above the 14-pixel caption text plus 4 below. kMini is a 17-pixel icon with
// a 3-pixel margin on each side, matching the (3, 3) offset paintRow draws it at.
constexpr qreal kCaptionHeight = 10 + 14 + 4, kStar = 18, kMini = 17 + 2 * 3;

// The row fonts, made once.
struct RowFonts {
  QFont caption = uiFont(11, 800), nameRead = uiFont(14, 500), nameUnread = uiFont(14, 800),
        dateRead = uiFont(12, 400), dateUnread = uiFont(12, 700), subjectRead = uiFont(13, 400),
        subjectUnread = uiFont(13, 600), preview = uiFont(12.5), account = uiFont(11);
  // Spaces the caption's letters one pixel apart.
  RowFonts() { caption.setLetterSpacing(QFont::AbsoluteSpacing, 1); }
};

const RowFonts &rowFonts() {
  // Built on the first call and shared by every later paint.
  static const RowFonts fonts;
  return fonts;
}

qreal padY(bool compact) { return compact ? 7 : 10; }
int previewLines(bool compact) { return compact ? 1 : 2; }

qreal columnHeight(bool preview, bool showAccount, bool compact) {
  // Name line, a 2-pixel gap and the subject line, then the optional preview and account lines,
  // each with its own gap.
  qreal h = kFirstLine + 2 + kSubjectLine;
  if (preview) h += 2 + previewLines(compact) * kPreviewLine;
  if (showAccount) h += 4 + kAccountLine;
  return h;
}

}  // namespace

int rowHeight(const RowShape &shape) {
  const auto [caption, preview, showAccount, compact] = shape;
  // Non-compact with a preview and no account: the column is 38 + 2 + 2*16.25 = 72.5, so the card
  // is 2*10 + 72.5 = 92.5. A caption brings it to 28 + 2 + 92.5 = 122.5, rounded up to 123.
  // Compact with nothing else gives 14 + 38 + 2 = 54. The card is never shorter than the 38-pixel
  // square plus padding.
  const qreal card = 2 * padY(compact) + qMax(kSquare, columnHeight(preview, showAccount, compact));
  return qCeil((caption ? kCaptionHeight : 0) + 2 * kOuterY + card);
}

RowGeometry rowGeometry(const QRect &item, const RowShape &shape) {
  const auto [caption, preview, showAccount, compact] = shape;
  RowGeometry g;
  qreal top = item.top();
  if (caption) {
    // The caption sits 16 pixels in from each side and 10 below the item top, within
    // kCaptionHeight.
    g.caption = QRectF(item.left() + 16, top + 10, item.width() - 32, 14);
    top += kCaptionHeight;
  }
  // QRect::bottom() is one less than top plus height, hence the +1. The card fills what is left of
  // the item after the caption and the 1-pixel outer margins.
  g.card = QRectF(item.left() + kOuterX, top + kOuterY, item.width() - 2 * kOuterX,
                  item.bottom() + 1 - kOuterY - (top + kOuterY));
  const qreal innerTop = g.card.top() + padY(compact);
  const qreal innerHeight = g.card.height() - 2 * padY(compact);
  // The square and the text column are each centred vertically inside the padded card, so a taller
  // card splits the spare height evenly.
  g.square = QRectF(g.card.left() + kPadLeft, innerTop + (innerHeight - kSquare) / 2, kSquare, kSquare);
  const qreal left = g.square.right() + kGap;
  // Clamped at zero, so a very narrow item gives empty text rectangles rather than negative
  // widths.
  const qreal width = qMax<qreal>(0, g.card.right() - kPadRight - left);
  const qreal colTop = innerTop + (innerHeight - columnHeight(preview, showAccount, compact)) / 2;
  g.firstLine = QRectF(left, colTop, width, kFirstLine);
  g.subjectLine = QRectF(left, g.firstLine.bottom() + 2, width, kSubjectLine);
  qreal y = g.subjectLine.bottom();
  if (preview) {
    g.preview = QRectF(left, y + 2, width, previewLines(compact) * kPreviewLine);
    y = g.preview.bottom();
  }
  if (showAccount) g.accountLine = QRectF(left, y + 4, width, kAccountLine);
  const qreal mid = g.subjectLine.center().y();
  // Right-aligned on the subject line and centred on its middle.
  g.star = QRectF(g.subjectLine.right() - kStar, mid - kStar / 2, kStar, kStar);
  qreal x = g.star.left() - 4;
  // Laid out right to left from 4 pixels left of the star: minis[2] (read toggle) is next to the
  // star and minis[0] (archive) is furthest left. Each is kMini wide, with no gap between them.
  for (int i = 2; i >= 0; --i) {
    g.minis[size_t(i)] = QRectF(x - kMini, mid - kMini / 2, kMini, kMini);
    x -= kMini;
  }
  return g;
}

RowPart rowPartAt(const RowGeometry &g, const QPointF &pos, bool minisShown) {
  // Points in the caption or the outer margins hit nothing.
  if (!g.card.contains(pos)) return RowPart::none;
  if (g.square.contains(pos)) return RowPart::square;
  if (g.star.contains(pos)) return RowPart::star;
  // The square and star are tested first; the hover buttons take clicks only when shown, and
  // otherwise their area counts as the row.
  if (minisShown) {
    if (g.minis[0].contains(pos)) return RowPart::archive;
    if (g.minis[1].contains(pos)) return RowPart::remove;
    if (g.minis[2].contains(pos)) return RowPart::readToggle;
  }
  return RowPart::row;
}

QString rowPartTooltip(RowPart part, bool unread) {
  switch (part) {
    case RowPart::archive: return velun::tr(QStringLiteral("Archiver"), QStringLiteral("Archive"));
    case RowPart::remove: return velun::tr(QStringLiteral("Supprimer"), QStringLiteral("Delete"));
    case RowPart::readToggle:
      // The tooltip names what a click will do, so it flips with the row's unread state.
      return unread ? velun::tr(QStringLiteral("Marquer lu"), QStringLiteral("Mark read"))
                    : velun::tr(QStringLiteral("Marquer non lu"), QStringLiteral("Mark unread"));
    default: return {};
  }
}

bool drawsDifferently(const ListRow &now, const ListRow &before) {
  // Compares first the values the rows carry; both rows must hold a message, since their Msg
  // objects are read below.
  if (now.caption != before.caption || now.seen != before.seen || now.flagged != before.flagged ||
      now.attachments != before.attachments || now.previewText != before.previewText)
    return true;
  // Same Msg object and same values: nothing drawn here can differ.
  if (now.msg == before.msg) return false;
  // A refresh lists the same message again as a new Msg: the same texts draw the same row.
  const Msg &a = *now.msg, &b = *before.msg;
  return a.account != b.account || a.subject() != b.subject() || a.senderName() != b.senderName() ||
         avatarAddress(a) != avatarAddress(b) || a.date() != b.date();
}

void paintCheckBox(QPainter &p, const QRectF &square, bool ticked) {
  // An 18-pixel box centred in the square.
  const QRectF box(square.center() - QPointF(9, 9), QSizeF(18, 18));
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const ThemeColors colors = themeColors();
  if (ticked) {
    p.setPen(Qt::NoPen);
    p.setBrush(Accent::cyan());
    p.drawRoundedRect(box, 3, 3);
    // A black round-capped tick drawn over the cyan fill.
    QPen tick(Qt::black, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(tick);
    p.setBrush(Qt::NoBrush);
    const QPointF o = box.topLeft();
    p.drawPolyline(QList<QPointF>{o + QPointF(4.5, 9.5), o + QPointF(7.5, 12.5), o + QPointF(13.5, 5.5)});
  } else {
    p.setPen(QPen(Accent::muted(colors), 2));
    p.setBrush(Qt::NoBrush);
    // Inset by 1 so the 2-pixel outline stays inside the 18-pixel box.
    p.drawRoundedRect(box.adjusted(1, 1, -1, -1), 2, 2);
  }
  p.restore();
}

QList<ListRow> RowBuilder::build(const QList<MsgPtr> &visible, const QDate &today) {
  QList<ListRow> next;
  next.reserve(visible.size());
  // Rebuilt on each call and moved into known_ at the end, so facts of messages no longer visible
  // are dropped.
  QHash<const Msg *, Known> known;
  known.reserve(visible.size());
  // The local day of consecutive messages (newest first) is mostly the same: one conversion per
  // day, not one per message.
  qint64 dayStart = 1, dayEnd = 0;
  QDate currentDay;
  // The cached range [dayStart, dayEnd) starts empty (1 > 0), so the first call always converts.
  // Afterwards, only a time outside the current local midnight-to-midnight range triggers a new
  // conversion.
  auto localDay = [&](qint64 ms) {
    if (ms < dayStart || ms >= dayEnd) {
      currentDay = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).date();
      dayStart = QDateTime(currentDay, QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch();
      dayEnd = QDateTime(currentDay.addDays(1), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch();
      // When the range built from local midnights does not contain ms, it is emptied, so later
      // messages are converted one by one instead of being matched against it.
      if (ms < dayStart || ms >= dayEnd) dayStart = 1, dayEnd = 0;  // a day without midnight
    }
    return currentDay;
  };
  QDate previousDay;
  QString previousCaption;
  for (qsizetype i = 0; i < visible.size(); ++i) {
    const MsgPtr &m = visible[i];
    auto it = known_.constFind(m.get());
    Known k;
    // Keyed by raw address, so the weak pointer must still lock to this very Msg; otherwise a new
    // Msg made at a freed address would inherit another message's key and day.
    if (it != known_.constEnd() && it->msg.lock() == m) {
      k = *it;
    } else {
      k.msg = m;
      k.key = m->key();
      // The local day is computed once per Msg and reused by later builds.
      k.day = localDay(m->date().toMSecsSinceEpoch());
    }
    QString caption = previousCaption;
    // dayGroupOf runs only when the day differs from the previous row's.
    if (i == 0 || k.day != previousDay) {
      caption = dayGroupOf(k.day, today);
      previousDay = k.day;
    }
    // A group starts where the caption text changes, not the day: messages from 3 and 4 days ago
    // both read THIS WEEK, so only the first gets the caption.
    const bool starts = i == 0 || caption != previousCaption;
    previousCaption = caption;
    const QString preview = m->preview();
    // Records seen, flagged and attachments as they are now; drawsDifferently compares these
    // snapshots.
    next.append(ListRow{m, k.key, starts ? caption : QString(), !preview.isEmpty(), m->seen(), m->flagged(),
                        m->hasAttachments(), preview});
    known.insert(m.get(), std::move(k));
  }
  known_ = std::move(known);
  return next;
}

// The context is held by reference: it must outlive the delegate, and changes to it show on the
// next paint.
MessageRowDelegate::MessageRowDelegate(const RowContext &context, QObject *parent)
    : QStyledItemDelegate(parent), context_(context) {}

const ListRow *MessageRowDelegate::rowOf(const QModelIndex &index) {
  // An invalid index, or an item without a row pointer, counts as no message.
  return index.isValid() ? index.data(kListRowRole).value<const ListRow *>() : nullptr;
}

QSize MessageRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const {
  const ListRow *r = rowOf(index);
  // Items that are no message, such as the trailing progress ring, get kTrailingHeight (54).
  return {option.rect.width(), r ? rowHeight(context_.shapeOf(*r)) : kTrailingHeight};
}

// In selection mode the hover buttons stay hidden.
bool MessageRowDelegate::minisShown(int row) const { return row == context_.hoverRow && !context_.selectionMode(); }

void MessageRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const {
  const ListRow *row = rowOf(index);
  if (!row) {
    // Non-message items draw only the progress ring.
    paintTrailing(*painter, option.rect);
    return;
  }
  const ListRow &r = *row;
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setRenderHint(QPainter::TextAntialiasing);
  const RowGeometry g = geometryOf(r, option.rect);
  if (!r.caption.isEmpty()) {
    auto it = captions_.find(r.caption);
    // Captions repeat, so each text keeps one Line keyed by itself; width -1 forces its first
    // layout.
    if (it == captions_.end()) it = captions_.insert(r.caption, Line{r.caption, -1, {}});
    painter->setPen(Accent::faint(themeColors()));
    drawLine(*painter, *it, rowFonts().caption, g.caption, Qt::AlignLeft, 0);
  }
  // The model's row count bounds the Texts cache in textsOf.
  paintRow(*painter, r, g, index.row() == context_.hoverRow, index.model()->rowCount());
  painter->restore();
}

namespace {

// Up to `lines` lines of text broken at `width`, the last one cut with an ellipsis.
QStringList wrapLines(const QString &text, const QFont &font, qreal width, int lines) {
  QStringList out;
  const QFontMetricsF fm(font);
  // A single line needs no layout: the whole text is elided.
  if (lines == 1) return {fm.elidedText(text, Qt::ElideRight, width)};
  QTextLayout layout(text, font);
  layout.beginLayout();
  while (out.size() < lines) {
    QTextLine line = layout.createLine();
    // Stops early when the text runs out, so short text gives fewer lines.
    if (!line.isValid()) break;
    line.setLineWidth(width);
    // The last allowed line takes all remaining text from its start and elides it, so any overflow
    // ends in an ellipsis.
    if (out.size() == lines - 1) out << fm.elidedText(text.mid(line.textStart()), Qt::ElideRight, width);
    else out << text.mid(line.textStart(), line.textLength());
  }
  layout.endLayout();
  return out;
}

}  // namespace

namespace {

QStaticText plainStatic(const QString &text) {
  QStaticText t(text);
  t.setTextFormat(Qt::PlainText);  // text from mail is never markup
  return t;
}

}  // namespace

// Draws a line cut to the rectangle's width, vertically centred; returns the width drawn. `variant`
// tells apart the fonts a line is drawn in (read, unread), so a change of font lays it out anew.
qreal MessageRowDelegate::drawLine(QPainter &p, Line &line, const QFont &font, const QRectF &rect, Qt::Alignment align,
                                   int variant) const {
  // Width and variant fold into one key: width 300 gives 300 read and 1000300 unread, so a font
  // switch forces a new layout while widths stay below a million.
  const qreal key = rect.width() + variant * 1e6;
  if (line.width != key) {
    // Elides the full text to the width, with a negative width clamped to 0, and lays out the
    // glyphs for this font once.
    line.shown = plainStatic(QFontMetricsF(font).elidedText(line.full, Qt::ElideRight, qMax<qreal>(0, rect.width())));
    line.shown.prepare(QTransform(), font);
    line.width = key;
  }
  const QSizeF size = line.shown.size();
  // Right alignment puts the text's own width against the right edge. The returned width lets
  // callers fit neighbours, as the name is fitted left of the date.
  const qreal x = align & Qt::AlignRight ? rect.right() - size.width() : rect.left();
  p.setFont(font);
  p.drawStaticText(QPointF(x, rect.center().y() - size.height() / 2), line.shown);
  return size.width();
}

MessageRowDelegate::Texts &MessageRowDelegate::textsOf(const ListRow &row, int rows) const {
  // A new generation drops every cached text at once.
  if (textsGeneration_ != context_.generation) {
    texts_.clear();
    textsGeneration_ = context_.generation;
  }
  auto it = texts_.find(row.msg.get());
  // Reused only while the weak pointer still locks to this Msg and the attachments flag and
  // preview text the row was made with still match.
  if (it != texts_.end() && it->owner.lock() == row.msg && it->attachments == row.attachments &&
      it->previewSource == row.previewText)
    return *it;
  // Only a cache: entries of rows that went are dropped now and then.
  if (texts_.size() > 2 * qsizetype(rows) + 512) texts_.clear();
  Msg &m = *row.msg;
  Texts t;
  t.owner = row.msg;
  t.previewSource = row.previewText;
  t.name.full = velun::ui::displayText(m.senderName());
  t.subject.full = m.subject().isEmpty() ? velun::tr(QStringLiteral("(sans objet)"), QStringLiteral("(no subject)"))
                                         : velun::ui::displayText(m.subject());
  t.address = avatarAddress(m);
  t.initials = senderInitials(m.senderName(), t.address);
  // Computed against context_.now once and kept until the generation changes.
  t.date.full = shortDate(m.date(), context_.now);
  t.attachments = row.attachments;
  if (m.account) t.account.full = velun::ui::displayText(m.account->title());
  // Returns a reference into texts_; it stays usable only until the hash is changed again.
  return *texts_.insert(row.msg.get(), std::move(t));
}

void MessageRowDelegate::paintRow(QPainter &p, const ListRow &row, const RowGeometry &g, bool hover, int rows) const {
  const Msg &m = *row.msg;
  Texts &texts = textsOf(row, rows);
  const RowFonts &fonts = rowFonts();
  const ThemeColors colors = themeColors();
  const bool selected = context_.selected.contains(row.key);
  // An empty openKey means no open message, so it matches no row.
  const bool open = !context_.openKey.isEmpty() && row.key == context_.openKey;
  const bool unread = !row.seen;  // the row draws what it was made with
  const QColor text = Accent::text(colors);
  const qreal dpr = p.device()->devicePixelRatioF();

  // Background and the left edge line.
  QColor fill;
  // Fill priority is selected, then open, then hovered at 60% opacity; otherwise the QColor stays
  // invalid and nothing is filled.
  if (selected) fill = Accent::accentSoft();
  else if (open) fill = Accent::tile();
  else if (hover) fill = withOpacity(Accent::tile(), 0.6);
  QPainterPath card;
  card.addRoundedRect(g.card, 10, 10);
  if (fill.isValid()) p.fillPath(card, fill);
  QColor edge;
  // In all-accounts views the edge takes the account colour; otherwise only unread rows get a cyan
  // edge.
  if (context_.showAccount && m.account) edge = m.account->colorValue();
  else if (unread) edge = Accent::cyan();
  if (edge.isValid()) {
    p.save();
    // Clipped to the rounded card, so the 3-pixel strip follows its corners.
    p.setClipPath(card);
    p.fillRect(QRectF(g.card.left(), g.card.top(), 3, g.card.height()), edge);
    p.restore();
  }

  // The leading square.
  if (context_.selectionMode() || hover || selected) paintCheckBox(p, g.square, selected);
  else paintSenderAvatar(p, g.square, texts.initials, senderColor(texts.address.toLower()));

  // First line: unread dot, name, paper clip, date.
  QRectF line = g.firstLine;
  // The 8-pixel dot and a 6-pixel gap are taken off the left of the line.
  if (unread) {
    p.setPen(Qt::NoPen);
    p.setBrush(Accent::cyan());
    p.drawEllipse(QRectF(line.left(), line.center().y() - 4, 8, 8));
    line.setLeft(line.left() + 8 + 6);
  }
  const QFont &dateFont = unread ? fonts.dateUnread : fonts.dateRead;
  p.setPen(unread ? Accent::cyan() : Accent::muted(colors));
  // Drawn first because the date's width decides where the name must stop.
  const qreal dateWidth = drawLine(p, texts.date, dateFont, line, Qt::AlignRight, unread ? 1 : 0);
  qreal nameRight = line.right() - dateWidth - 4;
  if (texts.attachments) {
    // The 15-pixel paper clip sits left of the date and its 4-pixel gap, and moves the name's
    // limit further left.
    const QRectF clip(nameRight - 15, line.center().y() - 7.5, 15, 15);
    p.drawPixmap(clip.topLeft(), rowIcon(QStringLiteral("attach_file"), Accent::muted(colors), 15, dpr));
    nameRight = clip.left();
  }
  p.setPen(text);
  drawLine(p, texts.name, unread ? fonts.nameUnread : fonts.nameRead,
           QRectF(line.left(), line.top(), qMax<qreal>(0, nameRight - line.left()), line.height()), Qt::AlignLeft,
           unread ? 1 : 0);

  // Second line: subject, hover buttons, star.
  qreal subjectRight = g.star.left() - 4;
  // The buttons draw only when shown, and then the subject ends 4 pixels left of the leftmost one.
  if (hover && !context_.selectionMode()) {
    const QColor muted = Accent::muted(colors);
    const QString names[3] = {QStringLiteral("archive_outlined"), QStringLiteral("delete_outlined"),
                              unread ? QStringLiteral("drafts") : QStringLiteral("mark_email_unread")};
    for (size_t i = 0; i < 3; ++i) p.drawPixmap(g.minis[i].topLeft() + QPointF(3, 3), rowIcon(names[i], muted, 17, dpr));
    subjectRight = g.minis[0].left() - 4;
  }
  // A flagged row uses the filled star in a fixed colour that ignores the theme; other rows use
  // the faint outline.
  p.drawPixmap(g.star.topLeft(), row.flagged ? rowIcon(QStringLiteral("star_filled"), QColor(0xFF, 0xC4, 0x00), 18, dpr)
                                             : rowIcon(QStringLiteral("star"), Accent::faint(colors), 18, dpr));
  // Read subjects drop to 82% of the text colour's own alpha.
  p.setPen(unread ? text : withOpacity(text, 0.82 * text.alphaF()));
  drawLine(p, texts.subject, unread ? fonts.subjectUnread : fonts.subjectRead,
           QRectF(g.subjectLine.left(), g.subjectLine.top(), qMax<qreal>(0, subjectRight - g.subjectLine.left()),
                  g.subjectLine.height()),
           Qt::AlignLeft, unread ? 1 : 0);

  // Preview, on one or two lines.
  if (row.preview) {
    // Re-wrapped only when the width changes; a different preview text already makes textsOf build
    // a new Texts.
    if (texts.previewWidth != g.preview.width()) {
      texts.previewLines.clear();
      for (const QString &l : wrapLines(velun::ui::displayText(row.previewText), fonts.preview, g.preview.width(),
                                        previewLines(context_.compact)))
        texts.previewLines << plainStatic(l);
      texts.previewWidth = g.preview.width();
    }
    p.setFont(fonts.preview);
    p.setPen(Accent::muted(colors));
    const QFontMetricsF fm(fonts.preview);
    // Centres the font's line height in each 16.25-pixel slot.
    qreal y = g.preview.top() + (kPreviewLine - fm.height()) / 2;
    for (const QStaticText &l : texts.previewLines) {
      p.drawStaticText(QPointF(g.preview.left(), y), l);
      y += kPreviewLine;
    }
  }

  // The account of the message, in all-accounts views.
  if (context_.showAccount && m.account) {
    const QRectF avatar(g.accountLine.left(), g.accountLine.top(), 14, 14);
    paintAccountAvatar(p, avatar, *m.account);
    p.setPen(Accent::faint(colors));
    // The 14-pixel account avatar and a 5-pixel gap take 19 pixels off the line's width.
    drawLine(p, texts.account, fonts.account,
             QRectF(avatar.right() + 5, g.accountLine.top(), g.accountLine.width() - 19, g.accountLine.height()),
             Qt::AlignLeft, 0);
  }
}

void MessageRowDelegate::paintTrailing(QPainter &p, const QRect &rect) const {
  // A 22-pixel ring, centred horizontally 16 pixels below the top of the 54-pixel trailing item.
  paintProgressRing(p, QRectF(rect.center().x() - 11, rect.top() + 16, 22, 22), Accent::cyan(), 2);
}

}  // namespace velun::ui
