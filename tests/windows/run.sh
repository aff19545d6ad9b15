#!/bin/sh
# Cross-builds the Windows pieces with mingw-w64 and runs their tests under wine64, in a private
# prefix and home, with a private X display for the windows. Skipped, saying so, only when wine
# cannot start here.
set -eu
TOP=$(cd "$(dirname "$0")/../.." && pwd)
cd "$TOP"
JOBS=${JOBS:-$(nproc)}
WINE=/usr/lib/wine/wine64
cmake -S windows -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOP/cmake/mingw-w64.cmake" >/dev/null
cmake --build build-win -j "$JOBS"

W=$(mktemp -d "${TMPDIR:-/tmp}/velun-wine.XXXXXX")
trap 'WINEPREFIX="$W/prefix" /usr/lib/wine/wineserver64 -k 2>/dev/null || true; rm -rf "$W"' EXIT
mkdir -p "$W/home"
export WINEPREFIX="$W/prefix" HOME="$W/home" WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d"
# One X display for the whole run: the prefix's desktop is made on the first start and keeps
# the display it saw then.
xvfb-run -a -s "-screen 0 1920x1080x24" sh -c '
  if ! timeout 120 "$0" cmd /c exit >/dev/null 2>&1; then
    echo "wine64 cannot start on this machine: the Windows tests were skipped"
    exit 0
  fi
  cd build-win && ctest --output-on-failure -j 1 --timeout 300' "$WINE"
