#!/bin/sh
# Makes the plain placeholder pictures of the apps page (assets/apps): a coloured rounded square
# with the app's initial for each app, and the two banners of the apps button. Needs ImageMagick.
set -eu
cd "$(dirname "$0")/.."
OUT=assets/apps
FONT=assets/fonts/Inter-ExtraBold.otf
mkdir -p "$OUT"

tile() {  # id colour initial
  convert -size 108x108 xc:none -fill "$2" -draw "roundrectangle 0,0 107,107 20,20" \
    -font "$FONT" -pointsize 56 -fill white -gravity center -annotate +0+2 "$3" \
    -strip -define png:compression-level=9 PNG8:"$OUT/$1.png"
}
tile pdf '#D84315' P
tile notes '#F9A825' N
tile photos '#00897B' P
tile agenda '#3949AB' A
tile scan '#6D4C41' S
tile pass '#546E7A' P
tile music '#8E24AA' M
tile mail '#E10600' M

banner() {  # file line
  convert -size 480x120 gradient:'#E10600-#7A0A12' -rotate -90 -resize 480x120! \
    \( -size 480x120 xc:none -fill white -draw "roundrectangle 0,0 479,119 16,16" \) \
    -compose DstIn -composite \
    -font "$FONT" -fill white -gravity west -pointsize 40 -annotate +28-16 VELUN \
    -font assets/fonts/Inter-SemiBold.otf -pointsize 22 -fill '#FFFFFFCC' -annotate +30+26 "$2" \
    -strip -define png:compression-level=9 PNG8:"$OUT/$1.png"
}
banner button 'Tous les logiciels VELUN'
banner button_en 'All VELUN apps'
