#include "app/ui/message_rows.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>

#include "app/settings.h"
#include "app/ui/theme.h"

namespace velun::ui {

namespace {

bool isBidiControl(char16_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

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

QString twoDigits(int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); }

// The first code point of a piece, whole.
QString firstCodePoint(const QString &piece) {
  if (piece.size() >= 2 && piece[0].isHighSurrogate() && piece[1].isLowSurrogate()) return piece.left(2);
  return piece.left(1);
}

}  // namespace

QString monthName(int month) {
  if (month < 1 || month > 12) return {};
  return isFr() ? QString::fromUtf8(kMonthsFr[month - 1]) : QString::fromLatin1(kMonthsEn[month - 1]);
}

QString dayGroup(const QDateTime &date, const QDate &today) {
  const QDate day = date.toLocalTime().date();
  const qint64 days = day.daysTo(today);
  if (days <= 0) return tr(QStringLiteral("AUJOURD'HUI"), QStringLiteral("TODAY"));
  if (days == 1) return tr(QStringLiteral("HIER"), QStringLiteral("YESTERDAY"));
  if (days < 7) return tr(QStringLiteral("CETTE SEMAINE"), QStringLiteral("THIS WEEK"));
  if (day.year() == today.year() && day.month() == today.month())
    return tr(QStringLiteral("CE MOIS-CI"), QStringLiteral("THIS MONTH"));
  return monthName(day.month()).toUpper() + QLatin1Char(' ') + QString::number(day.year());
}

QString shortDate(const QDateTime &date, const QDateTime &now) {
  const QDateTime local = date.toLocalTime();
  const QDate day = local.date();
  const QDate today = now.toLocalTime().date();
  if (day == today) return twoDigits(local.time().hour()) + QLatin1Char(':') + twoDigits(local.time().minute());
  // The calendar day before, so the row agrees with its caption across a clock change.
  if (day == today.addDays(-1)) return tr(QStringLiteral("hier"), QStringLiteral("yesterday"));
  if (day.year() == today.year()) {
    const int m = day.month() - 1;
    if (isFr()) return QString::number(day.day()) + QLatin1Char(' ') + QString::fromUtf8(kShortFr[m]);
    return QString::fromLatin1(kShortEn[m]) + QLatin1Char(' ') + QString::number(day.day());
  }
  return twoDigits(day.day()) + QLatin1Char('/') + twoDigits(day.month()) + QLatin1Char('/') +
         twoDigits(((day.year() % 100) + 100) % 100);
}

QColor senderColor(const QString &text) {
  quint64 h = 0;
  for (const QChar c : text) h = (h * 31 + c.unicode()) % (quint64(1) << 31);
  const double hue = double(h % 360);
  const double s = 0.55, l = 0.5;
  const double chroma = (1 - std::abs(2 * l - 1)) * s;
  const double x = chroma * (1 - std::abs(std::fmod(hue / 60.0, 2.0) - 1));
  const double m = l - chroma / 2;
  double r = 0, g = 0, b = 0;
  switch (int(hue / 60)) {
    case 0: r = chroma, g = x; break;
    case 1: r = x, g = chroma; break;
    case 2: g = chroma, b = x; break;
    case 3: g = x, b = chroma; break;
    case 4: r = x, b = chroma; break;
    default: r = chroma, b = x; break;
  }
  auto channel = [m](double v) { return int(std::lround((v + m) * 255)); };
  return QColor(channel(r), channel(g), channel(b));
}

QString senderInitials(const QString &name, const QString &address) {
  static const QRegularExpression separators(QStringLiteral("[\\s@._-]+"),
                                             QRegularExpression::UseUnicodePropertiesOption);
  const QString cleanName = displayLine(name);
  const QString source = cleanName.trimmed().isEmpty() ? displayLine(address) : cleanName;
  const QStringList pieces = source.split(separators, Qt::SkipEmptyParts);
  if (pieces.isEmpty()) return QStringLiteral("?");
  QString initials = firstCodePoint(pieces[0]);
  if (pieces.size() > 1) initials += firstCodePoint(pieces[1]);
  return initials.toUpper();
}

QString displayLine(const QString &text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    if (isBidiControl(c.unicode())) continue;
    out.append(isControl(c.unicode()) ? QChar(u' ') : c);
  }
  return out;
}

QString menuText(const QString &text) {
  QString out;
  out.reserve(text.size() + 4);
  for (const QChar c : text) {
    if (isBidiControl(c.unicode()) || isControl(c.unicode())) continue;
    if (c == u'&') out.append(u'&');
    out.append(c);
  }
  return out;
}

void paintSenderAvatar(QPainter &painter, const QRectF &rect, const QString &name, const QString &address) {
  const QColor base = senderColor(address.toLower());
  auto toWhite = [](double c) { return c + 0.15 * (1 - c); };
  const QColor light = QColor::fromRgbF(toWhite(base.redF()), toWhite(base.greenF()), toWhite(base.blueF()));
  const QColor dark = QColor::fromRgbF(0.85 * base.redF(), 0.85 * base.greenF(), 0.85 * base.blueF());
  QLinearGradient gradient(rect.topLeft(), rect.bottomRight());
  gradient.setColorAt(0, light);
  gradient.setColorAt(1, dark);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(gradient);
  painter.drawEllipse(rect);
  QFont font = painter.font();
  font.setPointSizeF(fontPt(0.38 * rect.width()));
  font.setWeight(QFont::ExtraBold);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(rect, Qt::AlignCenter, senderInitials(name, address));
  painter.restore();
}

SenderAvatar::SenderAvatar(QString name, QString address, qreal size, QWidget *parent)
    : QWidget(parent), name_(std::move(name)), address_(std::move(address)), size_(size) {
  setFixedSize(qCeil(size_), qCeil(size_));
}

void SenderAvatar::setSender(const QString &name, const QString &address) {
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

}  // namespace velun::ui
