#!/usr/bin/env bash
# Builds Qt 6.4.2 for Windows x64 from Debian's source package with the MinGW-w64 cross compiler,
# once, into a cache outside the checkout keyed by the Qt version and the compiler.
#   build_qt.sh PREFIX   installs qtbase (Core, Gui, Widgets, Network, the windows platform plugin)
set -euo pipefail
prefix="$1"
here="$(cd "$(dirname "$0")" && pwd)"
cache="$(dirname "$prefix")"
src="$cache/src"
mkdir -p "$src"
stage() { echo "== windows-build: $1 ($(date +%H:%M:%S))"; }

if [ ! -d "$src/qtbase-everywhere-src-6.4.2" ]; then
    stage "qtbase source (apt-get source qt6-base)"
    (cd "$src" && apt-get source --download-only qt6-base >/dev/null && tar xf qt6-base_6.4.2+dfsg.orig.tar.xz)
fi

start=$SECONDS
stage "qtbase configure"
cmake -G Ninja -S "$src/qtbase-everywhere-src-6.4.2" -B "$cache/build-qtbase" \
    -DCMAKE_TOOLCHAIN_FILE="$here/mingw.cmake" \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_QMAKE_TARGET_MKSPEC=win32-g++ \
    -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_sql=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_printsupport=OFF \
    -DFEATURE_opengl=OFF -DFEATURE_vulkan=OFF -DFEATURE_dbus=OFF -DFEATURE_openssl=OFF \
    -DFEATURE_schannel=ON -DFEATURE_icu=OFF -DFEATURE_testlib=ON \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_freetype=OFF \
    -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF \
    -DFEATURE_system_doubleconversion=OFF \
    -DQT_FEATURE_sql=OFF
stage "qtbase build"
cmake --build "$cache/build-qtbase"
stage "qtbase install"
cmake --install "$cache/build-qtbase" >/dev/null
echo "== windows-build: qtbase took $(( (SECONDS - start) / 60 )) min"
