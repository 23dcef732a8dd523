#!/usr/bin/env bash
# The Windows x64 build, made on this Linux machine: Qt and the libraries TORVEX links, cross-built
# from Debian's source packages with Debian's MinGW-w64 compiler once into a cache outside the
# checkout, then TORVEX, devcore and the Windows test executables into build/windows, and a folder
# that runs as it is (build/windows/deploy: the program, its DLLs and Qt's plugins).
#   tools/windows-build/windows_build.sh [--libraries-only | --ready]
# --ready: exits 0 when the libraries are built in the cache (nothing is built then).
# Prints the time each stage took. The cache is ~/.cache/torvex-windows (TORVEX_WINDOWS_CACHE names
# another folder): the libraries are installed into qt-6.4.2-mingw-gcc<version>, and each library's
# version is in the name of the mark that says it is built.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"

compiler=x86_64-w64-mingw32-g++-posix
gcc_version="$($compiler -dumpversion)"
cache="${TORVEX_WINDOWS_CACHE:-$HOME/.cache/torvex-windows}"
prefix="$cache/qt-6.4.2-mingw-gcc${gcc_version%-posix}"
src="$cache/src"
jobs="$(nproc)"
mkdir -p "$src"

stage_start=$SECONDS
stage() {
    echo "== windows-build: $1"
    stage_start=$SECONDS
}
stage_done() { echo "== windows-build: $1 took $(( (SECONDS - stage_start) / 60 )) min $(( (SECONDS - stage_start) % 60 )) s"; }

# Debian 12's source entries serve qt6-base and qr-code-generator here; qcoro's and qtkeychain's
# Debian 12 tarballs are not served, so theirs come from Debian 13 (a private apt list, so the
# machine's own package sources stay as they are).
fetch_sources() {
    local apt="$cache/apt"
    mkdir -p "$apt/lists/partial"
    cat >"$apt/debian.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    local options=(-o "Dir::Etc::sourceparts=$apt" -o Dir::Etc::sourcelist=/dev/null -o "Dir::State::Lists=$apt/lists")
    [ -n "$(ls "$apt/lists" 2>/dev/null | grep -v partial)" ] || apt-get "${options[@]}" update -qq
    local wanted=("qt6-base=6.4.2+dfsg-10:qt6-base_6.4.2+dfsg.orig.tar.xz"
        "qr-code-generator=1.8.0-1.1:qr-code-generator_1.8.0.orig.tar.gz"
        "qcoro=0.12.0-1+deb13u1:qcoro_0.12.0.orig.tar.gz"
        "qtkeychain=0.15.0-1:qtkeychain_0.15.0.orig.tar.gz"
        "zlib=1:1.2.13.dfsg-1:zlib_1.2.13.dfsg.orig.tar.bz2")
    local entry
    for entry in "${wanted[@]}"; do
        local tarball="${entry##*:}"
        if [ ! -f "$src/$tarball" ]; then
            # The package's other files (dsc, debian patches) are not always served; the tarball is.
            (cd "$src" && apt-get "${options[@]}" source --download-only "${entry%:*}" >/dev/null 2>&1 || true)
            [ -f "$src/$tarball" ] || { echo "windows-build: $tarball could not be fetched" >&2; exit 1; }
        fi
    done
    [ -d "$src/qtbase-everywhere-src-6.4.2" ] || tar -C "$src" -xf "$src/qt6-base_6.4.2+dfsg.orig.tar.xz"
    [ -d "$src/qcoro-0.12.0" ] || tar -C "$src" -xzf "$src/qcoro_0.12.0.orig.tar.gz"
    [ -d "$src/qtkeychain-0.15.0" ] || tar -C "$src" -xzf "$src/qtkeychain_0.15.0.orig.tar.gz"
    [ -d "$src/zlib-1.2.13.dfsg" ] || tar -C "$src" -xjf "$src/zlib_1.2.13.dfsg.orig.tar.bz2"
    [ -d "$src/QR-Code-generator-1.8.0" ] || tar -C "$src" -xzf "$src/qr-code-generator_1.8.0.orig.tar.gz"
    # Two changes to the windows platform plugin's own files, so that it builds here:
    # - Debian's qtbase source leaves out the Wintab headers (src/3rdparty/wintab) its tablet support
    #   includes: it is built without tablet input (pens still act as the mouse);
    # - Qt 6.4 turns "dynamic OpenGL" on for Windows even without OpenGL, and the plugin then names
    #   OpenGL classes that do not exist: without OpenGL there is nothing dynamic to check.
    local plugin="$src/qtbase-everywhere-src-6.4.2/src/plugins/platforms/windows"
    if grep -q 'QT_CONFIG(tabletevent)' "$plugin/qwindowscontext.cpp"; then
        sed -i 's/QT_CONFIG(tabletevent)/0 \/\* no Wintab headers \*\//' "$plugin"/*.cpp "$plugin"/*.h
        sed -i 's/CONDITION QT_FEATURE_tabletevent/CONDITION FALSE/' "$plugin/CMakeLists.txt"
    fi
    if grep -q 'QT_CONFIG(dynamicgl)' "$plugin/qwindowswindow.cpp"; then
        sed -i 's/QT_CONFIG(dynamicgl)/0 \/\* no OpenGL \*\//' "$plugin/qwindowswindow.cpp"
    fi
    # The Direct2D platform plugin (another build of the same files) is not deployed: not built.
    sed -i 's/^if(QT_FEATURE_direct2d1_1 AND QT_FEATURE_directwrite)$/if(FALSE)/' "$plugin/../CMakeLists.txt"
    # QtKeychain 0.15 gives every Windows compiler MSVC's "/utf-8"; GCC reads UTF-8 by default.
    sed -i 's|add_definitions( /utf-8 -DUNICODE )|add_definitions( -DUNICODE )|' "$src/qtkeychain-0.15.0/qtkeychain/CMakeLists.txt"
}

cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/mingw.cmake" -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX="$prefix" -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake)

build_qtbase() {
    [ -f "$prefix/.qtbase-6.4.2-done" ] && return
    stage "qtbase 6.4.2 (Core, Gui, Widgets, Network, Test, the windows platform plugin)"
    mkdir -p "$cache/build"
    cmake "${cross[@]}" -S "$src/qtbase-everywhere-src-6.4.2" -B "$cache/build-qtbase" \
        -DQT_QMAKE_TARGET_MKSPEC=win32-g++ \
        -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
        -DFEATURE_sql=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_printsupport=OFF \
        -DFEATURE_opengl=OFF -DFEATURE_vulkan=OFF -DFEATURE_dbus=OFF -DFEATURE_openssl=OFF \
        -DFEATURE_schannel=ON -DFEATURE_icu=OFF -DFEATURE_testlib=ON \
        -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_freetype=OFF \
        -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF \
        -DFEATURE_system_doubleconversion=OFF -DQT_FEATURE_sql=OFF >"$cache/build/qtbase.configure.log"
    cmake --build "$cache/build-qtbase" -j "$jobs"
    cmake --install "$cache/build-qtbase" >/dev/null
    touch "$prefix/.qtbase-6.4.2-done"
    stage_done "qtbase"
}

build_libraries() {
    [ -f "$libraries_mark" ] && return
    stage "QCoro, QtKeychain, qrcodegen, zlib"
    # Qt's own toolchain file puts the Qt just built on the search paths of a cross build.
    local with_qt=("${cross[@]}" -DCMAKE_TOOLCHAIN_FILE="$prefix/lib/cmake/Qt6/qt.toolchain.cmake"
        -DQT_CHAINLOAD_TOOLCHAIN_FILE="$here/mingw.cmake")
    # Static: QCoro 0.12 marks its classes for export but not the awaiters nested in them, so a
    # DLL of it lacks what the program's co_awaits call.
    cmake "${with_qt[@]}" -S "$src/qcoro-0.12.0" -B "$cache/build/qcoro" -DUSE_QT_VERSION=6 \
        -DBUILD_SHARED_LIBS=OFF -DQCORO_BUILD_EXAMPLES=OFF -DQCORO_BUILD_TESTING=OFF \
        -DQCORO_WITH_QTDBUS=OFF -DQCORO_WITH_QTWEBSOCKETS=OFF -DQCORO_WITH_QTQUICK=OFF \
        -DQCORO_WITH_QML=OFF -DQCORO_WITH_QTTEST=OFF >/dev/null
    cmake --build "$cache/build/qcoro" -j "$jobs"
    cmake --install "$cache/build/qcoro" >/dev/null
    cmake "${with_qt[@]}" -S "$src/qtkeychain-0.15.0" -B "$cache/build/qtkeychain" -DBUILD_WITH_QT6=ON \
        -DBUILD_TRANSLATIONS=OFF -DBUILD_TEST_APPLICATION=OFF >/dev/null
    cmake --build "$cache/build/qtkeychain" -j "$jobs"
    cmake --install "$cache/build/qtkeychain" >/dev/null
    # qrcodegen's C++ half is one source file: a static library of it.
    local qr="$src/QR-Code-generator-1.8.0/cpp"
    mkdir -p "$prefix/include/qrcodegen" "$cache/build/qrcodegen"
    x86_64-w64-mingw32-g++-posix -std=c++17 -O2 -c "$qr/qrcodegen.cpp" -o "$cache/build/qrcodegen/qrcodegen.o"
    x86_64-w64-mingw32-ar rcs "$prefix/lib/libqrcodegencpp.a" "$cache/build/qrcodegen/qrcodegen.o"
    cp "$qr/qrcodegen.hpp" "$prefix/include/qrcodegen/"
    # zlib (devcore reads the compressed rule sets with it): a static library of its C files, since
    # Debian's source leaves out the win32 folder its CMake build wants; zconf.h comes from
    # zconf.h.in, as zlib's own configure makes it without options.
    local z="$src/zlib-1.2.13.dfsg" out="$cache/build/zlib" name
    mkdir -p "$out"
    rm -f "$prefix/lib/libz.a" "$out"/*.o
    cp "$z/zconf.h.in" "$out/zconf.h"
    for name in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite inflate infback inftrees \
        inffast trees uncompr zutil; do
        x86_64-w64-mingw32-gcc-posix -O2 -I"$out" -c "$z/$name.c" -o "$out/$name.o"
    done
    x86_64-w64-mingw32-ar rcs "$prefix/lib/libz.a" "$out"/*.o
    cp "$z/zlib.h" "$out/zconf.h" "$prefix/include/"
    # nlohmann's JSON is headers only: the Windows build gets its own copy, so that it never sees
    # this machine's /usr/include.
    mkdir -p "$prefix/share/cmake"
    cp -r /usr/include/nlohmann "$prefix/include/"
    cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
    touch "$libraries_mark"
    stage_done "libraries"
}

build_torvex() {
    stage "TORVEX, devcore and the Windows tests (build/windows)"
    # The tools that run during the build come from the build for this machine.
    (cd "$root" && cmake --preset dev >/dev/null &&
        cmake --build --preset dev --target icon_outlines_tool tray_icon_tool srs-compile >/dev/null)
    cmake -S "$root" -B "$root/build/windows" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$prefix/lib/cmake/Qt6/qt.toolchain.cmake" \
        -DQT_CHAINLOAD_TOOLCHAIN_FILE="$here/mingw.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
        -DTORVEX_HOST_BUILD="$root/build/dev" -DTORVEX_ENDPOINTS_OVERRIDE=ON \
        -DTORVEX_BUILD_TESTS=ON -DTORVEX_BUILD_BENCH=OFF >/dev/null
    cmake --build "$root/build/windows" --target torvex devcore platform_tests
    stage_done "TORVEX"
}

# The folder as windeployqt lays it out: the program and its DLLs side by side, Qt's plugins in
# folders by kind, the cores in core/.
deploy() {
    stage "deploy folder (build/windows/deploy)"
    local out="$root/build/windows/deploy"
    rm -rf "$out"
    mkdir -p "$out/core" "$out/platforms" "$out/styles" "$out/tls" "$out/networkinformation" "$out/imageformats"
    cp "$root/build/windows/src/torvex.exe" "$out/"
    local dll
    for dll in Qt6Core Qt6Gui Qt6Widgets Qt6Network libqt6keychain; do
        cp "$prefix/bin/$dll.dll" "$out/"
    done
    cp "$prefix/plugins/platforms/qwindows.dll" "$out/platforms/"
    cp "$prefix/plugins/tls/qschannelbackend.dll" "$out/tls/"
    cp "$prefix"/plugins/styles/*.dll "$out/styles/" 2>/dev/null || true
    cp "$prefix"/plugins/networkinformation/*.dll "$out/networkinformation/" 2>/dev/null || true
    cp "$prefix"/plugins/imageformats/q{ico,jpeg}.dll "$out/imageformats/" 2>/dev/null || true
    local runtime=/usr/lib/gcc/x86_64-w64-mingw32/"$gcc_version"
    cp "$runtime/libstdc++-6.dll" "$runtime/libgcc_s_seh-1.dll" /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll "$out/"
    # devcore stands in for the main core here, as in the Linux development builds; unlike the
    # real core (one static file) it needs Qt's DLLs beside it.
    cp "$root/build/windows/src/core/torvex-core.exe" "$out/core/"
    mkdir -p "$out/core/tls"
    cp "$out"/Qt6Core.dll "$out"/Qt6Network.dll "$out"/lib{stdc++-6,gcc_s_seh-1,winpthread-1}.dll "$out/core/"
    cp "$out"/tls/*.dll "$out/core/tls/"
    # The test executables run from their own folder, with the same DLLs, Qt's test library and
    # the offscreen platform their main() asks for.
    local tests="$root/build/windows/tests"
    mkdir -p "$tests/platforms"
    cp "$out"/*.dll "$prefix/bin/Qt6Test.dll" "$tests/"
    cp "$prefix/plugins/platforms/qoffscreen.dll" "$tests/platforms/"
    stage_done "deploy"
}

libraries_mark="$prefix/.qcoro-0.12.0-static-qtkeychain-0.15.0-qrcodegen-1.8.0-zlib-1.2.13-done"
if [ "${1:-}" = --ready ]; then
    [ -f "$prefix/.qtbase-6.4.2-done" ] && [ -f "$libraries_mark" ]
    exit
fi

fetch_sources
build_qtbase
build_libraries
[ "${1:-}" = --libraries-only ] && exit 0
build_torvex
deploy
echo "windows-build: build/windows/deploy/torvex.exe"
