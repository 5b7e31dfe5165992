// The MP4 writer of a recording: one H.264 video stream (index 0) and up to three AAC
// streams, fed from up to three threads at once (the recording thread and the audio
// threads); the backend serializes the calls itself.
// Contract:
//  - Times are 64-bit, in 100-ns units, on the recording's time base (0 = the recording's
//    clock origin). Video frames arrive as top-down 32-bit BGRA (0xAARRGGBB).
//  - Audio arrives as interleaved signed 16-bit stereo at 48 kHz, each packet stamped with
//    the time its first frame was captured. The writer keeps every audio stream continuous:
//    a packet that starts later than the end of the previous one is preceded by silence,
//    one that overlaps it loses the overlapping frames.
//  - Writing video must not stall the caller on encoding: a backend may convert the picture
//    on the caller's thread (a bounded, fixed cost) but encodes on its own thread behind a
//    bounded queue. Video is written by one thread at a time. When the encoder falls behind
//    the queue drops frames (the previous picture lasts a slot longer), spread evenly rather
//    than in one run, and counts them; that is not a write failure. A caller may ask before
//    composing a frame whether it will be taken (media_writer_video_reserve).
//  - Every audio stream is carried on with silence to the end of the recording at finalize
//    (the end of the video, or media_writer_end_at), so a source that never delivered still
//    leaves its (silent) track; nothing is presented after that end.
//  - media_writer_create never replaces an existing file.
//  - Each audio stream carries a label that players show (the track's name) and is either
//    enabled (played by default) or an alternative left off; all audio streams are
//    alternatives of one another, so a player plays one of them.
//  - A file that is killed mid-recording stays playable up to about the last second and
//    tells players how long it is; media_writer_finalize turns it into an ordinary MP4 in
//    seconds whatever its length, without a second copy of the media on the disk.
//  - Any failure to write (disk full, folder gone) makes every later write return false;
//    media_writer_finalize still closes the file so that what was written stays playable.
//  - A file that ends up without a single video frame (stopped at once, or a disk that was
//    full from the start) is removed at finalize; that alone is no failure.
//  - After media_writer_finalize every write returns false without touching the file, so a
//    late audio thread is harmless; the writer itself must outlive every caller.
//  - Where the system has an encoder of its own beside the portable one (Windows: Media
//    Foundation's sink writer beside libx264 and FFmpeg's AAC encoder), the choice picks
//    between them; one place in the backend decides, and media_writer_name tells which one
//    writes the file. A system with only the portable writer takes every choice as that one.
#pragma once
#include <cstdint>

struct MediaWriter;

enum MediaWriterError {
    MEDIA_WRITER_OK = 0,
    MEDIA_WRITER_CANNOT_CREATE_FILE,  // the path cannot be opened for writing
    MEDIA_WRITER_FILE_EXISTS,         // something (a file, a folder, a link) already has the name
    MEDIA_WRITER_NO_ENCODER,          // the encoder or the container is missing or refused
};

// Which writer a recording uses where the system has two.
enum MediaWriterChoice : int32_t {
    MEDIA_WRITER_AUTO = 0,      // the system's own where it starts and takes the streams, else the portable one
    MEDIA_WRITER_SYSTEM = 1,    // the system's own only (its failures are the recording's)
    MEDIA_WRITER_PORTABLE = 2,  // the portable one only
};

// Opens the output file (UTF-8 path); null with *error set on failure.
MediaWriter* media_writer_create(const char* path, MediaWriterError* error,
                                 MediaWriterChoice choice = MEDIA_WRITER_AUTO);
// Adds the H.264 stream; returns its index (0) or -1.
int media_writer_add_video_stream(MediaWriter* writer, int width, int height, int fps, int64_t bitrate);
// Adds one AAC stream (48 kHz stereo, 192 kbit/s, fed 16-bit PCM) after the video stream,
// labelled `label` (UTF-8), played by default when `enabled`; returns its index or -1.
int media_writer_add_audio_stream(MediaWriter* writer, const char* label, bool enabled);
// Starts the file once every stream is added; false when the writer refuses.
bool media_writer_begin(MediaWriter* writer);
// Queues one frame; false once writing has failed.
bool media_writer_write_video(MediaWriter* writer, int stream, const uint32_t* pixels, int stride_bytes,
                              int64_t time, int64_t duration);
// Writes one audio packet of `frames` stereo frames; false once writing has failed.
bool media_writer_write_audio(MediaWriter* writer, int stream, const int16_t* samples, int frames, int64_t time);
// Whether the video frame for `time` will be taken: 1 yes, the next media_writer_write_video
// gets a place; 0 no, the frame is dropped (and counted) now and must not be written; -1
// writing has failed. last: the recording's final frame, which waits (briefly) for room rather
// than being dropped, so the video lasts until the recording was stopped.
int media_writer_video_reserve(MediaWriter* writer, int64_t time, int64_t duration, bool last);
// Rows [row0, row1) of the frame whose reservation (above) said 1 are final: the writer may take
// them now from `band` (row row0 first, rows stride_bytes apart), while the caller still has
// them in the cache. Bands go top to bottom, each from where the last ended, ending on even rows
// but for the frame's last. Returns 1 when the writer took them, 0 when they are left to the
// media_writer_write_video that follows (whose pixels must then hold them: a writer that takes
// whole frames only, rows out of turn), -1 once writing has failed. The write takes whatever
// rows the bands did not.
int media_writer_video_rows(MediaWriter* writer, int stream, const uint32_t* band, int stride_bytes, int row0,
                            int row1);
// Frames dropped so far because the encoder queue had no room for them.
int media_writer_dropped_video_frames(MediaWriter* writer);
// Video frames that reached the file so far (all of them once finalized).
int media_writer_video_frames(MediaWriter* writer);
// The recording's end, when it is later than its last frame (the frames stalled before the
// stop): every audio track is carried on to it. Without it, the end of the last frame. No
// track presents anything after the end.
void media_writer_end_at(MediaWriter* writer, int64_t time);
// Drains the encoders and completes the file; false when the file could not be completed.
bool media_writer_finalize(MediaWriter* writer);
// After finalize, where the file's index went: 1 before the media (as streaming wants),
// 2 after it (a long recording), 0 none (the file stayed fragmented or is gone).
int media_writer_index_placement(MediaWriter* writer);
// The writer that writes the file, in a few upper-case words for the status line (a fixed
// string); null where the system has only one writer.
const char* media_writer_name(MediaWriter* writer);
// Frees the writer (finalize first to keep the file).
void media_writer_release(MediaWriter* writer);
