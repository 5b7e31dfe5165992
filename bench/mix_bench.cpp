// What the default mix track costs: the two sources summed by the mix and the sum encoded
// to AAC and muxed by the real media writer, on the thread that feeds it (an audio thread in
// a recording). Reported as a share of one core per second of sound, beside the cost of one
// plain audio track (encoding without the sum) for comparison.
//
//   mix_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/media_writer.h"
#include "recorder/audio_capture.h"

namespace {

constexpr int RATE = 48000;
constexpr int PACKET = 480;  // 10 ms, as the audio threads deliver
constexpr int SECONDS = 60;

double thread_cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

std::vector<int16_t> tone(double hz, double amplitude) {
    std::vector<int16_t> s((size_t)RATE * 2);
    for (int i = 0; i < RATE; i++) s[2 * i] = s[2 * i + 1] = (int16_t)(amplitude * 32767 * std::sin(2 * M_PI * hz * i / RATE));
    return s;
}

MediaWriter* one_track_writer(const std::string& path) {
    MediaWriter* w = media_writer_create(path.c_str(), nullptr);
    if (!w) return nullptr;
    if (media_writer_add_video_stream(w, 64, 64, 30, 100000) != 0 ||
        media_writer_add_audio_stream(w, AUDIO_LABEL_MIX, true) != 1 || !media_writer_begin(w)) {
        media_writer_release(w);
        return nullptr;
    }
    return w;
}

// mix: both sources through the mix into the track; otherwise one source straight into it.
void run(benchmark::State& state, bool mix) {
    const std::string path = "/tmp/kelo-mix-bench-" + std::to_string(getpid()) + ".mp4";
    std::vector<int16_t> system = tone(440, 0.3), microphone = tone(880, 0.3);
    for (auto _ : state) {
        unlink(path.c_str());
        MediaWriter* w = one_track_writer(path);
        if (!w) {
            state.SkipWithError("writer refused");
            return;
        }
        AudioMix m{};
        if (mix && !audio_mix_init(&m, w, 1)) {
            state.SkipWithError("no memory");
            return;
        }
        const double cpu0 = thread_cpu_seconds();
        for (int64_t at = 0; at < (int64_t)SECONDS * RATE; at += PACKET) {
            const int16_t* s = system.data() + (at % RATE) * 2;
            const int16_t* mic = microphone.data() + (at % RATE) * 2;
            if (mix) {
                audio_mix_add(&m, AUDIO_MIX_INPUT_SYSTEM, at, s, PACKET);
                audio_mix_add(&m, AUDIO_MIX_INPUT_MICROPHONE, at, mic, PACKET);
            } else {
                media_writer_write_audio(w, 1, s, PACKET, audio_position_to_time(at));
            }
        }
        if (mix) audio_mix_finish(&m);
        const double cpu = thread_cpu_seconds() - cpu0;
        state.counters["cpu_pct_of_core"] = cpu / SECONDS * 100;
        media_writer_finalize(w);
        media_writer_release(w);
        if (mix) audio_mix_free(&m);
    }
    unlink(path.c_str());
}

void BM_MixTrack(benchmark::State& state) { run(state, true); }
void BM_PlainTrack(benchmark::State& state) { run(state, false); }

}  // namespace

BENCHMARK(BM_MixTrack)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTrack)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
