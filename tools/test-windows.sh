#!/usr/bin/env bash
# Cross-builds KELO for Windows (tools/build-windows.sh), then runs the Windows tests under Wine
# on a private virtual screen (tools/with-servers.sh), makes whole recordings with kelo.exe and
# checks them with a Linux program of the Linux build (tests/wine_recording_test.cpp), and
# compares kelo.exe's snapshot with the Linux program's when build/kelo exists. Extra arguments
# go to ctest (for example -R text) and leave the recordings and the snapshot out.
#
# The Wine prefix (build-windows/wine) is made once, with the font replacements the tests rely
# on: the Windows families the program asks for map to the same DejaVu faces the Linux
# backend stands in for them. There is no window manager on the virtual screen, so Wine leaves
# window management off: a managed window would wait 2 s for a withdrawal that only a window
# manager confirms each time it is hidden. Each run keeps one wineserver up for all tests and
# stops it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${KELO_WINDOWS_BUILD_DIR:-$root/build-windows}
# Inside the private servers (tools/with-servers.sh runs this script again with --inside).
run_inside() {
    stamp=$WINEPREFIX/.kelo-prefix
    if [ ! -f "$stamp" ] || ! cmp -s "$out/wine-test.reg" "$stamp"; then
        echo "test-windows: preparing the Wine prefix $WINEPREFIX" >&2
        prefix_started=$(date +%s)
        wineboot -i >/dev/null 2>&1
        wineserver -w
        # The prefix's user folders (Desktop, Videos, ...) are links into $HOME; tests write
        # into them, so they become folders of the prefix's own.
        for link in "$WINEPREFIX"/drive_c/users/*/*; do
            [ -L "$link" ] && rm "$link" && mkdir "$link"
        done
        wine regedit /S "$(winepath -w "$out/wine-test.reg")" >/dev/null 2>&1
        wineserver -w
        cp "$out/wine-test.reg" "$stamp"
        echo "test-windows: the prefix took $(( $(date +%s) - prefix_started )) s" >&2
    fi
    # One server for the whole run and one warm start, so each test does not pay for them.
    wineserver -p
    trap 'wineserver -k 2>/dev/null || true' EXIT
    wine cmd /c exit >/dev/null 2>&1 || true
    ready=$(date +%s)
    status=0
    (cd "$out/kelo" && ctest --output-on-failure --timeout 600 -LE taskbar "$@") || status=$?
    # Then a taskbar's strip along the top left out of the work area, as on a desktop. Wine
    # reads it from the root window when its server starts.
    xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA 0,40,1920,1040
    wineserver -k
    wineserver -w
    wineserver -p
    wine cmd /c exit >/dev/null 2>&1 || true
    (cd "$out/kelo" && ctest --output-on-failure --timeout 600 -L taskbar "$@") || status=$?
    xprop -root -remove _NET_WORKAREA
    echo "test-windows: tests under Wine took $(( $(date +%s) - ready )) s" >&2

    # Whole recordings of kelo.exe, checked with Linux's tools (tests/wine_recording_test.cpp).
    if [ $# -eq 0 ]; then
        recordings_started=$(date +%s)
        KELO_WINDOWS_EXE=$out/kelo/kelo.exe KELO_WINDOWS_CLICK_TARGET=$out/kelo/wine_click_target.exe \
            "$linux_build/wine_recording_test" || status=1
        echo "test-windows: recordings under Wine took $(( $(date +%s) - recordings_started )) s" >&2
    fi

    # kelo.exe against the Linux program: the same window, drawn by another system.
    linux_kelo=$linux_build/kelo
    if [ $status -eq 0 ] && [ $# -eq 0 ] && [ -x "$linux_kelo" ]; then
        shots=$out/snapshots
        rm -rf "$shots"
        mkdir -p "$shots/linux" "$shots/windows" "$shots/appdata"
        APPDATA=$shots/appdata "$linux_kelo" --snapshot "$shots/linux"
        wine "$out/kelo/kelo.exe" --snapshot "$(winepath -w "$shots/windows")"
        convert "$shots/linux/KELO.bmp" "$shots/linux.png"
        convert "$shots/windows/KELO.bmp" "$shots/windows.png"
        # Pixels that differ by more than a tenth of the range: glyph shapes differ between the two
        # rasterizers, the layout must not.
        differing=$(compare -metric AE -fuzz 10% "$shots/linux.png" "$shots/windows.png" "$shots/difference.png" 2>&1 || true)
        total=$(( $(identify -format "%w*%h" "$shots/linux.png") ))
        echo "test-windows: snapshots differ in $differing of $total pixels ($shots)" >&2
        if ! [[ "$differing" =~ ^[0-9]+$ ]] || [ "$differing" -gt $(( total / 50 )) ]; then
            echo "test-windows: the Windows snapshot does not match the Linux one" >&2
            status=1
        fi
    fi
    return $status
}

if [ "${1:-}" = "--inside" ]; then
    shift
    run_inside "$@"
    exit $?
fi

started=$(date +%s)
"$root/tools/build-windows.sh"
built=$(date +%s)

# The servers, and the Linux program that checks the Windows recordings (in the Linux build).
"$root/tools/install-deps.sh"
linux_build=${KELO_BUILD_DIR:-$root/build}
[ -f "$linux_build/CMakeCache.txt" ] || cmake -S "$root" -B "$linux_build" >/dev/null
cmake --build "$linux_build" -j"$(nproc)" --target wine_recording_test >/dev/null
export linux_build

export WINEPREFIX=$out/wine
export WINEDEBUG=-all
export WINEARCH=win64
# No Mono or Gecko installer prompts and no desktop menu entries from the prefix.
export WINEDLLOVERRIDES="mscoree,mshtml=d;winemenubuilder.exe=d"
# The tests' renderers are the program's own (it asks SDL for Direct3D 11).
export SDL_RENDER_DRIVER=direct3d11

cat >"$out/wine-test.reg" <<'EOF'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"Segoe UI"="DejaVu Sans"
"Segoe UI Symbol"="DejaVu Sans"
"Consolas"="DejaVu Sans Mono"
"Cascadia Mono"="DejaVu Sans Mono"

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000
EOF

status=0
"$root/tools/with-servers.sh" "$0" --inside "$@" || status=$?
echo "test-windows: build $(( built - started )) s, whole run $(( $(date +%s) - started )) s" >&2
exit $status
