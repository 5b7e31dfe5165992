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
#
# SDL and GoogleTest built for Windows are kept outside the tree, so that a fresh clone (as in
# CI) does not build them again: in KELO_WINDOWS_CACHE, else /var/cache/kelo/windows when it
# can be written, else ~/.cache/kelo/windows. Each build there is named after what it was
# built from (the SDL and GoogleTest package versions, the compiler, the toolchain file and
# this script's options), so a new version is built beside the old one, never mixed with it.
# The compilers run through ccache when it is installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${KELO_WINDOWS_BUILD_DIR:-$root/build-windows}
deps=$out/deps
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

# ccache when it is there and nothing else was chosen; paths inside the tree are hashed
# relative to it, so another clone of the same sources hits the same entries.
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null 2>&1; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi

# --- SDL 2 and GoogleTest, built once per version into the cache ---------------------------
cache=${KELO_WINDOWS_CACHE:-}
if [ -z "$cache" ]; then
    cache=/var/cache/kelo/windows
    if ! { mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ]; }; then
        cache=${XDG_CACHE_HOME:-$HOME/.cache}/kelo/windows
    fi
fi
mkdir -p "$cache"
# The program uses SDL's video, events and renderer only; sound, game controllers, force
# feedback, sensors and battery state are left out of the library.
sdl_options=(-DCMAKE_BUILD_TYPE=Release -DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_TEST=OFF -DSDL_AUDIO=OFF
             -DSDL_JOYSTICK=OFF -DSDL_HAPTIC=OFF -DSDL_HIDAPI=OFF -DSDL_SENSOR=OFF -DSDL_POWER=OFF)
gtest_options=(-DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON)
# The source package's version is the binary package's without a rebuild suffix (+bN).
sdl_version=$(apt-cache show --no-all-versions libsdl2-dev 2>/dev/null | sed -n 's/^Version: //p' | head -n1)
sdl_version=${sdl_version%+b[0-9]*}
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
[ -n "$sdl_version" ] || { note "apt knows no libsdl2-dev"; exit 1; }
key=$(printf '%s\n' "$sdl_version" "$gtest_version" "$(x86_64-w64-mingw32-g++-posix --version | head -n1)" \
          "$(cat "$toolchain")" "${sdl_options[*]}" "${gtest_options[*]}" | sha256sum | cut -c1-16)
sysroot=$cache/deps-$key
started=$(date +%s)
if [ ! -f "$sysroot/.complete" ]; then
    # Built into a folder of this run and moved into place whole: a run that stops half way, or
    # another run building the same at the same time, never leaves a half-filled entry behind.
    staging=$cache/.building-$key-$$
    rm -rf "$staging" "$deps/sdl-src" "$deps/sdl-build" "$deps/gtest-build"
    trap 'rm -rf "$staging"' EXIT
    if [ -z "$(apt-cache showsrc libsdl2 2>/dev/null)" ]; then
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
    mkdir -p "$deps/sdl-src"
    (cd "$deps/sdl-src" && apt-get source -qq "libsdl2=$sdl_version" >/dev/null 2>&1) ||
        (cd "$deps/sdl-src" && apt-get source -qq libsdl2 >/dev/null 2>&1) || { note "apt-get source libsdl2 failed"; exit 1; }
    src=$(find "$deps/sdl-src" -mindepth 1 -maxdepth 1 -type d -name 'libsdl2-*' | head -n1)
    [ -n "$src" ] || { note "no SDL source folder"; exit 1; }
    note "building SDL from $(basename "$src") (static) into $sysroot"
    cmake -S "$src" -B "$deps/sdl-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" "${sdl_options[@]}" \
        -DCMAKE_INSTALL_PREFIX="$staging" >/dev/null
    cmake --build "$deps/sdl-build" -j"$jobs" >/dev/null
    cmake --install "$deps/sdl-build" >/dev/null
    note "building GoogleTest $gtest_version"
    cmake -S /usr/src/googletest -B "$deps/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" "${gtest_options[@]}" \
        -DCMAKE_INSTALL_PREFIX="$staging" >/dev/null
    cmake --build "$deps/gtest-build" -j"$jobs" >/dev/null
    cmake --install "$deps/gtest-build" >/dev/null
    printf 'SDL %s (%s), GoogleTest %s\n' "$sdl_version" "$(basename "$src")" "$gtest_version" >"$staging/.complete"
    if ! mv -T "$staging" "$sysroot" 2>/dev/null; then
        # Another run finished the same entry first; its copy is as good as this one.
        [ -f "$sysroot/.complete" ] || { note "cannot fill $sysroot"; exit 1; }
        rm -rf "$staging"
    fi
    trap - EXIT
    rm -rf "$deps/sdl-src" "$deps/sdl-build" "$deps/gtest-build"
    note "SDL and GoogleTest took $(( $(date +%s) - started )) s"
fi

# KELO sees the entry through a link inside the build folder: the compiler's include paths
# stay the same whatever the entry is called, so ccache's results carry over to new entries
# and other clones.
ln -sfn "$sysroot" "$deps/sysroot"
sysroot=$deps/sysroot

# --- KELO ----------------------------------------------------------------------------------
# CMake may run test programs while configuring; they get a prefix of their own, never ~/.wine.
export WINEPREFIX=${WINEPREFIX:-$out/wine}
export WINEDEBUG=${WINEDEBUG:--all}
# The packages' own folders are named every time: a build folder configured against an older
# cache entry moves on to the current one.
cmake -S "$root" -B "$out/kelo" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKELO_WINDOWS_DEPS="$sysroot" \
    -DSDL2_DIR="$sysroot/lib/cmake/SDL2" -DGTest_DIR="$sysroot/lib/cmake/GTest" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CROSSCOMPILING_EMULATOR=wine "$@" >/dev/null
# The interface fonts the Linux build already fetched need not be fetched again.
linux_fonts=${KELO_BUILD_DIR:-$root/build}/fonts
if [ -d "$linux_fonts" ] && [ ! -d "$out/kelo/fonts" ]; then
    mkdir -p "$out/kelo/fonts"
    cp "$linux_fonts"/*.ttf "$linux_fonts"/*.LICENSE.txt "$out/kelo/fonts/" 2>/dev/null || true
fi
started=$(date +%s)
cmake --build "$out/kelo" -j"$jobs"
note "KELO took $(( $(date +%s) - started )) s"

# --- The package: kelo.exe, the fonts beside it, a read-me ----------------------------------
dist=$out/dist/kelo
rm -rf "$out/dist"
mkdir -p "$dist"
cp "$out/kelo/kelo.exe" "$dist/"
x86_64-w64-mingw32-strip "$dist/kelo.exe"
if [ -d "$out/kelo/fonts" ]; then
    mkdir -p "$dist/fonts"
    # Each font travels with its licence text, as the licence asks.
    cp "$out/kelo/fonts/"*.ttf "$out/kelo/fonts/"*.LICENSE.txt "$dist/fonts/" 2>/dev/null || true
    for f in "$dist/fonts/"*.LICENSE.txt; do [ -f "$f" ] && sed -i 's/\r*$/\r/' "$f"; done
fi
cp "$root/res/README-windows.txt" "$dist/README.txt"
sed -i 's/$/\r/' "$dist/README.txt"
# kelo.exe must need nothing but Windows itself: the C++ runtime, threads and SDL are linked in.
foreign=$(x86_64-w64-mingw32-objdump -p "$dist/kelo.exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' |
          grep -E '^(lib.*|sdl2)\.dll$' || true)
[ -z "$foreign" ] || { note "kelo.exe needs DLLs that are not part of Windows: $foreign"; exit 1; }
(cd "$out/dist" && rm -f ../kelo-windows.zip && zip -qr ../kelo-windows.zip kelo)
note "wrote $out/kelo-windows.zip"
