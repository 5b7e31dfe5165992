#!/usr/bin/env bash
# Installs the Debian package into a clean Debian 12 root made with debootstrap, runs the
# installed `kelo --version` and `kelo --snapshot` there, then purges the package and checks
# that nothing of it is left. Takes several minutes (the root is downloaded), so the test
# command checks the package without it (tests/install_test.sh); run this before a release.
#
#   tools/package-check.sh [PACKAGE.deb]     (as root; default: the newest dist/kelo_*.deb)
set -euo pipefail
root_dir=$(cd "$(dirname "$0")/.." && pwd)
deb=${1:-$(ls -t "$root_dir"/dist/kelo_*.deb 2>/dev/null | head -n 1)}
[ -f "$deb" ] || { echo "no package: run tools/package.sh first" >&2; exit 2; }
command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap >/dev/null

chroot_dir=$(mktemp -d "${TMPDIR:-/tmp}/kelo-clean-root.XXXXXX")
cleanup() {
    umount "$chroot_dir/proc" 2>/dev/null || true
    rm -rf "$chroot_dir"
}
trap cleanup EXIT
echo "debootstrap into $chroot_dir ..."
debootstrap --variant=minbase bookworm "$chroot_dir" http://deb.debian.org/debian >/dev/null
mount -t proc proc "$chroot_dir/proc"
cp "$deb" "$chroot_dir/tmp/kelo.deb"
chroot "$chroot_dir" bash -euo pipefail -c '
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends /tmp/kelo.deb >/dev/null
    kelo --version
    mkdir -p /tmp/snapshot
    SDL_VIDEODRIVER=offscreen HOME=/tmp XDG_CONFIG_HOME=/tmp/config kelo --snapshot /tmp/snapshot
    test -s /tmp/snapshot/KELO.bmp
    files=$(dpkg -L kelo | while read -r f; do [ -f "$f" ] && echo "$f"; done)
    apt-get purge -y -qq kelo >/dev/null 2>&1
    for f in $files; do
        if [ -e "$f" ]; then echo "left behind: $f" >&2; exit 1; fi
    done'
cp "$chroot_dir/tmp/snapshot/KELO.bmp" "${TMPDIR:-/tmp}/kelo-clean-root-snapshot.bmp"
echo "installed, ran and removed cleanly; snapshot: ${TMPDIR:-/tmp}/kelo-clean-root-snapshot.bmp"
