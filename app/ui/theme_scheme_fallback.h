#pragma once
// Stand-in for the generated Material scheme until its port is in the tree.
#include <QColor>

namespace velun::ui::material {
struct Scheme {
  QColor primary, onPrimary, primaryContainer, onPrimaryContainer, secondary, onSecondary, secondaryContainer,
      onSecondaryContainer, tertiary, onTertiary, tertiaryContainer, onTertiaryContainer, error, onError,
      errorContainer, onErrorContainer, background, onBackground, surface, onSurface, surfaceVariant,
      onSurfaceVariant, outline, outlineVariant, shadow, scrim, inverseSurface, inverseOnSurface, inversePrimary,
      surfaceTint;
};
Scheme tonalSpot(QRgb seed, bool dark);
}  // namespace velun::ui::material
