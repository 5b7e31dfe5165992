// Webcam path costs at 1280x720: making the generated picture alone, reading it through the
// platform layer (decode + BGRA conversion), an MJPEG picture likewise, the copy under the lock,
// and the whole camera thread's CPU at 30 pictures per second.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/settings.h"
#include "platform/clock.h"
#include "platform/video_devices.h"
#include "recorder/camera_capture.h"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
}

namespace {

// A YUYV picture like a webcam's uncompressed mode.
const char* const SOURCE_720P =
    "color=c=0x3060C0:size=1280x720:rate=30,drawbox=x=100:y=40:w=200:h=120:color=0xE0C020:t=fill,format=yuyv422";

double process_cpu_seconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_utime.tv_sec + u.ru_utime.tv_usec * 1e-6 + (double)u.ru_stime.tv_sec +
           u.ru_stime.tv_usec * 1e-6;
}

VideoStream* open_source(const char* format, const std::string& url) {
    video_devices_clear_test_sources();
    video_devices_add_test_source("Bench", format, url.c_str(), false);
    VideoDeviceEntry entry[1];
    if (video_devices_list(entry, 1) != 1) return nullptr;
    int w, h;
    bool bottom_up;
    return video_stream_open(entry, &w, &h, &bottom_up);
}

// The generator alone (what the camera thread pays below only because the source is generated).
void BM_GenerateOnly720p(benchmark::State& state) {
    avdevice_register_all();
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, SOURCE_720P, av_find_input_format("lavfi"), nullptr) < 0) {
        state.SkipWithError("lavfi");
        return;
    }
    AVPacket* packet = av_packet_alloc();
    for (auto _ : state) {
        av_read_frame(ctx, packet);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&ctx);
}
BENCHMARK(BM_GenerateOnly720p)->Unit(benchmark::kMillisecond);

// Generator + decode + YUYV to BGRA conversion: one camera picture through the platform layer.
void BM_ReadYuyv720p(benchmark::State& state) {
    VideoStream* stream = open_source("lavfi", SOURCE_720P);
    if (!stream) {
        state.SkipWithError("open");
        return;
    }
    VideoPicture picture;
    for (auto _ : state) benchmark::DoNotOptimize(video_stream_read(stream, 1000, &picture));
    video_stream_close(stream);
}
BENCHMARK(BM_ReadYuyv720p)->Unit(benchmark::kMillisecond);

// A webcam's MJPEG mode: JPEG decode + full-range YUV 4:2:2 to BGRA (file read from the page cache).
void BM_ReadMjpeg720p(benchmark::State& state) {
    char dir[] = "/tmp/kelo-camera-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("mkdtemp");
        return;
    }
    std::string file = std::string(dir) + "/pictures.mjpeg";
    std::string command = std::string("ffmpeg -nostdin -v error -f lavfi -i 'testsrc2=size=1280x720:rate=30' ") +
                          "-frames:v 60 -pix_fmt yuvj422p -q:v 3 -f mjpeg '" + file + "'";
    if (system(command.c_str()) != 0) {
        state.SkipWithError("ffmpeg");
        return;
    }
    VideoStream* stream = open_source("mjpeg", file);
    VideoPicture picture;
    for (auto _ : state) {
        if (!stream || video_stream_read(stream, 1000, &picture) != VIDEO_READ_PICTURE) {
            state.PauseTiming();
            video_stream_close(stream);
            stream = open_source("mjpeg", file);
            state.ResumeTiming();
            if (stream) video_stream_read(stream, 1000, &picture);
        }
    }
    video_stream_close(stream);
    unlink(file.c_str());
    rmdir(dir);
}
BENCHMARK(BM_ReadMjpeg720p)->Unit(benchmark::kMillisecond);

// The recording thread's copy of the picture under the lock.
void BM_CopyFrame720p(benchmark::State& state) {
    video_devices_clear_test_sources();
    video_devices_add_test_source("Bench", "lavfi", (std::string(SOURCE_720P) + ",realtime").c_str(), false);
    camera_enumerate();
    g_settings.camera.store(0);
    camera_run(true);
    std::vector<uint32_t> copy(1920 * 1080);
    int w = 0, h = 0;
    double end = platform_monotonic_seconds() + 5;
    // Wait for a real picture: the first one is all zero pages, which copy unrealistically fast.
    while (!(camera_copy_frame(copy.data(), (int)copy.size(), &w, &h) && (copy[0] >> 24) == 0xFF) &&
           platform_monotonic_seconds() < end)
        platform_sleep_ms(5);
    for (auto _ : state) {
        benchmark::DoNotOptimize(camera_copy_frame(copy.data(), (int)copy.size(), &w, &h));
        benchmark::ClobberMemory();
    }
    camera_run(false);
}
BENCHMARK(BM_CopyFrame720p)->Unit(benchmark::kMillisecond);

// What the settings panel pays each frame it shows the camera entry: a full listing (here with
// no webcam, so the cost of scanning /dev).
void BM_Enumerate(benchmark::State& state) {
    video_devices_clear_test_sources();
    for (auto _ : state) benchmark::DoNotOptimize(camera_enumerate());
}
BENCHMARK(BM_Enumerate)->Unit(benchmark::kMicrosecond);

// The camera thread running for 10 s on a 1280x720 source paced at 30 pictures per second. The
// process does nothing else meanwhile, so its CPU time is the camera thread's (generator included:
// subtract 30 x BM_GenerateOnly720p per second for a real camera's share).
void BM_CameraThread720p30(benchmark::State& state) {
    video_devices_clear_test_sources();
    const char* source = state.range(0) ? "testsrc2=size=1280x720:rate=30,format=yuyv422" : SOURCE_720P;
    const std::string url = std::string(source) + ",realtime";
    video_devices_add_test_source("Bench", "lavfi", url.c_str(), false);
    camera_enumerate();
    g_settings.camera.store(0);
    for (auto _ : state) {
        double wall0 = platform_monotonic_seconds(), cpu0 = process_cpu_seconds();
        camera_run(true);
        platform_sleep_ms(10000);
        camera_run(false);
        double wall = platform_monotonic_seconds() - wall0, cpu = process_cpu_seconds() - cpu0;
        state.SetIterationTime(wall);
        state.counters["cpu_percent_of_a_core"] = 100.0 * cpu / wall;
    }
}
BENCHMARK(BM_CameraThread720p30)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("testsrc2")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
