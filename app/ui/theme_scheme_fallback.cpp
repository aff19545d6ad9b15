/*
 * Builds a light or dark colour scheme from one seed colour. Most roles are the seed's HSL hue at
 * a fixed lightness tone, with the seed's saturation scaled down per ramp. The error roles,
 * shadow, scrim and, in light mode, the on-colours of primary, secondary, tertiary and error are
 * fixed colours. surfaceTint is set after both branches, from primary.
 */
#include "app/ui/theme_scheme_fallback.h"

namespace velun::ui::material {

namespace {
// The seed's hue at a lightness tone (0 to 100) and a chroma scale.
QColor tone(QRgb seed, double t, double chroma) {
  const QColor s = QColor::fromRgb(seed);
  // Saturation is scaled and capped at 1: a seed at 0.9 gives 0.72 on the primary ramp and 0.072
  // on the neutral ramp.
  const double sat = std::min(1.0, s.hslSaturationF() * chroma);
  // hslHueF() is -1 for a grey seed, so it is clamped to 0. The tone maps straight to lightness,
  // so tone 40 becomes 0.4.
  return QColor::fromHslF(std::max(0.0f, s.hslHueF()), float(sat), float(t / 100.0));
}
}  // namespace

Scheme tonalSpot(QRgb seed, bool dark) {
  Scheme s;
  // The three ramps differ only in chroma: p keeps 80% of the seed's saturation, n keeps 8% and nv
  // keeps 16%.
  auto p = [&](double t) { return tone(seed, t, 0.8); };
  auto n = [&](double t) { return tone(seed, t, 0.08); };
  auto nv = [&](double t) { return tone(seed, t, 0.16); };
  const QColor red = QColor::fromRgb(0xB3261E);
  if (dark) {
    s.primary = p(80); s.onPrimary = p(20); s.primaryContainer = p(30); s.onPrimaryContainer = p(90);
    s.secondary = nv(80); s.onSecondary = nv(20); s.secondaryContainer = nv(30); s.onSecondaryContainer = nv(90);
    // Tertiary uses the primary ramp at the same tones, so it equals primary in both modes.
    s.tertiary = p(80); s.onTertiary = p(20); s.tertiaryContainer = p(30); s.onTertiaryContainer = p(90);
    s.error = QColor::fromRgb(0xF2B8B5); s.onError = QColor::fromRgb(0x601410);
    s.errorContainer = QColor::fromRgb(0x8C1D18); s.onErrorContainer = QColor::fromRgb(0xF9DEDC);
    s.background = n(6); s.onBackground = n(90); s.surface = n(6); s.onSurface = n(90);
    s.surfaceVariant = nv(30); s.onSurfaceVariant = nv(80); s.outline = nv(60); s.outlineVariant = nv(30);
    s.inverseSurface = n(90); s.inverseOnSurface = n(20); s.inversePrimary = p(40);
  } else {
    s.primary = p(40); s.onPrimary = Qt::white; s.primaryContainer = p(90); s.onPrimaryContainer = p(10);
    s.secondary = nv(40); s.onSecondary = Qt::white; s.secondaryContainer = nv(90); s.onSecondaryContainer = nv(10);
    s.tertiary = p(40); s.onTertiary = Qt::white; s.tertiaryContainer = p(90); s.onTertiaryContainer = p(10);
    s.error = red; s.onError = Qt::white;
    s.errorContainer = QColor::fromRgb(0xF9DEDC); s.onErrorContainer = QColor::fromRgb(0x410E0B);
    s.background = n(98); s.onBackground = n(10); s.surface = n(98); s.onSurface = n(10);
    s.surfaceVariant = nv(90); s.onSurfaceVariant = nv(30); s.outline = nv(50); s.outlineVariant = nv(80);
    s.inverseSurface = n(20); s.inverseOnSurface = n(95); s.inversePrimary = p(80);
  }
  s.shadow = Qt::black;
  s.scrim = Qt::black;
  s.surfaceTint = s.primary;
  return s;
}

}  // namespace velun::ui::material
