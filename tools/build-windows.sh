#!/usr/bin/env bash
# Cross-builds KELO for Windows x86-64 on Debian 12: installs MinGW-w64 and Wine from Debian's
# packages, builds SDL 2 (static) from Debian's SDL source package and GoogleTest from
# /usr/src/googletest, then kelo.exe and the Windows tests, and packs kelo.exe with its fonts
# and a read-me into build-windows/kelo-windows.zip. Idempotent: finished steps are skipped.
#
#   tools/build-windows.sh [extra cmake arguments for KELO]
#
# KELO_WINDOWS_BUILD_DIR overrides build-windows/. The Wine prefix of the build (the tests
# are registered to run under Wine) is build-windows/wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${KELO_WINDOWS_BUILD_DIR:-$root/build-windows}
deps=$out/deps
sysroot=$deps/sysroot
toolchain=$root/cmake/windows-toolchain.cmake
jobs=$(nproc)
mkdir -p "$deps"

note() { echo "build-windows: $*" >&2; }

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

# apt-get with a few retries while another installer holds the lock.
apt_run() {
    local i
    for i in 1 2 3 4 5 6 7 8 9 10; do
        if $sudo apt-get "$@"; then return 0; fi
        note "apt-get $1 failed (lock held?), retrying in 15 s"
        sleep 15
    done
    return 1
}

# The cross compiler, Wine to run the tests, the source-package tools for SDL, zip for the
# package, GoogleTest's sources, woff2 for the optional fonts (fetched with npm when present)
# and ImageMagick for the snapshot comparison.
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
          mingw-w64-x86-64-dev wine wine64 dpkg-dev cmake googletest zip woff2 imagemagick)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    note "installing ${missing[*]}"
    apt_run update -qq
    apt_run install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- SDL 2 from Debian's source package -------------------------------------------------
sdl_stamp=$sysroot/.sdl-built
if [ ! -f "$sdl_stamp" ]; then
    if ! apt-cache showsrc libsdl2 >/dev/null 2>&1 || [ -z "$(apt-cache showsrc libsdl2 2>/dev/null)" ]; then
        # Source entries of our own, beside the system's binary entries and with the same
        # mirrors, suites and keys; the system's own files are left as they are.
        list=/etc/apt/sources.list.d/kelo-deb-src.sources
        if [ -f /etc/apt/sources.list.d/debian.sources ]; then
            sed -e 's/^Types:.*$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $sudo tee "$list" >/dev/null
        else
            list=/etc/apt/sources.list.d/kelo-deb-src.list
            grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | sed 's/^deb /deb-src /' | $sudo tee "$list" >/dev/null
        fi
        note "enabled Debian source packages in $list"
        apt_run update -qq
    fi
    rm -rf "$deps/sdl-src"
    mkdir -p "$deps/sdl-src"
    (cd "$deps/sdl-src" && apt-get source -qq libsdl2 >/dev/null 2>&1) || { note "apt-get source libsdl2 failed"; exit 1; }
    src=$(find "$deps/sdl-src" -mindepth 1 -maxdepth 1 -type d -name 'libsdl2-*' | head -n1)
    [ -n "$src" ] || { note "no SDL source folder"; exit 1; }
    note "building SDL from $(basename "$src") (static)"
    cmake -S "$src" -B "$deps/sdl-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$sysroot" -DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_TEST=OFF \
        -DCMAKE_C_COMPILER_LAUNCHER="${CMAKE_C_COMPILER_LAUNCHER:-}" >/dev/null
    cmake --build "$deps/sdl-build" -j"$jobs" >/dev/null
    cmake --install "$deps/sdl-build" >/dev/null
    touch "$sdl_stamp"
fi

# --- GoogleTest ----------------------------------------------------------------------------
gtest_stamp=$sysroot/.gtest-built
if [ ! -f "$gtest_stamp" ]; then
    note "building GoogleTest"
    cmake -S /usr/src/googletest -B "$deps/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$sysroot" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
        -DCMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-}" >/dev/null
    cmake --build "$deps/gtest-build" -j"$jobs" >/dev/null
    cmake --install "$deps/gtest-build" >/dev/null
    touch "$gtest_stamp"
fi

# --- KELO ----------------------------------------------------------------------------------
# CMake may run test programs while configuring; they get a prefix of their own, never ~/.wine.
export WINEPREFIX=${WINEPREFIX:-$out/wine}
export WINEDEBUG=${WINEDEBUG:--all}
cmake -S "$root" -B "$out/kelo" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKELO_WINDOWS_DEPS="$sysroot" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CROSSCOMPILING_EMULATOR=wine "$@" >/dev/null
cmake --build "$out/kelo" -j"$jobs"

# --- The package: kelo.exe, the fonts beside it, a read-me ----------------------------------
dist=$out/dist/kelo
rm -rf "$out/dist"
mkdir -p "$dist"
cp "$out/kelo/kelo.exe" "$dist/"
x86_64-w64-mingw32-strip "$dist/kelo.exe"
if [ -d "$out/kelo/fonts" ]; then
    mkdir -p "$dist/fonts"
    cp "$out/kelo/fonts/"*.ttf "$dist/fonts/" 2>/dev/null || true
fi
cp "$root/res/README-windows.txt" "$dist/README.txt"
sed -i 's/$/\r/' "$dist/README.txt"
# kelo.exe must need nothing but Windows itself: the C++ runtime, threads and SDL are linked in.
foreign=$(x86_64-w64-mingw32-objdump -p "$dist/kelo.exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' |
          grep -E '^(lib.*|sdl2)\.dll$' || true)
[ -z "$foreign" ] || { note "kelo.exe needs DLLs that are not part of Windows: $foreign"; exit 1; }
(cd "$out/dist" && rm -f ../kelo-windows.zip && zip -qr ../kelo-windows.zip kelo)
note "wrote $out/kelo-windows.zip"
