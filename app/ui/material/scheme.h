#pragma once
// The Material 3 colour roles of a seed colour: the tonal-spot dynamic scheme at standard contrast.
// Pure computation, no widgets.
#include <QColor>

namespace velun::ui::material {

struct Scheme {
  QColor primary, onPrimary, primaryContainer, onPrimaryContainer, secondary, onSecondary,
      secondaryContainer, onSecondaryContainer, tertiary, onTertiary, tertiaryContainer, onTertiaryContainer,
      error, onError, errorContainer, onErrorContainer, background, onBackground, surface, onSurface,
      surfaceVariant, onSurfaceVariant, outline, outlineVariant, shadow, scrim, inverseSurface,
      inverseOnSurface, inversePrimary, surfaceTint;
  // The surface levels panels and cards sit on, lowest to highest emphasis.
  QColor surfaceDim, surfaceBright, surfaceContainerLowest, surfaceContainerLow, surfaceContainer,
      surfaceContainerHigh, surfaceContainerHighest;
};

Scheme tonalSpot(QRgb seed, bool dark);  // standard contrast

}  // namespace velun::ui::material
