#pragma once
// HCT: CAM16 hue and chroma with CIE L* as tone, under the default viewing conditions
// (D65, 200/π · Y(50)/100 cd/m² adapting luminance, L* 50 background, average surround).
#include <QRgb>

namespace velun::ui::material {

struct Hct {
  double hue = 0;     // degrees, [0, 360)
  double chroma = 0;  // CAM16 C
  double tone = 0;    // L*, [0, 100]
};

Hct hctOf(QRgb argb);
// The sRGB colour of that hue and tone whose chroma is nearest the one asked (opaque).
QRgb hctToArgb(double hue, double chroma, double tone);

double yFromLstar(double lstar);
double lstarFromY(double y);
// Math.round of the colour rules: halves go up, also below zero.
double roundHalfUp(double x);

}  // namespace velun::ui::material
