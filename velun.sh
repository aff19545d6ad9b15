#!/bin/sh
# One entry for set-up, build, run and test.
#   ./velun.sh run [ARGS...]   install what is missing, build, run velun_mail
#   ./velun.sh test            install what is missing, build, run every test (plain, then with
#                              AddressSanitizer and UndefinedBehaviorSanitizer), then the fuzzers briefly
#   ./velun.sh setup | build | test-plain | test-asan | fuzz [SECONDS] | bench
set -eu
cd "$(dirname "$0")"
TOP=$(pwd)
JOBS=${JOBS:-$(nproc)}

PACKAGES="cmake ninja-build pkg-config g++ \
  qt6-base-dev qt6-webengine-dev qt6-httpserver-dev qt6-webchannel-dev qt6-svg-dev qcoro-qt6-dev \
  libgmime-3.0-dev libqrencode-dev libsecret-1-dev libssl-dev nlohmann-json3-dev \
  xvfb xauth x11-apps imagemagick dbus gnome-keyring libsecret-tools \
  dovecot-imapd dovecot-pop3d python3-aiosmtpd isync msmtp curl openssl \
  clang-14 libclang-rt-14-dev"

setup() {
  missing=""
  for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  line="apt-get install -y --no-install-recommends$missing"
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Run as root:" >&2
    echo "  apt-get update && DEBIAN_FRONTEND=noninteractive $line" >&2
    exit 1
  fi
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=600 --no-install-recommends $missing
}

configure() {  # configure DIR [CMAKE ARGS...]
  dir=$1; shift
  cmake -S "$TOP" -B "$dir" -G Ninja "$@" >/dev/null
}

build() {
  configure build -DCMAKE_BUILD_TYPE=Debug
  cmake --build build -j "$JOBS"
}

run_ctest() {  # run_ctest DIR
  (cd "$1" && ctest --output-on-failure -j "$JOBS" --timeout 600)
}

test_plain() {
  build
  run_ctest build
}

test_asan() {
  configure build-asan -DCMAKE_BUILD_TYPE=Debug -DVELUN_SANITIZE=ON
  cmake --build build-asan -j "$JOBS"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  LSAN_OPTIONS=suppressions=$TOP/tests/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest build-asan
}

fuzz() {  # fuzz [SECONDS]
  secs=${1:-30}
  configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELUN_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14
  list=build-fuzz/fuzz-targets.txt
  [ -s "$list" ] || { echo "no fuzz targets"; return 0; }
  cmake --build build-fuzz -j "$JOBS" --target $(cut -d' ' -f1 "$list")
  while read -r t corpus; do
    work=$(mktemp -d)
    [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
    echo "fuzzing $t for ${secs}s"
    "build-fuzz/bin/$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 "$work" </dev/null >"$work.log" 2>&1 \
      || { tail -n 40 "$work.log"; rm -rf "$work" "$work.log"; exit 1; }
    tail -n 1 "$work.log"
    rm -rf "$work" "$work.log"
  done < "$list"
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
  setup) setup ;;
  build) setup; build ;;
  run) setup; build; exec build/bin/velun_mail "$@" ;;
  test) setup; test_plain; test_asan; fuzz 30 ;;
  test-plain) setup; test_plain ;;
  test-asan) setup; test_asan ;;
  fuzz) setup; fuzz "${1:-30}" ;;
  bench)
    setup; configure build-bench -DCMAKE_BUILD_TYPE=Release -DVELUN_BENCH=ON
    cmake --build build-bench -j "$JOBS"; echo "benchmarks are in build-bench/bin (see bench/README.md)" ;;
  *) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
