/*
 * Draws account avatars: the picture file when one may be shown, otherwise initials on a gradient
 * disc, plus a fixed-size widget that paints one. accountPicture checks the stored path with
 * allowedPicturePath, decodes it once per file version and device-pixel size into a static cache,
 * and crops it to a centred square. paintAccountAvatar clips that pixmap to a circle, or falls
 * back to paintInitialsDisc with the account's colour. AccountAvatar keeps a shared account
 * pointer and repaints when it is replaced.
 */
#include "app/ui/account_avatar.h"

#include <QCache>
#include <QDateTime>
#include <QFileInfo>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "app/settings.h"
#include "app/ui/theme.h"

namespace velun::ui {

namespace {

// The picture's path once resolved, when it may be read; "" otherwise.
QString allowedPicturePath(const QString &path) {
  if (path.isEmpty()) return {};
  // canonicalFilePath resolves links and ".." and returns "" for a folder that does not exist, in
  // which case no picture is allowed.
  const QString dir = QFileInfo(AccountStore::instance().avatarsDir()).canonicalFilePath();
  if (dir.isEmpty()) return {};
  const QFileInfo info(path);
  const QString resolved = info.canonicalFilePath();  // "" when it does not exist
  // The trailing "/" stops a sibling such as "avatars2" from passing the prefix test and rules out
  // the folder itself.
  if (resolved.isEmpty() || !resolved.startsWith(dir + QLatin1Char('/'))) return {};
  const QFileInfo target(resolved);
  if (!target.isFile()) return {};  // a FIFO, device or folder is not a picture
  return resolved;
}

}  // namespace

QPixmap accountPicture(const Account &account, qreal size, qreal dpr) {
  if (!account.avatar) return {};
  const QString path = allowedPicturePath(*account.avatar);
  if (path.isEmpty()) return {};
  const QFileInfo info(path);
  // Device pixels, rounded up and at least 1: size 40 at dpr 1.5 gives 60.
  const int px = qMax(1, qCeil(size * dpr));
  // Rows are painted often: a picture is decoded once per file version and size.
  static QCache<QString, QPixmap> cache(64);
  // Modification time and byte size in the key make a replaced file miss the cache; px gives each
  // drawn size its own entry.
  const QString key = path + QLatin1Char('|') + QString::number(info.lastModified().toMSecsSinceEpoch()) +
                      QLatin1Char('|') + QString::number(info.size()) + QLatin1Char('|') + QString::number(px);
  if (QPixmap *hit = cache.object(key)) return *hit;
  QImageReader reader(path);
  QImage image = reader.read();
  if (image.isNull()) return {};
  // A 1-bit picture would be scaled as 1 bit, dithered to dots: scale the colours themselves.
  image.convertTo(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
  // The shorter side becomes px: a 200×100 picture at px 60 becomes 120×60, and the copy from x =
  // 30 keeps its centred 60×60.
  image = image.scaled(px, px, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  const QImage square = image.copy((image.width() - px) / 2, (image.height() - px) / 2, px, px);
  QPixmap pixmap = QPixmap::fromImage(square);
  // With the ratio set, the pixmap measures size logical pixels while holding px device pixels.
  pixmap.setDevicePixelRatio(dpr);
  cache.insert(key, new QPixmap(pixmap));
  return pixmap;
}

void paintInitialsDisc(QPainter &painter, const QRectF &rect, const QString &initials, const QColor &from,
                       const QColor &to, qreal fontScale) {
  QLinearGradient gradient(rect.topLeft(), rect.bottomRight());
  gradient.setColorAt(0, from);
  gradient.setColorAt(1, to);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(gradient);
  painter.drawEllipse(rect);
  QFont font = painter.font();
  font.setPointSizeF(fontPt(fontScale * rect.width()));
  font.setWeight(QFont::ExtraBold);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(rect, Qt::AlignCenter, initials);
  painter.restore();
}

void paintAccountAvatar(QPainter &painter, const QRectF &rect, const Account &account) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // A painter without a device is drawn at ratio 1.0.
  const QPixmap picture = accountPicture(account, rect.width(), painter.device() ? painter.device()->devicePixelRatioF() : 1.0);
  if (!picture.isNull()) {
    QPainterPath circle;
    circle.addEllipse(rect);
    painter.setClipPath(circle);
    // The source is the whole pixmap in device pixels, mapped onto rect in logical pixels, inside
    // the circular clip.
    painter.drawPixmap(rect, picture, QRectF(QPointF(0, 0), QSizeF(picture.size())));
  } else {
    const QColor color = account.colorValue();
    // The gradient starts from the colour mixed with white at 0.20 and ends at the colour itself;
    // initials are 0.4 of the diameter.
    paintInitialsDisc(painter, rect, account.initials(), mixColors(color, Qt::white, 0.20), color, 0.4);
  }
  painter.restore();
}

AccountAvatar::AccountAvatar(AccountPtr account, qreal size, QWidget *parent)
    : QWidget(parent), account_(std::move(account)), size_(size) {
  // Rounded up so a fractional size still fits whole.
  setFixedSize(qCeil(size_), qCeil(size_));
}

void AccountAvatar::setAccount(AccountPtr account) {
  account_ = std::move(account);
  update();
}

QSize AccountAvatar::sizeHint() const { return {qCeil(size_), qCeil(size_)}; }

void AccountAvatar::paintEvent(QPaintEvent *) {
  // Without an account the widget stays blank.
  if (!account_) return;
  QPainter p(this);
  paintAccountAvatar(p, QRectF(0, 0, size_, size_), *account_);
}

}  // namespace velun::ui
