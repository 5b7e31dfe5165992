#!/usr/bin/env bash
# Beep against flash over a whole recording (see bench/av_sync_bench.cpp), in its own virtual
# screen and audio server. Arguments go to the benchmark: --seconds S (default 60) and the
# recording driver's own (--set key=value, --region x,y,w,h).
#
#   bench/av_sync_bench.sh [--build DIR] [--seconds S] [driver arguments...]
#   bench/av_sync_bench.sh --seconds 1800 --region 0,0,640,360     # the 30-minute drift
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$here/../build
if [ "${1:-}" = "--build" ]; then build=$2; shift 2; fi
exec "$here/../tools/with-servers.sh" "$build/av_sync_bench" "$@"
