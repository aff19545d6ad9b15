#pragma once
// Every tone of one hue and chroma.
#include <QRgb>

namespace velun::ui::material {

struct TonalPalette {
  double hue = 0;
  double chroma = 0;
  QRgb tone(double t) const;
};

}  // namespace velun::ui::material
