#!/usr/bin/env bash
# Wayland capture benchmark: a recording of a headless GNOME desktop (mutter, the screen-cast
# portal, PipeWire) showing a Wayland client that draws a new numbered picture at every frame
# the compositor asks for, while the pointer jumps between two places every 0.6 s; then the
# same recording on X11 (Xvfb, a scrolling X client) for the processor time beside it. The
# Wayland desktop runs twice: with XWayland (as GNOME runs it) and without (--wayland-only).
# Prints, from the decoded files:
#   grant:    from the portal's grant (Start's answer) to the recording's first frame, for the
#             first recording (the consent dialog answered by a click) and for the one that
#             counts (the kept grant, no dialog);
#   pictures: how many of the client's pictures the compositor showed during the recording
#             (the numbers from the first to the last one recorded) and how many of them reach
#             the file (distinct numbers), and the rate of each; beside them the pictures the
#             PipeWire stream brought in (the compositor sends the stream fewer than it shows
#             when it is short of time, and now and then the same picture twice), of those the
#             ones copied (the others were overtaken in PipeWire's queue by a newer one), the
#             copied ones that differ from the one before ("changed": what the file can show),
#             the ones the recording took to show and the ones passed over unshown (the
#             recording was held up);
#   pointer:  from each pointer jump (the moment mutter took it) to the middle of the first
#             frame slot whose pointer dot stands at the new place - the zoom camera is aimed
#             by the same pointer sample, so this is also the delay before it starts to follow;
#   cpu:      the recorder's process in cores during the recording, and on Wayland mutter's
#             (the compositor copies each frame for the stream) beside mutter's without a
#             stream, and the X11 backend recording the same size.
#
#   bench/wayland_capture_bench.sh [--size WxH] [--seconds S] [BUILD_DIR]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
size=1280x720
secs=8
mode=
build=$here/../build
while [ $# -gt 0 ]; do
    case $1 in
    --size) size=$2; shift 2 ;;
    --seconds) secs=$2; shift 2 ;;
    --inside) mode=$2; shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) build=$1; shift ;;
    esac
done
build=$(cd "$build" && pwd)
w=${size%x*}
h=${size#*x}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

if [ -z "$mode" ]; then
    echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
    "$here/../tools/with-servers.sh" --wayland --size "$size" "$0" --inside wayland --size "$size" --seconds "$secs" "$build"
    "$here/../tools/with-servers.sh" --wayland-only --size "$size" "$0" --inside wayland --size "$size" --seconds "$secs" \
        "$build"
    "$here/../tools/with-servers.sh" --size "$size" "$0" --inside x11 --size "$size" --seconds "$secs" "$build"
    echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
    exit 0
fi

work=$(mktemp -d /tmp/kelo-wlbench.XXXXXX)
anim=
cleanup() {
    [ -z "$anim" ] || kill "$anim" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work XDG_CONFIG_HOME=$work/config

if [ "$mode" = x11 ]; then
    "$build/recording_animator" $((secs + 10)) >"$work/anim.out" &
    anim=$!
    for _ in $(seq 100); do grep -q ready "$work/anim.out" 2>/dev/null && break; sleep 0.1; done
    "$build/recording_driver" --seconds "$secs" --set zoom=0 --set sys=0 >"$work/driver.out"
    kill "$anim"; wait "$anim" 2>/dev/null || true; anim=
    cpu=$(awk '/^recording_cpu/ {split($2,a,"="); split($3,b,"="); printf "%.2f", a[2]/b[2]}' "$work/driver.out")
    echo "x11 ${size}: recorder cpu ${cpu} cores; $(grep '^result' "$work/driver.out" | cut -d' ' -f2-4)"
    exit 0
fi

desktop="wayland with XWayland"
[ -n "${KELO_TEST_XWAYLAND_DISPLAY:-}" ] || desktop="wayland without XWayland"
# From the grant to the first frame, in milliseconds (the driver's clock origin against the
# moment the portal answered), and of that the wait for the stream's first picture.
grant_to_first_frame() {
    awk -v o="$(sed -n 's/^clock origin=//p' "$1")" -v g="$(sed -n 's/.* granted_at=\([0-9.]*\).*/\1/p' "$2")" \
        -v p="$(sed -n 's/.* first_picture_at=\([0-9.]*\).*/\1/p' "$2")" \
        'BEGIN { if (o == "" || g == "") print "?"; else printf "%.0f (first picture %.0f)", (o - g) * 1000, (p - g) * 1000 }'
}
# Consent once (no window on screen yet), then the recording that counts starts without a dialog.
KELO_CAPTURE_STATS=1 "$build/recording_driver" --seconds 0.3 --set sys=0 >"$work/consent.out" 2>"$work/consent.err" &
consent=$!
"$build/mutter_remote_tool" share >/dev/null
wait "$consent"
"$build/wayland_animator" >"$work/anim.out" &
anim=$!
for _ in $(seq 100); do grep -q ready "$work/anim.out" 2>/dev/null && break; sleep 0.1; done

# The compositor's own cost of showing the client, without a stream, for the stream's share.
idle_before=$(cpu_ticks "$KELO_TEST_MUTTER_PID")
sleep 3
idle_after=$(cpu_ticks "$KELO_TEST_MUTTER_PID")
mutter_idle=$(awk -v a="$idle_before" -v b="$idle_after" -v t="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", (b - a) / t / 3 }')

KELO_CAPTURE_STATS=1 "$build/recording_driver" --seconds "$secs" --set zoom=0 --set sys=0 >"$work/driver.out" \
    2>"$work/driver.err" &
driver=$!
for _ in $(seq 300); do grep -q "^clock origin" "$work/driver.out" 2>/dev/null && break; sleep 0.05; done
mutter_before=$(cpu_ticks "$KELO_TEST_MUTTER_PID")
sleep 1
# Jumps between two places left and right of the middle, away from the picture's number.
steps=()
jumps=$(awk -v s="$secs" 'BEGIN { print int((s - 2) / 0.6) }')
for i in $(seq "$jumps"); do
    if [ $((i % 2)) = 1 ]; then steps+=(move $((w * 3 / 4)) $((h / 2))); else steps+=(move $((w / 4)) $((h / 2))); fi
    steps+=(sleep 0.6)
done
"$build/mutter_remote_tool" move $((w / 4)) $((h / 2)) sleep 0.5 "${steps[@]}" >"$work/moves.out"
wait "$driver"
mutter_after=$(cpu_ticks "$KELO_TEST_MUTTER_PID")
kill "$anim"; wait "$anim" 2>/dev/null || true; anim=
shown_total=$(awk '/^frames/ {print $2}' "$work/anim.out")
file=$(sed -n 's/^result .* path=//p' "$work/driver.out")
python3 "$here/wayland_capture_analyse.py" "$file" "$work/driver.out" "$work/moves.out" "$w" "$h" | tee "$work/analysis.out"
cpu=$(awk '/^recording_cpu/ {split($2,a,"="); split($3,b,"="); printf "%.2f", a[2]/b[2]}' "$work/driver.out")
wall=$(awk '/^recording_cpu/ {split($3,b,"="); print b[2]}' "$work/driver.out")
mutter_cores=$(awk -v a="$mutter_before" -v b="$mutter_after" -v t="$(getconf CLK_TCK)" -v w="$wall" \
    'BEGIN { printf "%.2f", (b - a) / t / w }')
echo "$desktop: grant to first frame $(grant_to_first_frame "$work/consent.out" "$work/consent.err") ms after the \
dialog, $(grant_to_first_frame "$work/driver.out" "$work/driver.err") ms with the kept grant"
echo "stream: $(sed -n 's/^capture_stats //p' "$work/driver.err")"
in_file=$(sed -n 's/.*file has \([0-9]*\) .*/\1/p' "$work/analysis.out")
changed=$(sed -n 's/.* changed=\([0-9]*\) .*/\1/p' "$work/driver.err")
[ -z "$in_file" ] || [ -z "$changed" ] || awk -v f="$in_file" -v c="$changed" \
    'BEGIN { printf "kept: the file has %d of the %d new pictures the stream brought (%.1f%%)\n", f, c, 100 * f / c }'
echo "$desktop ${size}: recorder cpu ${cpu} cores, mutter ${mutter_cores} cores (${mutter_idle} showing the client without a stream; client pictures shown over its life: ${shown_total}); $(grep '^result' "$work/driver.out" | cut -d' ' -f2-4)"
