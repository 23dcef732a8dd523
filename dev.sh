#!/usr/bin/env bash
# One entry point for developers and CI. Every verb installs what is missing first.
#   ./dev.sh test    build everything and run the whole test suite
#   ./dev.sh demo    build and start the program against local stand-ins (tools/demo)
#   ./dev.sh build   configure and build only
#   ./dev.sh setup   install the Debian packages only
#   ./dev.sh screenshots  render every screen state to build/dev/screenshots/*.png
#   ./dev.sh bench [minutes]  Release build, then TORVEX beside a bare window in one table
#                            (memory growth soak: 10 minutes unless given)
set -euo pipefail
cd "$(dirname "$0")"
# Share compiled objects between build folders and clones.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

PACKAGES=(
    cmake ninja-build ccache g++ pkg-config
    qt6-base-dev qt6-httpserver-dev qcoro-qt6-dev nlohmann-json3-dev libqrcodegencpp-dev qtkeychain-qt6-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    fonts-inter fonts-roboto-unhinted fonts-material-design-icons-iconfont
    microsocks v2ray xvfb xauth curl zbar-tools chromium
    libssl-dev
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
    ctest --preset dev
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
demo)
    build
    shift
    exec tools/demo/run_demo.sh build/dev "$@"
    ;;
*)
    sed -n '2,9p' "$0"
    exit 2
    ;;
esac
