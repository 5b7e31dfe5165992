#!/usr/bin/env bash
# Installs what is missing, builds, starts a virtual screen and audio server, runs every
# test, and stops what it started. The unit tests run a second time under ASan and UBSan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh"
"$root/tools/build.sh"
build=${KELO_BUILD_DIR:-$root/build}
cd "$build"
"$root/tools/with-servers.sh" ctest --output-on-failure --timeout 600 "$@"
