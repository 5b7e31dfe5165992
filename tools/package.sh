#!/usr/bin/env bash
# Builds the Debian package of KELO into dist/ (or $KELO_DIST_DIR) from a release build in
# build-package/ (or $KELO_PACKAGE_BUILD_DIR), and prints the package's path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELO_PACKAGE_BUILD_DIR:-$root/build-package}
dist=${KELO_DIST_DIR:-$root/dist}
"$root/tools/install-deps.sh"
# Only what the package holds is built: not every test and benchmark.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target kelo kelo_fonts kelo_manual kelo_icons
mkdir -p "$dist"
(cd "$build" && cpack -G DEB -B "$dist" >/dev/null)
rm -rf "$dist/_CPack_Packages"
ls -t "$dist"/kelo_*.deb | head -n 1
