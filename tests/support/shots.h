#pragma once
// Checks on screenshots that the look tests share.
#include <QImage>
#include <QRect>

namespace testsupport {

// Whether some dark text is drawn inside `rect` of the shot.
inline bool hasDarkInk(const QImage &shot, const QRect &rect) {
  for (int y = rect.top(); y <= rect.bottom(); y += 2)
    for (int x = rect.left(); x <= rect.right(); x += 2)
      if (shot.pixelColor(x, y).lightness() < 100) return true;
  return false;
}

}  // namespace testsupport
