#!/usr/bin/env bash
# Puts the two optional interface fonts (SIL OFL, from the npm registry's @fontsource
# packages) into DEST/fonts as TrueType files.  Never fails: without npm, network or
# woff2_decompress the program simply runs without them.
#
#   tools/fetch-fonts.sh DEST
set -u
dest=${1:-.}/fonts
want_micro=$dest/Micro5-Regular.ttf
want_fin=$dest/Finlandica.ttf
# Each font travels with its licence text (SIL OFL 1.1), as the licence asks.
licence() { echo "${1%.ttf}.LICENSE.txt"; }
have_all=1
for f in "$want_micro" "$want_fin"; do
    [ -s "$f" ] && [ -s "$(licence "$f")" ] || have_all=0
done
[ $have_all = 1 ] && exit 0

note() { echo "fetch-fonts: $*" >&2; }
command -v npm >/dev/null 2>&1 || { note "npm not found; building without the private fonts"; exit 0; }
command -v woff2_decompress >/dev/null 2>&1 || { note "woff2_decompress not found (package woff2); building without the private fonts"; exit 0; }
mkdir -p "$dest" || { note "cannot create $dest"; exit 0; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kelo-fonts.XXXXXX") || exit 0
trap 'rm -rf "$work"' EXIT

# fetch PACKAGE WOFF2-NAME-PATTERN OUTPUT
fetch() {
    local package=$1 pattern=$2 out=$3
    [ -s "$out" ] && [ -s "$(licence "$out")" ] && return 0
    local tgz
    tgz=$(cd "$work" && timeout 120 npm pack --silent "$package" 2>/dev/null | tail -n 1)
    if [ -z "$tgz" ] || [ ! -f "$work/$tgz" ]; then note "npm pack $package failed"; return 0; fi
    mkdir -p "$work/$package" && tar -xzf "$work/$tgz" -C "$work/$package" 2>/dev/null || { note "cannot unpack $tgz"; return 0; }
    local woff
    woff=$(find "$work/$package" -name "$pattern" | head -n 1)
    [ -n "$woff" ] || { note "no $pattern in $package"; return 0; }
    cp "$woff" "$work/font.woff2" && woff2_decompress "$work/font.woff2" >/dev/null 2>&1 &&
        [ -s "$work/font.ttf" ] || { note "woff2_decompress failed for $woff"; return 0; }
    [ -s "$work/$package/package/LICENSE" ] || { note "no licence text in $package"; return 0; }
    cp "$work/$package/package/LICENSE" "$(licence "$out")" &&
        mv "$work/font.ttf" "$out.tmp" && mv "$out.tmp" "$out" && note "wrote $out"
    rm -f "$work/font.woff2"
}

fetch @fontsource/micro-5 'micro-5-latin-400-normal.woff2' "$want_micro"
fetch @fontsource/finlandica 'finlandica-latin-400-normal.woff2' "$want_fin"
exit 0
