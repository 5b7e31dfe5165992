#!/usr/bin/env bash
# Configures and builds KELO into build/ (or $KELO_BUILD_DIR); extra arguments go to cmake.
# KELO_BUILD_TARGET builds only that target and what it needs (tools/run.sh: the program and
# its fonts); without it everything is built, tests and benchmarks included.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELO_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j"$(nproc)" ${KELO_BUILD_TARGET:+--target "$KELO_BUILD_TARGET"}
