#!/usr/bin/env bash
# Installs KELO into a temporary prefix and checks what a user gets: the installed program
# runs (--version, --help, --snapshot with its installed fonts), the desktop entry and the
# AppStream metainfo validate, the icons are there; then builds the Debian package and checks
# it: lintian, its dependencies against the libraries the binary links, and an install into
# an empty root that is removed again without a trace.
#
#   tests/install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kelo-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
app_id=com.morvanta.Kelo

# --- cmake --install into a prefix of our own --------------------------------------------
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
kelo=$prefix/bin/kelo
[ -x "$kelo" ] || fail "no executable at $kelo"

version=$(sed -n 's/^project(kelo VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
printed=$("$kelo" --version)
[ "$(head -n1 <<<"$printed")" = "KELO $version" ] || fail "--version printed '$printed', wanted 'KELO $version' first"
grep -q "GPL-3.0-or-later" <<<"$printed" || fail "--version names no licence: '$printed'"
help=$("$kelo" --help) || fail "--help did not exit 0"
for want in --record --snapshot Ctrl+Alt+R "Ctrl+Alt+plus" Morvanta/kelo.ini Kelo; do
    grep -qF -- "$want" <<<"$help" || fail "--help does not mention $want"
done
# Unknown arguments keep being ignored: the program then starts normally (here: a snapshot).
mkdir -p "$work/snap-installed" "$work/snap-build"
HOME=$work/home XDG_CONFIG_HOME=$work/config "$kelo" --bogus --snapshot "$work/snap-installed" ||
    fail "installed --snapshot exited $?"
[ -s "$work/snap-installed/KELO.bmp" ] || fail "installed --snapshot wrote no KELO.bmp"
[ ! -e "$work/config/Morvanta/kelo.ini" ] || fail "--snapshot wrote the settings file"

# The installed program finds its fonts under <prefix>/share/kelo: its picture is the build's.
if ls "$build"/fonts/*.ttf >/dev/null 2>&1; then
    for f in "$build"/fonts/*.ttf; do
        name=$(basename "$f")
        cmp -s "$f" "$prefix/share/kelo/fonts/$name" || fail "font $name not installed"
        [ -s "$prefix/share/kelo/fonts/${name%.ttf}.LICENSE.txt" ] || fail "no licence beside $name"
    done
    HOME=$work/home XDG_CONFIG_HOME=$work/config "$build/kelo" --snapshot "$work/snap-build"
    # The program's cursor and its trail move with the clock; the title (Micro 5) and the right
    # part of the settings card lie away from them and must match the build's pixel for pixel.
    for area in 140x50+210+0 230x320+330+60; do
        differ=$(compare -metric AE "$work/snap-installed/KELO.bmp[$area]" "$work/snap-build/KELO.bmp[$area]" \
                 null: 2>&1 || true)
        [ "$differ" = 0 ] || fail "the installed program draws $differ pixels of $area differently (fonts not found?)"
    done
fi

desktop=$prefix/share/applications/$app_id.desktop
metainfo=$prefix/share/metainfo/$app_id.metainfo.xml
desktop-file-validate "$desktop" || fail "desktop entry does not validate"
appstreamcli validate --no-net "$metainfo" >/dev/null || fail "metainfo does not validate"
grep -q "^Categories=AudioVideo;Video;Recorder;$" "$desktop" || fail "categories"
grep -q "^StartupWMClass=kelo$" "$desktop" || fail "StartupWMClass"
grep -q "<release version=\"$version\"" "$metainfo" || fail "metainfo has no release $version"
for size in 16 22 24 32 48 64 128 256; do
    icon=$prefix/share/icons/hicolor/${size}x${size}/apps/$app_id.png
    [ -s "$icon" ] || fail "no ${size}px icon"
    [ "$(identify -format '%wx%h' "$icon")" = "${size}x${size}" ] || fail "${size}px icon has the wrong size"
done
[ -s "$prefix/share/icons/hicolor/scalable/apps/$app_id.svg" ] || fail "no scalable icon"
zcat "$prefix/share/man/man1/kelo.1.gz" | grep -q 'snapshot' || fail "manual page"

# --- the Debian package -------------------------------------------------------------------
(cd "$build" && cpack -G DEB -B "$work/dist" >/dev/null) || fail "cpack failed"
deb=$(ls "$work"/dist/kelo_*.deb)
lintian --fail-on error,warning "$deb" 2>/dev/null || fail "lintian: $(lintian "$deb" 2>/dev/null)"

contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/kelo ./usr/share/applications/$app_id.desktop ./usr/share/metainfo/$app_id.metainfo.xml \
            ./usr/share/man/man1/kelo.1.gz ./usr/share/icons/hicolor/256x256/apps/$app_id.png; do
    grep -qF " $path" <<<"$contents" || fail "package lacks $path"
done

# Every library the binary links comes from a package the package depends on.
depends=$(dpkg-deb --field "$deb" Depends)
recommends=$(dpkg-deb --field "$deb" Recommends)
grep -q "xdg-utils" <<<"$recommends" && grep -q "zenity | kdialog" <<<"$recommends" || fail "recommends: $recommends"
mkdir "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
while read -r library; do
    owner=$(dpkg -S "*/$library" 2>/dev/null | head -n 1 | cut -d: -f1)
    [ -n "$owner" ] || fail "no package holds $library"
    grep -qE "(^|, )$owner( |,|$)" <<<"$depends" || fail "$library ($owner) is not in Depends: $depends"
done < <(readelf -d "$work/unpacked/usr/bin/kelo" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
         grep -vE '^(libc|libm|libgcc_s|libstdc\+\+|ld-linux)')

# Installed into an empty root and purged again, nothing of it is left.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends --force-not-root --log=/dev/null -i "$deb" >/dev/null || fail "dpkg -i"
[ -x "$root/usr/bin/kelo" ] || fail "dpkg did not install the executable"
dpkg --root="$root" --force-not-root --log=/dev/null --purge kelo >/dev/null || fail "dpkg --purge"
left=$(find "$root" -mindepth 1 -not -path "$root/var*" -not -type d)
[ -z "$left" ] || fail "left behind after purge: $left"
echo "installed, validated, packaged and removed cleanly"
