#!/usr/bin/env bash
# Cross-builds KELO for Windows x86-64 on Debian 12: installs MinGW-w64 and Wine from Debian's
# packages, builds SDL 2 (static) from Debian's SDL source package, GoogleTest from
# /usr/src/googletest, and x264 with a minimal FFmpeg (the portable MP4 writer's encoders) from
# Debian's x264 and FFmpeg source packages, then kelo.exe and the Windows tests, and packs
# kelo.exe with its fonts, its licence and a read-me into build-windows/kelo-windows.zip.
# Idempotent: finished steps are skipped.
#
#   tools/build-windows.sh [extra cmake arguments for KELO]
#
# KELO_WINDOWS_BUILD_DIR overrides build-windows/. The Wine prefix of the build (the tests
# are registered to run under Wine) is build-windows/wine.
#
# The libraries built for Windows are kept outside the tree, so that a fresh clone (as in CI)
# does not build them again: in KELO_WINDOWS_CACHE, else /var/cache/kelo/windows when it can be
# written, else ~/.cache/kelo/windows. There are two entries, SDL with GoogleTest and the
# codecs, each named after what it was built from (the package versions, the compiler, the
# toolchain file and this script's options for it), so a new version is built beside the old
# one, never mixed with it, and a change to one never rebuilds the other.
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

# The cross compiler, Wine to run the tests, the source-package tools for SDL and the codecs,
# nasm for x264's and FFmpeg's assembly, pkg-config for FFmpeg's search for x264, zip for the
# package, GoogleTest's sources, woff2 for the optional fonts (fetched with npm when present)
# and ImageMagick for the snapshot comparison.
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
          mingw-w64-x86-64-dev wine wine64 dpkg-dev cmake googletest zip woff2 imagemagick nasm pkg-config)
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

# The version of a source package: its binary package's, without a rebuild suffix (+bN).
source_version() {
    local v
    v=$(apt-cache show --no-all-versions "$1" 2>/dev/null | sed -n 's/^Version: //p' | head -n1)
    echo "${v%+b[0-9]*}"
}

# Debian's source packages, for `apt-get source`: entries of our own beside the system's binary
# entries, with the same mirrors, suites and keys; the system's own files are left as they are.
enable_source_packages() {
    [ -z "$(apt-cache showsrc "$1" 2>/dev/null)" ] || return 0
    local list=/etc/apt/sources.list.d/kelo-deb-src.sources
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed -e 's/^Types:.*$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $sudo tee "$list" >/dev/null
    else
        list=/etc/apt/sources.list.d/kelo-deb-src.list
        grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | sed 's/^deb /deb-src /' | $sudo tee "$list" >/dev/null
    fi
    note "enabled Debian source packages in $list"
    apt_run update -qq
}

# Unpacks source package $1 at version $2 (else the current one) into folder $3 and prints the
# unpacked folder.
fetch_source() {
    mkdir -p "$3"
    (cd "$3" && apt-get source -qq "$1=$2" >/dev/null 2>&1) || (cd "$3" && apt-get source -qq "$1" >/dev/null 2>&1) ||
        { note "apt-get source $1 failed"; return 1; }
    find "$3" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n1
}
# The program uses SDL's video, events and renderer only; sound, game controllers, force
# feedback, sensors and battery state are left out of the library.
sdl_options=(-DCMAKE_BUILD_TYPE=Release -DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_TEST=OFF -DSDL_AUDIO=OFF
             -DSDL_JOYSTICK=OFF -DSDL_HAPTIC=OFF -DSDL_HIDAPI=OFF -DSDL_SENSOR=OFF -DSDL_POWER=OFF)
gtest_options=(-DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON)
# The source package's version is the binary package's without a rebuild suffix (+bN).
sdl_version=$(source_version libsdl2-dev)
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
    enable_source_packages libsdl2
    src=$(fetch_source libsdl2 "$sdl_version" "$deps/sdl-src")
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

# --- x264 and a minimal FFmpeg, built once per version into the cache ----------------------
# The portable MP4 writer's encoders: libx264 (8-bit 4:2:0, no OpenCL, no command line) and of
# FFmpeg only libavcodec with the libx264 wrapper and the native AAC encoder, and libavutil; no
# programs, container formats, devices, filters, scalers, network or hardware acceleration, and
# nothing found on the system by itself. Both are GPL (version 2 or later), which is why KELO
# is GPL-3.0-or-later.
mingw=x86_64-w64-mingw32
x264_options=(--host=$mingw --cross-prefix=$mingw- --enable-static --disable-cli --enable-pic --disable-opencl
              --bit-depth=8 --chroma-format=420)
ffmpeg_options=(--target-os=mingw32 --arch=x86_64 --enable-cross-compile --cross-prefix=$mingw- --cc=$mingw-gcc-posix
                --enable-static --disable-shared --disable-programs --disable-doc --disable-debug --disable-autodetect
                --disable-everything --disable-network --disable-avdevice --disable-avfilter --disable-avformat
                --disable-swscale --disable-swresample --disable-postproc --enable-gpl --enable-libx264
                --enable-encoder=aac,libx264 --pkg-config=pkg-config --pkg-config-flags=--static)
x264_version=$(source_version libx264-dev)
ffmpeg_version=$(source_version libavcodec-dev)
[ -n "$x264_version" ] && [ -n "$ffmpeg_version" ] || { note "apt knows no libx264-dev or libavcodec-dev"; exit 1; }
codecs_key=$(printf '%s\n' "$x264_version" "$ffmpeg_version" "$($mingw-gcc-posix --version | head -n1)" \
                 "$(nasm -v)" "${x264_options[*]}" "${ffmpeg_options[*]}" | sha256sum | cut -c1-16)
codecs=$cache/codecs-$codecs_key
started=$(date +%s)
if [ ! -f "$codecs/.complete" ]; then
    staging=$cache/.building-$codecs_key-$$
    rm -rf "$staging" "$deps/codecs-src"
    trap 'rm -rf "$staging"' EXIT
    enable_source_packages x264
    src=$(fetch_source x264 "$x264_version" "$deps/codecs-src")
    [ -n "$src" ] || { note "no x264 source folder"; exit 1; }
    note "building x264 from $(basename "$src") (static) into $codecs"
    # The libraries' own compiler warnings are theirs: kept in a log, shown when the build fails.
    log=$deps/codecs-build.log
    (cd "$src" && CC=$mingw-gcc-posix ./configure "${x264_options[@]}" --prefix="$staging" &&
        make -j"$jobs" && make install) >"$log" 2>&1 || { tail -n 40 "$log" >&2; note "x264 did not build"; exit 1; }
    note "x264 took $(( $(date +%s) - started )) s"
    src=$(fetch_source ffmpeg "$ffmpeg_version" "$deps/codecs-src")
    [ -n "$src" ] || { note "no FFmpeg source folder"; exit 1; }
    note "building FFmpeg from $(basename "$src") (libavcodec and libavutil, static)"
    (cd "$src" && PKG_CONFIG_LIBDIR="$staging/lib/pkgconfig" ./configure "${ffmpeg_options[@]}" --prefix="$staging" &&
        make -j"$jobs" && make install) >"$log" 2>&1 || { tail -n 40 "$log" >&2; note "FFmpeg did not build"; exit 1; }
    # The pkg-config files name the folder they were installed into; they move with the entry.
    sed -i "s|$staging|$codecs|g" "$staging"/lib/pkgconfig/*.pc
    printf 'x264 %s, FFmpeg %s\n' "$x264_version" "$ffmpeg_version" >"$staging/.complete"
    if ! mv -T "$staging" "$codecs" 2>/dev/null; then
        [ -f "$codecs/.complete" ] || { note "cannot fill $codecs"; exit 1; }
        rm -rf "$staging"
    fi
    trap - EXIT
    rm -rf "$deps/codecs-src" "$log"
    note "x264 and FFmpeg took $(( $(date +%s) - started )) s"
fi
ln -sfn "$codecs" "$deps/codecs"

# --- KELO ----------------------------------------------------------------------------------
# CMake may run test programs while configuring; they get a prefix of their own, never ~/.wine.
export WINEPREFIX=${WINEPREFIX:-$out/wine}
export WINEDEBUG=${WINEDEBUG:--all}
# The packages' own folders are named every time: a build folder configured against an older
# cache entry moves on to the current one.
cmake -S "$root" -B "$out/kelo" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKELO_WINDOWS_DEPS="$sysroot" \
    -DKELO_WINDOWS_CODECS="$deps/codecs" \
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

# --- The package: kelo.exe, the fonts beside it, the licence, a read-me ------------------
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
cp "$root/LICENSE" "$dist/LICENSE.txt"
sed -i 's/$/\r/' "$dist/README.txt" "$dist/LICENSE.txt"
# kelo.exe must need nothing but Windows itself: the C++ runtime, threads and SDL are linked in.
foreign=$(x86_64-w64-mingw32-objdump -p "$dist/kelo.exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' |
          grep -E '^(lib.*|sdl2)\.dll$' || true)
[ -z "$foreign" ] || { note "kelo.exe needs DLLs that are not part of Windows: $foreign"; exit 1; }
(cd "$out/dist" && rm -f ../kelo-windows.zip && zip -qr ../kelo-windows.zip kelo)
note "wrote $out/kelo-windows.zip"
