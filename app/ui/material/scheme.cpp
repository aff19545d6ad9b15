/*
 * Builds a Material colour scheme from a seed colour. Resolver derives six tonal palettes from the
 * seed's hue, and each role's tone comes from roleOf's rule table: its palette, the tone asked in
 * light and dark mode, and the role it must contrast with. tone() recurses into that background
 * role and, when the WCAG ratio falls short, replaces the asked tone with foregroundTone's.
 * Accent/container pairs go through pairTone, which keeps them 10 tones apart. Nothing is cached,
 * so every color() call recomputes its whole chain of backgrounds.
 */
#include "app/ui/material/scheme.h"

#include <algorithm>
#include <cmath>

#include "app/ui/material/hct.h"

namespace velun::ui::material {

namespace {

// WCAG contrast of two tones, and the tones that reach a ratio against another.
double ratioOfTones(double a, double b) {
  // Each tone is clamped to L* 0..100 before conversion, so out-of-range tones count as black or
  // white rather than extrapolating.
  const double ya = yFromLstar(std::clamp(a, 0.0, 100.0));
  const double yb = yFromLstar(std::clamp(b, 0.0, 100.0));
  const double lighter = ya > yb ? ya : yb;
  // Comparing against yb rather than testing ya < yb still gives darker == lighter when both are
  // equal, so the ratio is then exactly 1.
  const double darker = lighter == yb ? ya : yb;
  return (lighter + 5.0) / (darker + 5.0);
}

// The same ratio for values already converted to Y; argument order does not matter, and the result
// is never below 1.
double ratioOfYs(double y1, double y2) {
  const double lighter = y1 > y2 ? y1 : y2;
  const double darker = lighter == y2 ? y1 : y2;
  return (lighter + 5.0) / (darker + 5.0);
}

// -1 when no tone is light (dark) enough.
double lighter(double tone, double ratio) {
  // Out-of-range input has no meaningful Y, so it is rejected up front instead of clamped as in
  // ratioOfTones.
  if (tone < 0.0 || tone > 100.0) return -1.0;
  const double darkY = yFromLstar(tone);
  const double lightY = ratio * (darkY + 5.0) - 5.0;
  const double real = ratioOfYs(lightY, darkY);
  if (real < ratio && std::abs(real - ratio) > 0.04) return -1;
  const double result = lstarFromY(lightY) + 0.4;
  return result < 0 || result > 100 ? -1 : result;
}

// The mirror of lighter(): it solves (lightY + 5) / (darkY + 5) = ratio for darkY. The 0.4 is
// subtracted so the tone stays on the darker side, and -1 is returned on the same failures.
double darker(double tone, double ratio) {
  if (tone < 0.0 || tone > 100.0) return -1.0;
  const double lightY = yFromLstar(tone);
  const double darkY = ((lightY + 5.0) / ratio) - 5.0;
  const double real = ratioOfYs(lightY, darkY);
  if (real < ratio && std::abs(real - ratio) > 0.04) return -1;
  const double result = lstarFromY(darkY) - 0.4;
  return result < 0 || result > 100 ? -1 : result;
}

// The tone is rounded first, so 59.5 counts as 60 and prefers dark text, while 59.4 prefers light.
bool prefersLightForeground(double tone) { return roundHalfUp(tone) < 60.0; }

// The tone of text on a background tone: the side that reaches the ratio, light first on dark.
double foregroundTone(double bgTone, double ratio) {
  // An unreachable side falls back to pure white (100) or black (0), which are the best that side
  // can offer.
  double lighterTone = lighter(bgTone, ratio);
  if (lighterTone < 0.0) lighterTone = 100.0;
  double darkerTone = darker(bgTone, ratio);
  if (darkerTone < 0.0) darkerTone = 0.0;
  const double lighterRatio = ratioOfTones(lighterTone, bgTone);
  const double darkerRatio = ratioOfTones(darkerTone, bgTone);
  if (prefersLightForeground(bgTone)) {
    // On a dark background the light tone wins if it meets the ratio or beats the dark one. It
    // also wins when both fall short by ratios within 0.1 of each other, so light stays the
    // default on dark.
    const bool negligible = std::abs(lighterRatio - darkerRatio) < 0.1 && lighterRatio < ratio && darkerRatio < ratio;
    return lighterRatio >= ratio || lighterRatio >= darkerRatio || negligible ? lighterTone : darkerTone;
  }
  // On a light background dark wins on meeting the ratio or on a tie; light is chosen only when it
  // strictly contrasts more.
  return darkerRatio >= ratio || darkerRatio >= lighterRatio ? darkerTone : lighterTone;
}

// Every tone of one hue and chroma.
struct TonalPalette {
  double hue = 0;
  double chroma = 0;

  // Recursion ends after one step, because tones 98 and 100 are not 99.
  QRgb tone(double t) const {
    // Yellows take the mean of tones 98 and 100 at tone 99, as the published palettes do.
    if (t == 99 && hue >= 105 && hue < 125) {
      const QRgb a = tone(98), b = tone(100);
      // Averages one channel and rounds halves up; for example, 250 and 255 give 252.5, which
      // becomes 253.
      const auto mean = [](int x, int y) { return int(roundHalfUp((x + y) / 2.0)); };
      return qRgb(mean(qRed(a), qRed(b)), mean(qGreen(a), qGreen(b)), mean(qBlue(a), qBlue(b)));
    }
    return hctToArgb(hue, chroma, t);
  }
};

// The values index palettes_, so the order and the count of six must match the array in Resolver.
enum class Pal { Primary, Secondary, Tertiary, Neutral, NeutralVariant, Error };

// Role identifiers; None and Highest are negative sentinels that never index anything, and Highest
// is mapped to a real surface by Resolver::resolve.
enum Id {
  Background, OnBackground, Surface, SurfaceDim, SurfaceBright, SurfaceContainerLowest, SurfaceContainerLow,
  SurfaceContainer, SurfaceContainerHigh, SurfaceContainerHighest, OnSurface, SurfaceVariant, OnSurfaceVariant,
  InverseSurface, InverseOnSurface, Outline, OutlineVariant, Shadow, Scrim, SurfaceTint,
  Primary, OnPrimary, PrimaryContainer, OnPrimaryContainer, InversePrimary,
  Secondary, OnSecondary, SecondaryContainer, OnSecondaryContainer,
  Tertiary, OnTertiary, TertiaryContainer, OnTertiaryContainer,
  Error, OnError, ErrorContainer, OnErrorContainer,
  RoleCount,
  None = -1,
  Highest = -2,  // the surface of most contrast: bright in dark mode, dim in light mode
};

// Filled positionally by roleOf, so the field order is the order of each brace list there.
struct Role {
  Pal palette;
  double light, dark;     // the tone asked for before contrast is checked
  bool isBackground;
  // None skips the contrast check entirely; Highest means the mode's most contrasting surface.
  Id against = None;      // the role it must stand out from
  double ratio = 0;       // the contrast needed against it
  // An accent and its container keep 10 tones apart, the container nearer the surface.
  Id accent = None, container = None;
};

// The standard-contrast rules of the roles.
Role roleOf(Id id) {
  // For example, OnPrimary asks tone 100 in light mode and 20 in dark, and must reach ratio 7
  // against whatever tone Primary resolves to.
  switch (id) {
    case Background: return {Pal::Neutral, 98, 6, true};
    case OnBackground: return {Pal::Neutral, 10, 90, false, Background, 3};
    case Surface: return {Pal::Neutral, 98, 6, true};
    case SurfaceDim: return {Pal::Neutral, 87, 6, true};
    case SurfaceBright: return {Pal::Neutral, 98, 24, true};
    case SurfaceContainerLowest: return {Pal::Neutral, 100, 4, true};
    case SurfaceContainerLow: return {Pal::Neutral, 96, 10, true};
    case SurfaceContainer: return {Pal::Neutral, 94, 12, true};
    case SurfaceContainerHigh: return {Pal::Neutral, 92, 17, true};
    case SurfaceContainerHighest: return {Pal::Neutral, 90, 22, true};
    case OnSurface: return {Pal::Neutral, 10, 90, false, Highest, 7};
    case SurfaceVariant: return {Pal::NeutralVariant, 90, 30, true};
    case OnSurfaceVariant: return {Pal::NeutralVariant, 30, 80, false, Highest, 4.5};
    case InverseSurface: return {Pal::Neutral, 20, 90, true};
    case InverseOnSurface: return {Pal::Neutral, 95, 20, false, InverseSurface, 7};
    case Outline: return {Pal::NeutralVariant, 50, 60, false, Highest, 3};
    case OutlineVariant: return {Pal::NeutralVariant, 80, 30, false, Highest, 1};
    case Shadow: return {Pal::Neutral, 0, 0, false};
    case Scrim: return {Pal::Neutral, 0, 0, false};
    case SurfaceTint: return {Pal::Primary, 40, 80, true};
    case Primary: return {Pal::Primary, 40, 80, true, Highest, 4.5, Primary, PrimaryContainer};
    case OnPrimary: return {Pal::Primary, 100, 20, false, Primary, 7};
    case PrimaryContainer: return {Pal::Primary, 90, 30, true, Highest, 1, Primary, PrimaryContainer};
    case OnPrimaryContainer: return {Pal::Primary, 30, 90, false, PrimaryContainer, 4.5};
    case InversePrimary: return {Pal::Primary, 80, 40, false, InverseSurface, 4.5};
    case Secondary: return {Pal::Secondary, 40, 80, true, Highest, 4.5, Secondary, SecondaryContainer};
    case OnSecondary: return {Pal::Secondary, 100, 20, false, Secondary, 7};
    case SecondaryContainer: return {Pal::Secondary, 90, 30, true, Highest, 1, Secondary, SecondaryContainer};
    case OnSecondaryContainer: return {Pal::Secondary, 30, 90, false, SecondaryContainer, 4.5};
    case Tertiary: return {Pal::Tertiary, 40, 80, true, Highest, 4.5, Tertiary, TertiaryContainer};
    case OnTertiary: return {Pal::Tertiary, 100, 20, false, Tertiary, 7};
    case TertiaryContainer: return {Pal::Tertiary, 90, 30, true, Highest, 1, Tertiary, TertiaryContainer};
    case OnTertiaryContainer: return {Pal::Tertiary, 30, 90, false, TertiaryContainer, 4.5};
    case Error: return {Pal::Error, 40, 80, true, Highest, 4.5, Error, ErrorContainer};
    case OnError: return {Pal::Error, 100, 20, false, Error, 7};
    case ErrorContainer: return {Pal::Error, 90, 30, true, Highest, 1, Error, ErrorContainer};
    case OnErrorContainer: return {Pal::Error, 30, 90, false, ErrorContainer, 4.5};
    case RoleCount: case None: case Highest: break;
  }
  // The sentinels fall through to a neutral tone 0 rule with no contrast target.
  return {Pal::Neutral, 0, 0, false};
}

class Resolver {
 public:
  // Only the seed's hue is used; every palette gets its own fixed chroma, and error ignores the
  // seed with hue 25.
  Resolver(QRgb seed, bool dark) : dark_(dark) {
    const double hue = hctOf(seed).hue;
    double tertiaryHue = std::fmod(hue + 60.0, 360.0);
    // std::fmod keeps the sign of a negative hue, so this wraps it back into [0, 360).
    if (tertiaryHue < 0) tertiaryHue += 360.0;
    palettes_[int(Pal::Primary)] = {hue, 36.0};
    palettes_[int(Pal::Secondary)] = {hue, 16.0};
    palettes_[int(Pal::Tertiary)] = {tertiaryHue, 24.0};
    palettes_[int(Pal::Neutral)] = {hue, 6.0};
    palettes_[int(Pal::NeutralVariant)] = {hue, 8.0};
    palettes_[int(Pal::Error)] = {25.0, 84.0};
  }

  QColor color(Id id) const {
    // hctToArgb returns an opaque colour, so fromRgba yields full alpha.
    return QColor::fromRgba(palettes_[int(roleOf(id).palette)].tone(tone(id)));
  }

 private:
  // Dark mode stands against SurfaceBright and light mode against SurfaceDim.
  Id resolve(Id id) const { return id == Highest ? (dark_ ? SurfaceBright : SurfaceDim) : id; }
  double asked(Id id) const { return dark_ ? roleOf(id).dark : roleOf(id).light; }

  double tone(Id id) const {
    const Role role = roleOf(id);
    // Both members of a pair carry the same accent and container, so they share pairTone's
    // computation.
    if (role.container != None) return pairTone(id);
    double answer = asked(id);
    if (role.against == None) return answer;
    const double bgTone = tone(resolve(role.against));
    // The asked tone survives whenever it already reaches the ratio; only a shortfall moves it.
    if (ratioOfTones(bgTone, answer) < role.ratio) answer = foregroundTone(bgTone, role.ratio);
    // Tones 50 to 59 suit neither light nor dark text: a background leaves them.
    if (role.isBackground && 50 <= answer && answer < 60) answer = ratioOfTones(49, bgTone) >= role.ratio ? 49 : 60;
    return answer;
  }

  // Computes both tones of the pair every time and returns the one asked for. The accent is the
  // farther from the surface and the container the nearer.
  double pairTone(Id id) const {
    const Role role = roleOf(id);
    const Id nearer = role.container;
    const Id farther = role.accent;
    const double delta = 10;
    double nTone = asked(nearer);
    double fTone = asked(farther);
    // Accent and container both stand against Highest, so either role's target gives the same
    // background.
    const double bgTone = tone(resolve(role.against));
    if (ratioOfTones(bgTone, nTone) < roleOf(nearer).ratio) nTone = foregroundTone(bgTone, roleOf(nearer).ratio);
    if (ratioOfTones(bgTone, fTone) < roleOf(farther).ratio) fTone = foregroundTone(bgTone, roleOf(farther).ratio);
    // The accent sits above its container in dark mode and below it in light mode.
    const double direction = dark_ ? 1 : -1;
    if ((fTone - nTone) * direction < delta) {
      // The accent is pushed a full 10 past the container. If clamping eats part of that gap, the
      // container is moved back. For example, in dark mode a container at 95 puts the accent at
      // 100, and the container then becomes 90.
      fTone = std::clamp(nTone + delta * direction, 0.0, 100.0);
      if ((fTone - nTone) * direction < delta) nTone = std::clamp(fTone - delta * direction, 0.0, 100.0);
    }
    // A container in the 50–59 band moves to the mode's edge, and the accent is pushed again to
    // keep at least 10 beyond it.
    if (50 <= nTone && nTone < 60) {
      nTone = direction > 0 ? 60 : 49;
      fTone = direction > 0 ? std::max(fTone, nTone + delta) : std::min(fTone, nTone - delta);
    } else if (50 <= fTone && fTone < 60) {
      // An accent in the band is moved alone, without rechecking the 10-tone gap.
      fTone = direction > 0 ? 60 : 49;
    }
    return id == nearer ? nTone : fTone;
  }

  bool dark_;
  TonalPalette palettes_[6];
};

}  // namespace

// One Resolver serves every role; each color() call resolves its role and the backgrounds it
// depends on from scratch.
Scheme tonalSpot(QRgb seed, bool dark) {
  Resolver r(seed, dark);
  Scheme s;
  s.primary = r.color(Primary);
  s.onPrimary = r.color(OnPrimary);
  s.primaryContainer = r.color(PrimaryContainer);
  s.onPrimaryContainer = r.color(OnPrimaryContainer);
  s.secondary = r.color(Secondary);
  s.onSecondary = r.color(OnSecondary);
  s.secondaryContainer = r.color(SecondaryContainer);
  s.onSecondaryContainer = r.color(OnSecondaryContainer);
  s.tertiary = r.color(Tertiary);
  s.onTertiary = r.color(OnTertiary);
  s.tertiaryContainer = r.color(TertiaryContainer);
  s.onTertiaryContainer = r.color(OnTertiaryContainer);
  s.error = r.color(Error);
  s.onError = r.color(OnError);
  s.errorContainer = r.color(ErrorContainer);
  s.onErrorContainer = r.color(OnErrorContainer);
  s.background = r.color(Background);
  s.onBackground = r.color(OnBackground);
  s.surface = r.color(Surface);
  s.onSurface = r.color(OnSurface);
  s.surfaceVariant = r.color(SurfaceVariant);
  s.onSurfaceVariant = r.color(OnSurfaceVariant);
  s.outline = r.color(Outline);
  s.outlineVariant = r.color(OutlineVariant);
  s.shadow = r.color(Shadow);
  s.scrim = r.color(Scrim);
  s.inverseSurface = r.color(InverseSurface);
  s.inverseOnSurface = r.color(InverseOnSurface);
  s.inversePrimary = r.color(InversePrimary);
  s.surfaceTint = r.color(SurfaceTint);
  s.surfaceDim = r.color(SurfaceDim);
  s.surfaceBright = r.color(SurfaceBright);
  s.surfaceContainerLowest = r.color(SurfaceContainerLowest);
  s.surfaceContainerLow = r.color(SurfaceContainerLow);
  s.surfaceContainer = r.color(SurfaceContainer);
  s.surfaceContainerHigh = r.color(SurfaceContainerHigh);
  s.surfaceContainerHighest = r.color(SurfaceContainerHighest);
  return s;
}

}  // namespace velun::ui::material
