// Sound and picture together over a whole recording: every second a beep reaches the system sink
// and a full-screen flash reaches the screen at the same instant, while the recording driver
// records; then the file is decoded and each beep is set against its flash. Prints every pair's
// offset, the worst one, and the drift (a straight line fitted through the offsets, extended to
// 30 minutes). Run through bench/av_sync_bench.sh, or inside the test servers:
//
//   tools/with-servers.sh build/av_sync_bench [--seconds S] [driver arguments...]
//
// for example `--seconds 60` (the default) at the default settings, or `--seconds 1800 --region
// 0,0,640,360` for the long-run drift at a small cost.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/audio_test_support.h"
#include "tests/recording_test_util.h"

using namespace rec_test;

int main(int argc, char** argv) {
    double seconds = 60;
    std::vector<std::string> driver_args;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = atof(argv[++i]);
        else driver_args.push_back(argv[i]);
    }
    if (seconds < 4) seconds = 4;
    FlashWindow* flash = flash_window_open();
    if (!flash) {
        fprintf(stderr, "av_sync_bench: no display (run inside tools/with-servers.sh)\n");
        return 1;
    }
    std::string home = temp_home();

    BeepFeeder feeder;
    if (!beep_feeder_start(&feeder)) {
        fprintf(stderr, "av_sync_bench: no audio server\n");
        return 1;
    }
    std::vector<std::string> args = {KELO_RECORDING_DRIVER, "--seconds", std::to_string(seconds), "--set", "mic=0"};
    args.insert(args.end(), driver_args.begin(), driver_args.end());
    Child c = spawn(args, {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config"}, true);
    if (read_line_starting(c, "recording ", 60, "result ").empty()) {
        fprintf(stderr, "av_sync_bench: the recording did not start\n");
        return 1;
    }
    const double begin = platform_monotonic_seconds();
    std::vector<double> scheduling;
    for (int k = 0; begin + 1.0 + k < begin + seconds - 1.5; k++) {
        while (platform_monotonic_seconds() < begin + 1.0 + k) platform_sleep_ms(5);
        const BeepFlash pair = flash_with_beep(&feeder, flash, k % 2 == 0);
        scheduling.push_back(pair.shown - pair.heard);
    }
    const std::string result = read_line_starting(c, "result ", seconds + 120);
    wait_child(c);
    beep_feeder_stop(&feeder);
    flash_window_close(flash);
    const std::string path = field(result, "path");
    printf("%s\n", result.c_str());

    std::vector<double> pts = video_packet_times(path);
    int frames = 0;
    // A patch off the centre, where the pointer's dot may be drawn.
    std::vector<uint8_t> patch = decode_crop(path, 200, 200, 16, 16, &frames);
    std::vector<double> flashes;
    bool white = false;
    for (int f = 0; f < frames && f < (int)pts.size(); f++) {
        const bool now_white = patch[(size_t)f * 16 * 16 * 3 + (8 * 16 + 8) * 3] > 128;
        if (now_white != white) flashes.push_back(pts[f]);
        white = now_white;
    }
    std::vector<double> beeps = beep_starts(decode_audio(path, 0));
    printf("%zu flashes made, %zu seen in the video, %zu beeps heard in the system-sound track\n", scheduling.size(),
           flashes.size(), beeps.size());
    // Each flash with the beep nearest to where its beep should be (the flash's time less how
    // late this program made it, within half a second); whatever is left over is named, since a
    // beep without a flash or a flash without a beep is itself a fault.
    std::vector<double> pair_flash, pair_beep, pair_scheduling;
    std::vector<bool> beep_used(beeps.size(), false);
    for (size_t f = 0; f < flashes.size(); f++) {
        const double expected = flashes[f] - (f < scheduling.size() ? scheduling[f] : 0.0);
        size_t best = beeps.size();
        for (size_t b = 0; b < beeps.size(); b++)
            if (!beep_used[b] && std::fabs(beeps[b] - expected) < 0.5 &&
                (best == beeps.size() || std::fabs(beeps[b] - expected) < std::fabs(beeps[best] - expected)))
                best = b;
        if (best == beeps.size()) {
            printf("flash at %.3f s has no beep\n", flashes[f]);
            continue;
        }
        beep_used[best] = true;
        pair_flash.push_back(flashes[f]);
        pair_beep.push_back(beeps[best]);
        pair_scheduling.push_back(f < scheduling.size() ? scheduling[f] : 0.0);
    }
    for (size_t b = 0; b < beeps.size(); b++)
        if (!beep_used[b]) printf("beep at %.3f s has no flash\n", beeps[b]);
    const size_t pairs = pair_flash.size();
    if (pairs < 2) {
        printf("too few pairs; no figures\n");
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
        return 1;
    }
    double worst = 0, sum = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, late_flash = 0, worst_raw = 0;
    int over_20ms = 0;
    for (size_t k = 0; k < pairs; k++) {
        // Positive: the beep comes after the flash in the file. This program's own flash can come
        // late on a busy machine (how late is printed beside it); the recording is answerable
        // only for the rest, the offset with that lateness taken out.
        const double raw = pair_beep[k] - pair_flash[k];
        const double offset = raw + pair_scheduling[k];
        if (seconds <= 120 || k % 60 == 0 || k + 1 == pairs || std::fabs(offset) > 0.020)
            printf("pair %4zu  flash %8.3f s  beep %8.3f s  offset %+6.1f ms  (flashed %.1f ms after the beep was "
                   "heard; %+.1f ms as found)\n",
                   k, pair_flash[k], pair_beep[k], offset * 1e3, pair_scheduling[k] * 1e3, raw * 1e3);
        worst = std::max(worst, std::fabs(offset));
        worst_raw = std::max(worst_raw, std::fabs(raw));
        over_20ms += std::fabs(offset) > 0.020;
        late_flash = std::max(late_flash, pair_scheduling[k]);
        sum += offset;
        sx += pair_beep[k];
        sy += offset;
        sxx += pair_beep[k] * pair_beep[k];
        sxy += pair_beep[k] * offset;
    }
    const double n = (double)pairs;
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    printf("pairs %zu  mean %+.1f ms  worst |offset| %.1f ms  over 20 ms: %d  drift %+.3f ms/min (%+.1f ms over 30 "
           "min)  latest flash after its beep %.1f ms  worst as found %.1f ms\n",
           pairs, sum / n * 1e3, worst * 1e3, over_20ms, slope * 60e3, slope * 1800e3, late_flash * 1e3,
           worst_raw * 1e3);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
