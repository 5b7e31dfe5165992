#!/usr/bin/env bash
# Installs what is missing, builds, starts a virtual screen and audio server, runs every
# test, and stops what it started. The unit tests then run again under ASan and UBSan, and
# the Windows build's tests under Wine. Extra arguments go to ctest (for example -R settings)
# and run the Linux tests only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh"
"$root/tools/build.sh"
build=${KELO_BUILD_DIR:-$root/build}
# Every test must pass on its first run: nothing is run again.
(cd "$build" && "$root/tools/with-servers.sh" ctest --output-on-failure --timeout 600 "$@")
[ $# -eq 0 ] || exit 0

# Memory errors in the code that parses files and draws pixels, under the sanitizers.
unit_tests=(settings_test zoom_camera_test compose_scale_test compose_overlay_test draw_canvas_test
            draw_shapes_test draw_dissolve_test draw_pixel_font_test draw_button_test ui_context_test
            text_cache_test text_draw_test draw_caption_test cursor_state_test cursor_shapes_test
            overlay_logic_test keyboard_model_test keyboard_panel_test hotkeys_test)
asan=${KELO_ASAN_BUILD_DIR:-$root/build-asan}
cmake -S "$root" -B "$asan" -DCMAKE_BUILD_TYPE=Debug -DKELO_SANITIZE=ON >/dev/null
cmake --build "$asan" -j"$(nproc)" --target "${unit_tests[@]}"
regex="^($(IFS='|'; echo "${unit_tests[*]}"))\$"
# Leak checks are off: fontconfig and the X libraries keep caches until exit by design.
(cd "$asan" && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    "$root/tools/with-servers.sh" ctest --output-on-failure --timeout 600 -R "$regex")

# The Windows build, cross-built and run under Wine (KELO_SKIP_WINDOWS=1 leaves it out).
[ "${KELO_SKIP_WINDOWS:-0}" = 1 ] || "$root/tools/test-windows.sh"
