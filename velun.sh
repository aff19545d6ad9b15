#!/bin/sh
# One entry for set-up, build, run and test.
#   ./velun.sh run [ARGS...]   install what building and running needs, build the program, run velun_mail
#   ./velun.sh test            install the test servers and tools too, build and run every test (with
#                              AddressSanitizer and UndefinedBehaviorSanitizer), build the program, then
#                              run the fuzzers and the Windows pieces cross-built and run under wine
#   ./velun.sh setup | setup-test | build | test-plain | test-asan | test-windows | fuzz [SECONDS] |
#              soak [SECONDS] | bench [START BENCHMARK ARGS...]
set -eu
cd "$(dirname "$0")"
TOP=$(pwd)
JOBS=${JOBS:-$(nproc)}

# What building and running the program needs.
RUN_PACKAGES="cmake ninja-build pkg-config g++ \
  qt6-base-dev qt6-webengine-dev qt6-httpserver-dev qt6-webchannel-dev qt6-svg-dev qcoro-qt6-dev \
  libgmime-3.0-dev libqrencode-dev libsecret-1-dev libssl-dev nlohmann-json3-dev qt6-translations-l10n"
# What the tests add: private mail servers and keyring, reference clients, Xvfb for screenshots,
# clang for the fuzzers, node for the colour reference, mingw-w64 and wine for the Windows pieces,
# lld for quicker links of the many test programs.
TEST_PACKAGES="lld xvfb xauth x11-apps imagemagick dbus gnome-keyring libsecret-tools fonts-inter \
  dovecot-imapd dovecot-pop3d python3-aiosmtpd isync msmtp curl openssl \
  clang-14 libclang-rt-14-dev g++-mingw-w64-x86-64-posix wine64"
# npm packages the tests compare against, pinned; installed under build/npm, never committed.
NPM_PACKAGES="@material/material-color-utilities@0.4.0"
NPM_DIR=$TOP/build/npm

install_packages() {  # install_packages PACKAGE...
  missing=""
  for p in "$@"; do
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

setup() { install_packages $RUN_PACKAGES; }

setup_test() {
  node=""
  # Any node and npm will do (a newer one may come from elsewhere than Debian).
  command -v node >/dev/null && command -v npm >/dev/null || node="nodejs npm"
  install_packages $RUN_PACKAGES $TEST_PACKAGES $node
  for spec in $NPM_PACKAGES; do
    name=${spec%@*} version=${spec##*@}
    grep -qs "\"version\": \"$version\"" "$NPM_DIR/node_modules/$name/package.json" && continue
    mkdir -p "$NPM_DIR"
    npm install --prefix "$NPM_DIR" --no-save --no-package-lock --no-audit --no-fund --loglevel=error "$spec"
  done
}

configure() {  # configure DIR [CMAKE ARGS...]
  dir=$1; shift
  cmake -S "$TOP" -B "$dir" -G Ninja "$@" >/dev/null
}

build() {  # build [NICE...]: the program, its module and its assets
  configure_plain
  "$@" cmake --build build -j "$JOBS" --target velun_mail app app_assets
}

run_ctest() {  # run_ctest DIR [CTEST ARGS...]
  dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 600 "$@")
}

configure_plain() { configure build -DCMAKE_BUILD_TYPE=Debug; }
configure_asan() { configure build-asan -DCMAKE_BUILD_TYPE=Debug -DVELUN_SANITIZE=ON; }
configure_fuzz() {
  configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELUN_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14
}

ctest_asan() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  LSAN_OPTIONS=suppressions=$TOP/tests/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest build-asan "$@"
}

build_fuzz() {  # build_fuzz [NICE...]
  configure_fuzz
  list=build-fuzz/fuzz-targets.txt
  [ -s "$list" ] || return 0
  "$@" cmake --build build-fuzz -j "$JOBS" --target $(cut -d' ' -f1 "$list")
}

fuzz_one() {  # fuzz_one TARGET CORPUS FLAGS SECONDS LOG: one target from a copy of its seeds
  work=$(mktemp -d)
  [ -d "$2" ] && cp -r "$2"/. "$work"/
  # The files a target writes go to memory where there is a tmpfs for it.
  scratch=$(mktemp -d /dev/shm/velun-fuzz.XXXXXX 2>/dev/null || mktemp -d)
  mkdir -p "$TOP/build-fuzz/artifacts"
  run=""
  case " $3 " in *" keyring "*) run="$TOP/tests/run-isolated.sh --keyring" ;; esac
  rc=0
  TMPDIR=$scratch $run "$TOP/build-fuzz/bin/$1" -max_total_time="$4" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$TOP/build-fuzz/artifacts/$1-" "$work" </dev/null >"$5" 2>&1 || rc=$?
  rm -rf "$work" "$scratch"
  return $rc
}

fuzz_lane() {  # fuzz_lane SECONDS LIST LOGS: the targets of LIST one after the other
  while read -r t corpus flags; do
    if fuzz_one "$t" "$corpus" "$flags" "$1" "$3/$t.log"; then
      echo "$t: $(grep -E '^Done [0-9]+ runs' "$3/$t.log" | tail -n 1)" >"$3/$t.done"
    else
      { echo "$t FAILED (the input is kept in build-fuzz/artifacts/):"; tail -n 40 "$3/$t.log"; } >"$3/$t.done"
      return 1
    fi
  done < "$2"
}

# Each target for SECONDS, FUZZ_JOBS of them at a time (2 by default: CI has two cores).
run_fuzz() {  # run_fuzz SECONDS
  secs=$1 lanes=${FUZZ_JOBS:-2}
  list=build-fuzz/fuzz-targets.txt
  [ -s "$list" ] || { echo "no fuzz targets"; return 0; }
  # Its own folder: test_all's $logs still holds the other passes' output.
  flogs=$(mktemp -d)
  echo "fuzzing $(wc -l <"$list") targets for ${secs}s each, $lanes at a time"
  pids="" lane=0
  while [ $lane -lt "$lanes" ]; do
    awk -v n="$lanes" -v k=$lane 'NR % n == k' "$list" >"$flogs/lane$lane"
    fuzz_lane "$secs" "$flogs/lane$lane" "$flogs" &
    pids="$pids $!" lane=$((lane + 1))
  done
  rc=0
  for p in $pids; do wait "$p" || rc=1; done
  while read -r t corpus flags; do [ -f "$flogs/$t.done" ] && cat "$flogs/$t.done"; done < "$list"
  rm -rf "$flogs"
  [ $rc -eq 0 ] || exit 1
}

wait_for() {  # wait_for PID LOG: show the log of a background pass, stop on its failure
  rc=0; wait "$1" || rc=$?
  cat "$2"
  [ $rc -eq 0 ] || exit $rc
}

# Every test runs once, built with the sanitizers; the plain build is the program alone, as `run`
# builds it. The tests run while the plain program and the fuzzers build, niced so that the tests
# keep their pace. Each pass writes to a file, shown when it ends, so that the outputs do not mix.
test_all() {
  logs=$(mktemp -d)
  configure_asan
  cmake --build build-asan -j "$JOBS"
  ctest_asan >"$logs/asan" 2>&1 &
  tests=$!
  build nice -n 10
  build_fuzz nice -n 10
  wait_for $tests "$logs/asan"
  # The Windows pieces build and run under wine beside the fuzzers, which take one core each.
  tests/windows/run.sh >"$logs/windows" 2>&1 &
  tests=$!
  run_fuzz 30
  wait_for $tests "$logs/windows"
  # The closing line counts the tests of every pass.
  passed=0; failed=0
  for f in "$logs/asan" "$logs/windows"; do
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+$' "$f" | tail -n 1)
    [ -n "$line" ] || continue
    total=${line##* }
    bad=$(echo "$line" | sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/')
    passed=$((passed + total - bad)); failed=$((failed + bad))
  done
  rm -rf "$logs"
  echo "ctest: $passed passed, $failed failed"
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
  setup) setup ;;
  setup-test) setup_test ;;
  build) setup; build ;;
  run) setup; build; exec build/bin/velun_mail "$@" ;;
  test) setup_test; test_all ;;
  test-plain) setup_test; configure_plain; cmake --build build -j "$JOBS"; run_ctest build ;;
  test-asan) setup_test; configure_asan; cmake --build build-asan -j "$JOBS"; ctest_asan ;;
  test-windows) setup_test; tests/windows/run.sh ;;
  fuzz) setup_test; build_fuzz; run_fuzz "${1:-30}" ;;
  soak)
    # The soak test alone, SECONDS long (half an hour by default), in the plain build where RSS
    # means what it says; the test suite runs its short form under the sanitizers.
    secs=${1:-1800}
    setup_test; configure_plain; cmake --build build -j "$JOBS" --target tst_soak
    (cd build && ctest -R '^test_ca$' >/dev/null)
    VELUN_SOAK_SECONDS=$secs QTEST_FUNCTION_TIMEOUT=$(( (secs + 900) * 1000 )) \
      tests/run-isolated.sh build/bin/tst_soak -maxwarnings 0 ;;
  bench)
    # The start benchmark runs here, beside the peers alpine and aerc; the others are in
    # build-bench/bin (see bench/README.md).
    setup_test; install_packages alpine aerc
    configure build-bench -DCMAKE_BUILD_TYPE=Release -DVELUN_BENCH=ON
    cmake --build build-bench -j "$JOBS"; echo "benchmarks are in build-bench/bin (see bench/README.md)"
    bench/start/bench_start.py build-bench/bin/velun_mail "$@" ;;
  *) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
