// The MP4 writer on Windows, and the one place that decides which writer a recording gets: Media
// Foundation's sink writer where it starts and takes the recording's streams, else the portable
// writer (libx264, FFmpeg's AAC encoder, the program's own muxer). Media Foundation gives way
// when it has no H.264 encoder (Wine, "N" editions without the feature pack), refuses a stream
// (its MPEG-4 sink takes one audio stream; a recording with both sources has three), cannot
// begin (a hardware encoder that refuses after the software one failed too), or fails before
// the first second of video is written. Threads as platform/media_writer.h says.
#include "platform/media_writer.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "platform/ffmpeg/ffmpeg_media_writer.h"
#include "platform/windows/mf_media_writer.h"
#include "platform/windows/wide_text.h"

namespace {

constexpr int MAX_AUDIO = 3;
constexpr int LABEL_BYTES = 64;

struct AudioSetup {
    char label[LABEL_BYTES];
    bool enabled;
    int index;  // the stream's index in the writer that writes the file
};

}  // namespace

struct MediaWriter {
    MediaWriterChoice choice;
    char path[WIDE_PATH_UNITS];
    // The streams as the caller added them, so that the portable writer can take over with the same.
    bool has_video;
    int width, height, fps;
    int64_t bitrate;
    AudioSetup audio[MAX_AUDIO];
    int audio_count;
    bool begun;
    // Finalizing has begun: a late write that fails is no reason to hand anything over.
    std::atomic<bool> finalizing;
    // The writer of the file: Media Foundation's until it gives way, then the portable one.
    MfWriter* mf;
    FfmpegWriter* portable;
    // Every call holds it shared; the hand-over holds it alone, so no call is inside the writer
    // that goes away.
    std::shared_mutex handing_over;
    int abandoned_frames;  // slots Media Foundation had taken when it gave way: dropped ones now
};

namespace {

// The portable writer takes the recording over from Media Foundation: Media Foundation's file
// goes, the portable writer makes it anew under the same name with the same streams (begun if
// the recording had begun). Only where the choice allows it and Media Foundation still writes.
// With the hand-over lock held alone (or during set-up, which has one thread).
bool writer_hand_over(MediaWriter* w) {
    if (w->choice != MEDIA_WRITER_AUTO || !w->mf || w->finalizing.load()) return false;
    w->abandoned_frames = mf_writer_video_frames(w->mf) + mf_writer_dropped_video_frames(w->mf);
    mf_writer_abandon(w->mf);
    w->mf = nullptr;
    w->portable = ffmpeg_writer_create(w->path, nullptr);
    bool ok = w->portable != nullptr;
    if (ok && w->has_video) ok = ffmpeg_writer_add_video_stream(w->portable, w->width, w->height, w->fps, w->bitrate) == 0;
    for (int i = 0; ok && i < w->audio_count; i++) {
        w->audio[i].index = ffmpeg_writer_add_audio_stream(w->portable, w->audio[i].label, w->audio[i].enabled);
        ok = w->audio[i].index >= 0;
    }
    if (ok && w->begun) ok = ffmpeg_writer_begin(w->portable);
    return ok;
}

// Whether a failure of Media Foundation while writing is early enough to hand the recording
// over: less than its first second of video is in the file.
bool writer_failed_early(MediaWriter* w) { return w->mf && mf_writer_video_frames(w->mf) < w->fps; }

// After a call failed in Media Foundation: hands the recording over when that is allowed and
// early enough; true when the call should be made again (on the portable writer).
bool writer_retry_after_failure(MediaWriter* w, std::shared_lock<std::shared_mutex>& shared) {
    if (w->choice != MEDIA_WRITER_AUTO || !w->mf || !writer_failed_early(w)) return false;
    MfWriter* failed = w->mf;
    shared.unlock();
    {
        std::unique_lock<std::shared_mutex> alone(w->handing_over);
        // Another thread may have met the same failure and handed over first.
        if (w->mf == failed) writer_hand_over(w);
    }
    shared.lock();
    return w->portable != nullptr;
}

// The stream index in the writer of the file for the caller's stream (0 video, 1.. audio).
int writer_stream(const MediaWriter* w, int stream) {
    if (stream == 0) return 0;
    if (stream < 1 || stream > w->audio_count) return -1;
    return w->audio[stream - 1].index;
}

}  // namespace

MediaWriter* media_writer_create(const char* path, MediaWriterError* error, MediaWriterChoice choice) {
    if (error) *error = MEDIA_WRITER_CANNOT_CREATE_FILE;
    if (!path) return nullptr;
    MediaWriter* w = new (std::nothrow) MediaWriter{};
    if (!w) return nullptr;
    if (snprintf(w->path, sizeof w->path, "%s", path) >= (int)sizeof w->path) {
        delete w;
        return nullptr;
    }
    w->choice = choice;
    MediaWriterError e = MEDIA_WRITER_NO_ENCODER;
    if (choice != MEDIA_WRITER_PORTABLE) w->mf = mf_writer_create(path, &e);
    // A file that cannot be made is no reason to try another writer; a missing encoder is.
    if (!w->mf && e == MEDIA_WRITER_NO_ENCODER && choice != MEDIA_WRITER_SYSTEM) w->portable = ffmpeg_writer_create(path, &e);
    if (error) *error = e;
    if (!w->mf && !w->portable) {
        delete w;
        return nullptr;
    }
    return w;
}

int media_writer_add_video_stream(MediaWriter* w, int width, int height, int fps, int64_t bitrate) {
    if (!w || w->has_video || w->begun) return -1;
    std::unique_lock<std::shared_mutex> alone(w->handing_over);
    w->width = width;
    w->height = height;
    w->fps = fps;
    w->bitrate = bitrate;
    int index = -1;
    if (w->mf) {
        index = mf_writer_add_video_stream(w->mf, width, height, fps, bitrate);
        if (index == 0) w->has_video = true;
        else if (writer_hand_over(w)) index = ffmpeg_writer_add_video_stream(w->portable, width, height, fps, bitrate);
    } else if (w->portable) {
        index = ffmpeg_writer_add_video_stream(w->portable, width, height, fps, bitrate);
    }
    w->has_video = index == 0;
    return w->has_video ? 0 : -1;
}

int media_writer_add_audio_stream(MediaWriter* w, const char* label, bool enabled) {
    if (!w || !w->has_video || w->begun || w->audio_count >= MAX_AUDIO) return -1;
    std::unique_lock<std::shared_mutex> alone(w->handing_over);
    AudioSetup& a = w->audio[w->audio_count];
    snprintf(a.label, sizeof a.label, "%s", label ? label : "");
    a.enabled = enabled;
    a.index = -1;
    if (w->mf) {
        a.index = mf_writer_add_audio_stream(w->mf, label, enabled);
        if (a.index < 0) {
            // Handed over with this stream among the others.
            w->audio_count++;
            if (writer_hand_over(w)) return w->audio_count;
            w->audio_count--;
            return -1;
        }
    } else if (w->portable) {
        a.index = ffmpeg_writer_add_audio_stream(w->portable, label, enabled);
    }
    if (a.index < 0) return -1;
    return ++w->audio_count;
}

bool media_writer_begin(MediaWriter* w) {
    if (!w || w->begun) return false;
    std::unique_lock<std::shared_mutex> alone(w->handing_over);
    if (w->mf && mf_writer_begin(w->mf)) {
        w->begun = true;
        return true;
    }
    w->begun = true;
    if (w->mf) return writer_hand_over(w);
    if (w->portable && ffmpeg_writer_begin(w->portable)) return true;
    w->begun = false;
    return false;
}

bool media_writer_write_video(MediaWriter* w, int stream, const uint32_t* pixels, int stride_bytes, int64_t time,
                              int64_t duration) {
    if (!w || stream != 0) return false;
    std::shared_lock<std::shared_mutex> shared(w->handing_over);
    if (w->mf) {
        if (mf_writer_write_video(w->mf, 0, pixels, stride_bytes, time, duration)) return true;
        if (!writer_retry_after_failure(w, shared)) return false;
    }
    return ffmpeg_writer_write_video(w->portable, 0, pixels, stride_bytes, time, duration);
}

bool media_writer_write_audio(MediaWriter* w, int stream, const int16_t* samples, int frames, int64_t time) {
    if (!w) return false;
    std::shared_lock<std::shared_mutex> shared(w->handing_over);
    if (w->mf) {
        if (mf_writer_write_audio(w->mf, writer_stream(w, stream), samples, frames, time)) return true;
        if (!writer_retry_after_failure(w, shared)) return false;
    }
    return ffmpeg_writer_write_audio(w->portable, writer_stream(w, stream), samples, frames, time);
}

int media_writer_video_reserve(MediaWriter* w, int64_t time, int64_t duration, bool last) {
    if (!w) return -1;
    std::shared_lock<std::shared_mutex> shared(w->handing_over);
    if (w->mf) {
        const int take = mf_writer_video_reserve(w->mf, time, duration, last);
        if (take >= 0) return take;
        if (!writer_retry_after_failure(w, shared)) return -1;
    }
    return ffmpeg_writer_video_reserve(w->portable, time, duration, last);
}

int media_writer_video_rows(MediaWriter* w, int stream, const uint32_t* band, int stride_bytes, int row0, int row1) {
    if (!w || stream != 0) return -1;
    std::shared_lock<std::shared_mutex> shared(w->handing_over);
    // The system's writer copies whole frames into its samples: the write takes every row.
    if (w->mf) return 0;
    return ffmpeg_writer_video_rows(w->portable, 0, band, stride_bytes, row0, row1);
}

int media_writer_dropped_video_frames(MediaWriter* w) {
    if (!w) return 0;
    std::shared_lock<std::shared_mutex> shared(w->handing_over);
    const int now = w->mf ? mf_writer_dropped_video_frames(w->mf) : ffmpeg_writer_dropped_video_frames(w->portable);
    return now + w->abandoned_frames;
}

int media_writer_video_frames(MediaWriter* w) {
    if (!w) return 0;
    std::shared_lock<std::shared_mutex> shared(w->handing_over);
    return w->mf ? mf_writer_video_frames(w->mf) : ffmpeg_writer_video_frames(w->portable);
}

void media_writer_end_at(MediaWriter* w, int64_t time) {
    if (!w) return;
    std::shared_lock<std::shared_mutex> shared(w->handing_over);
    if (w->mf) mf_writer_end_at(w->mf, time);
    else ffmpeg_writer_end_at(w->portable, time);
}

bool media_writer_finalize(MediaWriter* w) {
    if (!w) return false;
    std::shared_lock<std::shared_mutex> shared(w->handing_over);
    w->finalizing.store(true);
    return w->mf ? mf_writer_finalize(w->mf) : ffmpeg_writer_finalize(w->portable);
}

int media_writer_index_placement(MediaWriter* w) {
    if (!w) return 0;
    std::shared_lock<std::shared_mutex> shared(w->handing_over);
    return w->mf ? mf_writer_index_placement(w->mf) : ffmpeg_writer_index_placement(w->portable);
}

const char* media_writer_name(MediaWriter* w) {
    if (!w) return nullptr;
    std::shared_lock<std::shared_mutex> shared(w->handing_over);
    if (w->mf) return "MEDIA FOUNDATION";
    return w->portable ? "X264" : nullptr;
}

void media_writer_release(MediaWriter* w) {
    if (!w) return;
    mf_writer_release(w->mf);
    ffmpeg_writer_release(w->portable);
    delete w;
}
