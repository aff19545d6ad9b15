#pragma once
// Draws the image embeds of one text document. A value that names an existing file is read from
// it, one that begins with "http" is fetched; either is read off the event loop and scaled to fit
// 480 x 360. Anything unreadable, too large or unsafe to decode is drawn as a broken picture.
#include <QFuture>
#include <QHash>
#include <QIcon>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QTextFormat>
#include <QTextObjectInterface>

class QNetworkAccessManager;
class QTextDocument;

namespace platform::richtext {

// The object type of an image embed in the text document; its value is the kImageValue property.
inline constexpr int kImageObject = QTextFormat::UserObject + 1;
inline constexpr int kImageValue = QTextFormat::UserProperty + 100;

class ImageEmbed : public QObject, public QTextObjectInterface {
  Q_OBJECT
  Q_INTERFACES(QTextObjectInterface)

 public:
  static constexpr int kMaxWidth = 480;
  static constexpr int kMaxHeight = 360;
  // Files and downloads above this are not decoded.
  static constexpr qint64 kMaxBytes = 32 * 1024 * 1024;
  // Decoded pictures above this many pixels (before scaling) are refused.
  static constexpr qint64 kMaxPixels = 32LL * 1024 * 1024;

  enum class State { Loading, Ready, Broken };

  explicit ImageEmbed(QTextDocument *doc);
  ~ImageEmbed() override;

  // Starts loading `value` when it is not known yet.
  State state(const QString &value);
  // The scaled picture, null unless Ready.
  QImage picture(const QString &value) const;
  // Shown for pictures that cannot be drawn; a plain drawing when none is set.
  void setBrokenIcon(const QIcon &icon);

  QSizeF intrinsicSize(QTextDocument *doc, int posInDocument, const QTextFormat &format) override;
  void drawObject(QPainter *painter, const QRectF &rect, QTextDocument *doc, int posInDocument,
                  const QTextFormat &format) override;

  // Decodes `bytes` within the limits above, scaled to fit; null when that fails. Pure.
  static QImage decode(const QByteArray &bytes);

 Q_SIGNALS:
  void loaded(const QString &value);

 private:
  struct Entry {
    State state = State::Loading;
    QImage image;
  };
  void start(const QString &value);
  void fetch(const QString &value);
  void finishWith(const QString &value, QFuture<QImage> decoding);
  void finish(const QString &value, QImage image);

  QPointer<QTextDocument> doc_;
  QHash<QString, Entry> entries_;
  QIcon broken_;
  QNetworkAccessManager *network_ = nullptr;
};

}  // namespace platform::richtext
