#!/bin/sh
# Makes the side picture of the folders pane (assets/side.jpg, French; assets/side_en.jpg,
# English): an evening sky over hills, an open envelope and a paper plane leaving it, and a
# line of text. A card of its own colours, so it sits as well on the dark panel as on the light
# one. Needs ImageMagick.
set -eu
cd "$(dirname "$0")/.."
OUT=${1:-assets}
BOLD=assets/fonts/Inter-ExtraBold.otf
SEMI=assets/fonts/Inter-SemiBold.otf
W=600
H=400

picture() {  # file line1 line2
  convert -size ${W}x${H} gradient:'#15225E-#0A86BD' \
    \( -size 700x700 radial-gradient:'#8CEBFF-none' -channel A -evaluate multiply 0.5 +channel \) \
    -geometry +10+0 -compose over -composite \
    -fill '#FFFFFF' \
    -draw "circle 470,70 470,73" -draw "circle 540,130 540,132" -draw "circle 410,40 410,42" \
    -draw "circle 570,48 570,50" -draw "circle 350,95 350,96.5" -draw "circle 515,20 515,21.5" \
    -fill '#0E3C86' -draw "path 'M 0,318 C 120,270 230,285 330,318 C 420,346 520,300 600,282 L 600,400 L 0,400 Z'" \
    -fill '#0B2C6A' -draw "path 'M 0,352 C 140,322 260,338 380,366 C 470,386 540,360 600,350 L 600,400 L 0,400 Z'" \
    -fill none -stroke '#FFFFFFAA' -strokewidth 3 -draw "stroke-dasharray 10 12 path 'M 290,300 C 330,240 400,232 430,190 C 452,160 470,150 492,142'" \
    -stroke none \
    -fill '#FFFFFF' -draw "polygon 560,108 470,150 502,160" \
    -fill '#CFEFFF' -draw "polygon 560,108 502,160 510,186" \
    -fill '#9BD8F2' -draw "polygon 502,160 510,186 490,170" \
    -fill '#00000033' -draw "roundrectangle 186,262 326,356 10,10" \
    -fill '#FFFFFF' -draw "roundrectangle 180,254 320,348 10,10" \
    -fill '#E8F4FC' -draw "polygon 180,262 250,310 320,262 320,254 180,254" \
    -fill none -stroke '#B9D6EA' -strokewidth 3 -draw "polyline 184,260 250,306 316,260" \
    -stroke '#B9D6EA' -draw "polyline 184,344 236,300" -draw "polyline 316,344 264,300" \
    -stroke none -fill '#FF2D2D' -draw "circle 250,306 250,316" \
    -fill white -font "$BOLD" -pointsize 40 -gravity northwest -annotate +34+40 "$2" \
    -fill '#BFF4FF' -font "$BOLD" -pointsize 40 -annotate +34+88 "$3" \
    -strip -quality 90 -sampling-factor 4:4:4 "$OUT/$1"
}
picture side.jpg 'Tout votre courrier,' 'au même endroit.'
picture side_en.jpg 'All your mail,' 'in one place.'
