#pragma once
// The app's theme: the Material 3 scheme generated from the accent, with the primary, secondary
// and surface roles replaced, and the page colour behind the panes. Always current: it is
// recomputed when the accent or the dark mode changed since it was last read.
#include "app/settings.h"
#include "app/ui/material/scheme.h"

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>

class QPainter;
class QRectF;

namespace velun::ui {

struct AppTheme {
  material::Scheme scheme;
  QColor page;
  QColor accent;
  bool dark = true;
  // White took the place of the generated on-primary colour, which was too faint on the primary.
  bool whiteOnPrimary = false;
};

inline constexpr QRgb kBrandCyan = 0xFF00D4FF;

// The theme for an accent colour and mode (pure).
AppTheme makeTheme(QColor accent, bool dark);
// The theme of the current settings.
const AppTheme &theme();
// The colours the Accent getters take, from the current theme.
ThemeColors themeColors();

// WCAG contrast ratio of two opaque colours (1 to 21).
double contrastRatio(const QColor &a, const QColor &b);

// Font size in points for a size in logical pixels.
qreal fontPt(qreal px);
// The bundled UI font at a pixel size and weight (400, 500, 600, 700, 800).
QFont uiFont(qreal px, int weight = 400);

// assets/icons/<name>.svg drawn in one colour, sharp at every size.
QIcon icon(const QString &name, QColor color);
QPixmap iconPixmap(const QString &name, QColor color, int px, qreal devicePixelRatio = 1.0);

// The rounded panel a pane lies on, filling `rect`.
void paintPanel(QPainter &painter, const QRectF &rect);

// The program's assets folder (beside the app module; the source tree's in tests).
QString assetsDir();
// Registers the bundled fonts once.
void registerFonts();

}  // namespace velun::ui
