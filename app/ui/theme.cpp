/*
 * Builds the app's colour theme from the accent and dark mode, keeps it cached against the
 * settings, and supplies the fonts, panel painting and one-colour SVG icons the UI draws with.
 * theme() rebuilds its cached AppTheme through makeTheme whenever the settings' accent or mode
 * differ from the cached ones, and themeColors hands on its on-surface, surface and page colours.
 * Fonts and icon files are read from the folder assetsDir finds once. Icons share one cached
 * renderer per name and are tinted by drawing the SVG and then filling with the colour in SourceIn
 * mode.
 */
#include "app/ui/theme.h"

#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <cmath>
#include <dlfcn.h>
#include <memory>

namespace velun::ui {

AppTheme makeTheme(QColor accent, bool dark) {
  const QColor cyan = QColor::fromRgba(kBrandCyan);
  AppTheme t;
  t.accent = accent;
  t.dark = dark;
  t.scheme = material::tonalSpot(accent.rgba(), dark);
  t.scheme.primary = dark ? mixColors(accent, cyan, 0.35) : accent;
  t.scheme.secondary = cyan;
  t.scheme.surface = dark ? mixColors(QColor::fromRgba(0xFF121726), accent, 0.06)
                          : mixColors(QColor::fromRgba(0xFFFFFFFF), accent, 0.02);
  t.page = dark ? mixColors(QColor::fromRgba(0xFF0A0D16), accent, 0.06)
                : mixColors(QColor::fromRgba(0xFFDDE2EC), accent, 0.05);
  // The generated on-primary colour belongs to the generated primary; on the replaced one it
  // can be unreadable (dark blue on mid blue, 2.6:1 for night): below the 4.5:1 of normal text,
  // white is used where it reads better.
  const double generated = contrastRatio(t.scheme.onPrimary, t.scheme.primary);
  // White must also beat the generated colour: if the generated pair gives 2.6:1 and white gives
  // only 2.0:1, the generated colour stays even though it is below 4.5.
  if (generated < 4.5 && contrastRatio(Qt::white, t.scheme.primary) > generated) {
    t.scheme.onPrimary = Qt::white;
    t.whiteOnPrimary = true;
  }
  return t;
}

const AppTheme &theme() {
  static AppTheme current;
  static bool built = false;
  const Settings &s = Settings::instance();
  const QColor accent = s.color();
  // Comparing accent and mode on every call keeps the theme current without a change signal; the
  // returned reference is always the same static object, so holders of it see the rebuilt values
  // after the next call.
  if (!built || current.accent != accent || current.dark != s.dark()) {
    current = makeTheme(accent, s.dark());
    built = true;
  }
  return current;
}

ThemeColors themeColors() {
  const AppTheme &t = theme();
  return {t.scheme.onSurface, t.scheme.surface, t.page};
}

namespace {
double luminance(const QColor &c) {
  // The sRGB channel is linearised before weighting, e.g. 0.5 becomes ((0.5 + 0.055) / 1.055)^2.4
  // ≈ 0.214.
  auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
}  // namespace

double contrastRatio(const QColor &a, const QColor &b) {
  const double la = luminance(a), lb = luminance(b);
  // The lighter luminance is always the numerator, so argument order does not matter: white on
  // black gives 1.05 / 0.05 = 21, and equal colours give 1.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// At 96 logical pixels and 72 points per inch, 16 px becomes 12 pt.
qreal fontPt(qreal px) { return px * 72.0 / 96.0; }

QFont uiFont(qreal px, int weight) {
  registerFonts();
  QFont f(QStringLiteral("Inter"));
  f.setPointSizeF(fontPt(px));
  f.setWeight(QFont::Weight(weight));
  return f;
}

// ---- assets ----

void paintPanel(QPainter &painter, const QRectF &rect) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(rect, 14, 14);
  painter.fillPath(path, Accent::panel(themeColors()));
  painter.restore();
}

QString assetsDir() {
  static const QString dir = [] {
    Dl_info info{};
    // dladdr on this function's own address names the module file holding it; the assets folder
    // beside that file is used only if it contains an icons folder, otherwise the compiled-in
    // source path.
    if (dladdr(reinterpret_cast<void *>(&assetsDir), &info) && info.dli_fname) {
      const QString beside = QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath() + QStringLiteral("/assets");
      if (QFileInfo::exists(beside + QStringLiteral("/icons"))) return beside;
    }
    return QStringLiteral(VELUN_SOURCE_ASSETS);
  }();
  return dir;
}

void registerFonts() {
  static bool done = false;
  // done is set only once an application object exists, so a call made before one is created does
  // nothing and the next call retries.
  if (done || !QGuiApplication::instance()) return;
  done = true;
  const QDir fonts(assetsDir() + QStringLiteral("/fonts"));
  for (const QString &name : fonts.entryList({QStringLiteral("*.otf"), QStringLiteral("*.ttf")}, QDir::Files)) {
    if (QFontDatabase::addApplicationFont(fonts.filePath(name)) < 0) qWarning("font not loaded: %s", qPrintable(name));
  }
}

// ---- icons ----

namespace {

std::shared_ptr<QSvgRenderer> rendererFor(const QString &name) {
  static QHash<QString, std::shared_ptr<QSvgRenderer>> cache;
  auto it = cache.find(name);
  // Invalid renderers are cached too, so a missing icon is warned about once per name for the
  // whole process.
  if (it != cache.end()) return *it;
  auto r = std::make_shared<QSvgRenderer>(assetsDir() + QStringLiteral("/icons/") + name + QStringLiteral(".svg"));
  if (!r->isValid()) qWarning("icon not found: %s", qPrintable(name));
  cache.insert(name, r);
  return r;
}

void paintTinted(QPainter *painter, const QRect &rect, const std::shared_ptr<QSvgRenderer> &renderer, const QColor &color,
                 qreal dpr) {
  if (!renderer->isValid() || rect.isEmpty()) return;
  // The layer is sized in device pixels so the tint stays sharp: a 24 px rectangle at ratio 2 gets
  // a 48 × 48 image.
  QImage layer(rect.size() * dpr, QImage::Format_ARGB32_Premultiplied);
  layer.setDevicePixelRatio(dpr);
  layer.fill(Qt::transparent);
  {
    QPainter p(&layer);
    p.setRenderHint(QPainter::Antialiasing);
    renderer->render(&p, QRectF(QPointF(0, 0), QSizeF(rect.size())));
    // SourceIn keeps the fill colour only where the SVG drew, with the SVG's own alpha, giving a
    // one-colour silhouette.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(QRectF(QPointF(0, 0), QSizeF(rect.size())), color);
  }
  painter->drawImage(rect.topLeft(), layer);
}

class TintedIconEngine : public QIconEngine {
 public:
  TintedIconEngine(std::shared_ptr<QSvgRenderer> renderer, QColor color)
      : renderer_(std::move(renderer)), color_(std::move(color)) {}
  void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override {
    QColor c = color_;
    // Disabled icons keep the hue but drop to 38% of the colour's opacity.
    if (mode == QIcon::Disabled) c.setAlphaF(c.alphaF() * 0.38f);
    paintTinted(painter, rect, renderer_, c, painter->device() ? painter->device()->devicePixelRatioF() : 1.0);
  }
  QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override {
    return scaledPixmap(size, mode, state, 1.0);
  }
  QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
    QPixmap pm(size * scale);
    pm.setDevicePixelRatio(scale);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paint(&p, QRect(QPoint(0, 0), size), mode, state);
    return pm;
  }
  QIconEngine *clone() const override { return new TintedIconEngine(renderer_, color_); }
  QString key() const override { return QStringLiteral("velun-tinted"); }

 private:
  std::shared_ptr<QSvgRenderer> renderer_;
  QColor color_;
};

}  // namespace

QIcon icon(const QString &name, QColor color) { return QIcon(new TintedIconEngine(rendererFor(name), color)); }

QPixmap iconPixmap(const QString &name, QColor color, int px, qreal devicePixelRatio) {
  // Paints directly with the given colour, so unlike the icon engine there is no dimmed disabled
  // form.
  QPixmap pm(QSize(px, px) * devicePixelRatio);
  pm.setDevicePixelRatio(devicePixelRatio);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  paintTinted(&p, QRect(0, 0, px, px), rendererFor(name), color, devicePixelRatio);
  return pm;
}

}  // namespace velun::ui
