/*
 * Draws the image objects of a QTextDocument as the layout's handler for kImageObject, with one
 * cache entry per path or URL. Layout and painting ask state(), and the first ask starts the load:
 * a regular file is read and decoded on a thread pool, or a web image is fetched and then decoded
 * there. finish stores the picture, marks the whole document dirty so it is laid out again at its
 * real size, and emits loaded.
 */
#include "platform/richtext/image_embed.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QTextDocument>
#include <QtConcurrent/QtConcurrentRun>

namespace platform::richtext {

namespace {

constexpr int kBrokenSize = 48;
constexpr int kFetchTimeoutMs = 20000;

// Only regular files: a device or a pipe named in a document is never read.
QImage readFile(const QString &path) {
  const QFileInfo info(path);
  if (!info.isFile() || info.size() > ImageEmbed::kMaxBytes) return {};
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  // One byte over the limit is read, so a file that grew since the size check is refused by
  // decode.
  return ImageEmbed::decode(file.read(ImageEmbed::kMaxBytes + 1));
}

bool isWeb(const QString &value) {
  return value.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
         value.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

QSizeF drawnSize(const QImage &image, const QTextDocument *doc) {
  QSizeF size = image.size();
  QSizeF box(ImageEmbed::kMaxWidth, ImageEmbed::kMaxHeight);
  // The box narrows to the text width when one is set, and images only shrink, keeping their
  // aspect ratio: with a text width of 500 and both limits above it, a 1000 by 400 image draws at
  // 500 by 200.
  if (doc && doc->textWidth() > 0) box.setWidth(qMin(box.width(), doc->textWidth()));
  if (size.width() > box.width() || size.height() > box.height()) size.scale(box, Qt::KeepAspectRatio);
  return size;
}

}  // namespace

ImageEmbed::ImageEmbed(QTextDocument *doc) : QObject(doc), doc_(doc) {
  doc->documentLayout()->registerHandler(kImageObject, this);
}

ImageEmbed::~ImageEmbed() = default;

QImage ImageEmbed::decode(const QByteArray &bytes) {
  if (bytes.isEmpty() || bytes.size() > kMaxBytes) return {};
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // This is the size the header declares; without one the image is refused, and the pixel count is
  // multiplied in 64 bits so it cannot overflow.
  const QSize size = reader.size();
  // The declared size is checked before anything is allocated for it.
  if (!size.isValid() || qint64(size.width()) * size.height() > kMaxPixels) return {};
  // Twice the drawn size at most, for sharp pictures on high-density screens.
  QSize target = size;
  if (target.width() > 2 * kMaxWidth || target.height() > 2 * kMaxHeight)
    target.scale(QSize(2 * kMaxWidth, 2 * kMaxHeight), Qt::KeepAspectRatio);
  // expandedTo keeps a very thin image from scaling to zero width or height; the reader then
  // decodes straight to the smaller size.
  if (target != size) reader.setScaledSize(target.expandedTo(QSize(1, 1)));
  QImage image = reader.read();
  return image;
}

ImageEmbed::State ImageEmbed::state(const QString &value) {
  auto it = entries_.find(value);
  if (it == entries_.end()) {
    // The entry is inserted before any work starts, so asking again during the same layout does
    // not start a second load.
    start(value);
    return entries_.value(value).state;
  }
  // A file deleted since it was read is drawn broken from then on.
  if (it->state == State::Ready && !isWeb(value) && !QFileInfo::exists(value)) {
    it->state = State::Broken;
    it->image = QImage();
    // Laid out again later: this runs while the document is being laid out or drawn.
    QMetaObject::invokeMethod(
        this, [this] { if (doc_) doc_->markContentsDirty(0, doc_->characterCount()); }, Qt::QueuedConnection);
  }
  return it->state;
}

QImage ImageEmbed::picture(const QString &value) const { return entries_.value(value).image; }

void ImageEmbed::setBrokenIcon(const QIcon &icon) {
  broken_ = icon;
  if (doc_) doc_->markContentsDirty(0, doc_->characterCount());
}

void ImageEmbed::start(const QString &value) {
  entries_.insert(value, Entry());
  // An existing path counts as a file before any URL test; anything that is neither a file nor
  // http or https is broken at once.
  if (QFileInfo::exists(value)) {
    finishWith(value, QtConcurrent::run(readFile, value));
  } else if (isWeb(value)) {
    fetch(value);
  } else {
    entries_[value].state = State::Broken;
  }
}

void ImageEmbed::fetch(const QString &value) {
  if (!network_) network_ = new QNetworkAccessManager(this);
  QNetworkRequest request{QUrl(value)};
  // Redirects are followed except from https to http, and a transfer stalled for 20 seconds ends
  // in an error.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setTransferTimeout(kFetchTimeoutMs);
  QNetworkReply *reply = network_->get(request);
  // Too large as declared or as received: given up before it is all read.
  connect(reply, &QNetworkReply::metaDataChanged, reply, [reply] {
    // An aborted reply finishes with an error, which the finished handler turns into a broken
    // image.
    if (reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() > kMaxBytes) reply->abort();
  });
  reply->setReadBufferSize(kMaxBytes + 1024 * 1024);  // bounds memory; the check below ends it
  connect(reply, &QNetworkReply::readyRead, reply, [reply] {
    if (reply->bytesAvailable() > kMaxBytes) reply->abort();
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply, value] {
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
      finish(value, {});
      return;
    }
    finishWith(value, QtConcurrent::run(&ImageEmbed::decode, reply->readAll()));
  });
}

// The watcher dies with this object, so a picture decoded after it is gone reaches nothing.
void ImageEmbed::finishWith(const QString &value, QFuture<QImage> decoding) {
  auto *watcher = new QFutureWatcher<QImage>(this);
  connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, value] {
    finish(value, watcher->result());
    watcher->deleteLater();
  });
  watcher->setFuture(decoding);
}

void ImageEmbed::finish(const QString &value, QImage image) {
  Entry &e = entries_[value];
  // A null image, from a failed read, fetch or decode, marks the entry broken.
  e.state = image.isNull() ? State::Broken : State::Ready;
  e.image = std::move(image);
  if (doc_) doc_->markContentsDirty(0, doc_->characterCount());
  Q_EMIT loaded(value);
}

QSizeF ImageEmbed::intrinsicSize(QTextDocument *doc, int, const QTextFormat &format) {
  const QString value = format.stringProperty(kImageValue);
  // Loading and broken images reserve a 48 by 48 square; finish has the layout ask again once the
  // picture is in.
  if (state(value) != State::Ready) return QSizeF(kBrokenSize, kBrokenSize);
  return drawnSize(entries_.value(value).image, doc);
}

void ImageEmbed::drawObject(QPainter *painter, const QRectF &rect, QTextDocument *, int, const QTextFormat &format) {
  const QString value = format.stringProperty(kImageValue);
  const State s = state(value);
  if (s == State::Ready) {
    painter->save();
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(rect, entries_.value(value).image);
    painter->restore();
    return;
  }
  // A loading image leaves its square blank.
  if (s == State::Loading) return;
  if (!broken_.isNull()) {
    broken_.paint(painter, rect.toRect());
    return;
  }
  // A frame with a crack through it.
  painter->save();
  painter->setPen(QPen(QColor(0x9a, 0xa0, 0xa6), 2));
  // For a 48 by 48 rect the frame is 36 by 36, 6 in from each edge, and the crack runs from 55
  // percent along its top to 40 percent along its bottom.
  const QRectF r = rect.adjusted(6, 6, -6, -6);
  painter->drawRoundedRect(r, 3, 3);
  painter->drawLine(r.topLeft() + QPointF(r.width() * 0.55, 0), r.bottomLeft() + QPointF(r.width() * 0.4, 0));
  painter->restore();
}

}  // namespace platform::richtext
