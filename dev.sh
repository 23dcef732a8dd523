#!/usr/bin/env bash
# One entry point for developers and CI. Every verb installs what is missing first.
#   ./dev.sh test    build everything and run the whole test suite
#   ./dev.sh demo    build and start the program against local stand-ins (tools/demo)
#   ./dev.sh build   configure and build only
#   ./dev.sh setup   install the Debian packages only
#   ./dev.sh screenshots  render every screen state to build/dev/screenshots/*.png
#   ./dev.sh bench [minutes]  Release build, then TORVEX beside a bare window in one table
#                            (memory growth soak: 10 minutes unless given)
#   ./dev.sh asan    build with AddressSanitizer + UBSan (build/asan) and run the whole suite
#   ./dev.sh fuzz [seconds]  build the libFuzzer targets (build/fuzz) and run each (default 120 s)
#   ./dev.sh stress  the whole-program fault tests at full count
#   ./dev.sh windows-check  compile every source of the Windows build for Windows x64 (MinGW-w64, syntax only)
#   ./dev.sh windows-build  Qt and the libraries cross-built for Windows x64 once (~/.cache/torvex-windows),
#                           then torvex.exe, devcore and the Windows tests (build/windows/deploy)
#   ./dev.sh windows-test   the Windows build under Wine with Xvfb: its tests, then the program on the stand-ins
#   ./dev.sh package [--check]  Release build, then the Debian package build/release/torvex_<version>_amd64.deb
#                               (--check: lintian, then the package unpacked and tried under Xvfb)
set -euo pipefail
cd "$(dirname "$0")"
# Share compiled objects between build folders and clones.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

PACKAGES=(
    cmake ninja-build ccache g++ pkg-config
    qt6-base-dev qt6-httpserver-dev qcoro-qt6-dev nlohmann-json3-dev libqrcodegencpp-dev qtkeychain-qt6-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    fonts-inter fonts-roboto-unhinted fonts-material-design-icons-iconfont
    microsocks v2ray xvfb xauth curl zbar-tools chromium iproute2
    at-spi2-core python3-pyatspi dbus-x11 xdotool
    libssl3 libfontconfig-dev python3-fonttools
    clang-15 libfuzzer-15-dev lld
    g++-mingw-w64-x86-64-posix
)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

setup() {
    local missing=()
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        as_root apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}

# The program's fixed local ports (proxy, control API, auxiliary core, bootstrap, phone) lie in
# the kernel's ephemeral range, so a concurrent test's client socket or port-0 listener can draw
# one of them and make a fixed-port test fail to bind. Where the machine allows it (root), the
# suite runs in a private network namespace with those ports kept out of automatic allocation;
# it also keeps the suite apart from anything else listening on this machine.
FIXED_PORTS="2080,19190,46807,46809-46813,46880-46881"

isolated() {
    if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null && unshare -n -- ip link set lo up 2>/dev/null; then
        unshare -n -- bash -c '
            ip link set lo up || exit 1
            echo "$1" >/proc/sys/net/ipv4/ip_local_reserved_ports ||
                echo "dev.sh: could not reserve the fixed ports; running without" >&2
            shift
            exec "$@"' isolated "$FIXED_PORTS" "$@"
    else
        echo "dev.sh: no private network namespace here (needs root and unshare); the fixed-port tests may meet busy ports" >&2
        "$@"
    fi
}

build() {
    setup
    cmake --preset dev >/dev/null
    cmake --build --preset dev
}

case "${1:-}" in
setup) setup ;;
build) build ;;
test)
    build
    isolated ctest --preset dev
    ;;
screenshots)
    setup
    cmake --preset dev >/dev/null
    cmake --build --preset dev --target screenshots
    ;;
bench)
    setup
    cmake --preset bench >/dev/null
    cmake --build --preset bench
    shift
    exec python3 bench/desktop_bench.py build/bench "$@"
    ;;
asan)
    setup
    cmake --preset asan >/dev/null
    nice cmake --build --preset asan
    # One test at a time: sanitized programs are slow, and their waits have ceilings.
    isolated ctest --preset asan -j1
    ;;
fuzz)
    seconds="${2:-120}"
    setup
    cmake --preset fuzz >/dev/null
    nice cmake --build --preset fuzz
    failed=()
    for target in build/fuzz/fuzz/fuzz_*; do
        name="${target##*/fuzz_}"
        # New inputs go to a working corpus in the build folder; the seeds in git stay small.
        work="build/fuzz/corpus/$name"
        mkdir -p "$work" build/fuzz/artifacts
        echo "== fuzz_$name: $seconds s"
        if ! nice "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="build/fuzz/artifacts/$name-" "$work" "tests/fuzz/corpus/$name" \
            >"build/fuzz/$name.log" 2>&1; then
            failed+=("$name")
            tail -n 40 "build/fuzz/$name.log"
        else
            grep -E '^(stat::number_of_executed_units|#[0-9]+.*DONE)' "build/fuzz/$name.log" | tail -n 2 || true
        fi
    done
    if [ ${#failed[@]} -gt 0 ]; then
        echo "fuzz targets with findings: ${failed[*]} (inputs in build/fuzz/artifacts)"
        exit 1
    fi
    ;;
stress)
    build
    # The counts the suite runs small, here in full: the core killed 50 times while connected,
    # the settings writer killed 100 times mid-write; and the unwritable data folders.
    status=0
    TORVEX_STRESS_CORE_KILLS=50 QT_QPA_PLATFORM=offscreen \
        isolated build/dev/tests/shell_tests --gtest_filter='ConnectedProgram*:DataFolder*' || status=1
    TORVEX_STRESS_SETTINGS_KILLS=100 QT_QPA_PLATFORM=offscreen \
        isolated build/dev/tests/settings_tests --gtest_filter='*KilledWriter*' || status=1
    exit $status
    ;;
windows-check)
    setup
    # The dev build writes the sources that only tools built for this machine can make (icon
    # outlines, resources); the check configures a Windows build of its own beside it.
    cmake --preset dev >/dev/null
    nice python3 tools/windows-check/windows_check.py
    ;;
windows-build)
    PACKAGES+=(qt6-base-dev-tools dpkg-dev wine64)
    setup
    exec tools/windows-build/windows_build.sh "${@:2}"
    ;;
windows-test)
    PACKAGES+=(wine64 x11-apps x11-utils xdotool procps curl)
    build
    exec tools/windows-build/windows_test.sh
    ;;
package)
    # Linux package: dpkg-shlibdeps and file for its dependencies (CPack), and the tools that check it.
    PACKAGES+=(dpkg-dev file lintian desktop-file-utils appstream xdg-utils x11-utils libcap2-bin)
    setup
    cmake --preset release >/dev/null
    # Only the program: the package holds nothing else.
    nice cmake --build --preset release --target torvex
    rm -f build/release/torvex_*.deb
    (cd build/release && cpack -G DEB)
    deb=$(ls build/release/torvex_*_amd64.deb)
    echo "package: $deb"
    if [ "${2:-}" = --check ]; then
        # With a development build at hand (CI has one from ./dev.sh test), the demo's link is tried too.
        dev=()
        if [ -x build/dev/src/torvex ] && [ -x build/dev/tools/devbackend/devbackend ]; then dev=(build/dev); fi
        packaging/linux/check_package.sh "$deb" "${dev[@]}"
    fi
    ;;
demo)
    build
    shift
    exec tools/demo/run_demo.sh build/dev "$@"
    ;;
*)
    sed -n '2,18p' "$0"
    exit 2
    ;;
esac
