// Monitor capture on Wayland sessions through org.freedesktop.portal.ScreenCast (sd-bus on a
// private session-bus connection) and the PipeWire stream it hands over. The portal asks the
// user once; its restore token, kept in a file beside the settings file, lets later recordings
// start without asking. Recording thread only (the stream has PipeWire's thread of its own).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/capture_area.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/linux/desktop_portal.h"
#include "platform/linux/pipewire_stream.h"
#include "platform/linux/screen_capture_linux.h"
#include "platform/paths.h"

namespace {

constexpr char SCREENCAST_INTERFACE[] = "org.freedesktop.portal.ScreenCast";
constexpr char TOKEN_FILE[] = "screencast-token";
constexpr size_t TOKEN_MAX = 256;  // a longer token is not kept (the dialog then comes again)
constexpr size_t PATH_MAX_BYTES = 1024;
// The portal's answers to requests that need no user: they come within milliseconds.
constexpr int QUICK_REPLY_MS = 10000;
// The dialog: the user may take a while; after this it is closed and the start refused.
constexpr int DIALOG_WAIT_MS = 180000;
// A Start that has not answered within this is showing its dialog.
constexpr int ASKING_AFTER_MS = 300;
constexpr int FIRST_PICTURE_MS = 10000;
// A picture waits at most about one frame slot to be shown after the one before it; after the
// recording was held up, older waiting pictures give way to the newest, or working off the
// backlog would show the desktop late against the sound.
constexpr double PICTURE_WAIT_MAX_SECONDS = 0.040;
constexpr uint64_t CALL_TIMEOUT_US = 10u * 1000u * 1000u;
constexpr uint32_t SOURCE_MONITOR = 1;
constexpr uint32_t CURSOR_HIDDEN = 1, CURSOR_METADATA = 4;
constexpr uint32_t PERSIST_UNTIL_REVOKED = 2;
// The desktop's own Stop ends the compositor's stream and then, through the portal, closes our
// session: the stream's end may come first, and its reason follows within this.
constexpr int CLOSED_AFTER_STREAM_MS = 2000;
// PipeWire answers a round trip within milliseconds while it runs.
constexpr int DAEMON_ANSWER_MS = 1000;

// One portal request's outcome, filled by its Response signal.
struct PortalReply {
    bool arrived;
    uint32_t response;  // 0 granted, 1 cancelled by the user, 2 ended otherwise
    char session_handle[PATH_MAX_BYTES];
    char restore_token[TOKEN_MAX];
    bool has_stream;
    uint32_t node;
    int32_t x, y, w, h;  // the monitor's place and size in the desktop (w, h 0: not said)
};

}  // namespace

struct PortalScreenCapture {
    sd_bus* bus;
    const ScreenCaptureOpening* opening;  // while opening: the flag to raise while asking
    sd_bus_slot* owner_slot;    // the portal's name owner changing
    sd_bus_slot* closed_slot;   // the session closed by the desktop
    char session[PATH_MAX_BYTES];
    bool portal_gone;
    bool session_closed;        // the desktop closed the session (its Closed signal)
    const std::atomic<int32_t>* stop;  // the recording's stop request
    int ending;                 // a ScreenCaptureResult once the capture has ended, else 0
    PwFrameStream* stream;
    ScreenCaptureMonitor monitor;
    bool grabbed_any;
    double granted_at;          // when Start answered with the grant (platform_monotonic_seconds)
    double first_picture_at;    // when the stream's first picture had come
    uint32_t* images[SCREEN_CAPTURE_IMAGES];
};

namespace {

// ---- the restore token

bool token_valid(const char* token) {
    size_t n = strlen(token);
    if (n == 0 || n >= TOKEN_MAX) return false;
    for (size_t i = 0; i < n; i++)
        if (token[i] <= ' ' || token[i] > '~') return false;
    return true;
}

void token_load(char* token) {
    token[0] = 0;
    char path[PATH_MAX_BYTES];
    if (!portal_restore_token_path(path, sizeof path)) return;
    FILE* f = platform_file_open(path, "rb");
    if (!f) return;
    size_t n = fread(token, 1, TOKEN_MAX - 1, f);
    fclose(f);
    token[n] = 0;
    while (n > 0 && (token[n - 1] == '\n' || token[n - 1] == '\r')) token[--n] = 0;
    if (!token_valid(token)) token[0] = 0;
}

// Written to a new file only the user may read (the token grants screen access), put on disk
// and moved over the old one, so a crash leaves either the old token or the new one.
void token_store(const char* token) {
    char path[PATH_MAX_BYTES], temp[PATH_MAX_BYTES + 8];
    if (!token_valid(token) || !portal_restore_token_path(path, sizeof path)) return;
    if (snprintf(temp, sizeof temp, "%s.new", path) >= (int)sizeof temp) return;
    unlink(temp);
    int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        unlink(temp);
        return;
    }
    const bool written = fprintf(f, "%s\n", token) > 0;
    const bool committed = platform_file_commit(f);
    if (fclose(f) != 0 || !written || !committed || !platform_file_replace(temp, path)) unlink(temp);
}

// ---- talking to the portal

int on_name_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (name && strcmp(name, PORTAL_NAME) == 0 && (!new_owner || !new_owner[0]))
        static_cast<PortalScreenCapture*>(userdata)->portal_gone = true;
    return 0;
}

int on_session_closed(sd_bus_message*, void* userdata, sd_bus_error*) {
    PortalScreenCapture* c = static_cast<PortalScreenCapture*>(userdata);
    c->session_closed = true;
    c->session[0] = 0;  // nothing left to close
    return 0;
}

// Reads the streams array a(ua{sv}) of Start's results: the first stream's node and place.
int read_streams(sd_bus_message* m, PortalReply* reply) {
    int r = sd_bus_message_enter_container(m, 'a', "(ua{sv})");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'r', "ua{sv}")) > 0) {
        uint32_t node = 0;
        if ((r = sd_bus_message_read(m, "u", &node)) < 0) return r;
        const bool first = !reply->has_stream;
        if (first) {
            reply->has_stream = true;
            reply->node = node;
        }
        if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return r;
        while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
            const char* key = nullptr;
            if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
            int32_t a = 0, b = 0;
            if (first && (strcmp(key, "position") == 0 || strcmp(key, "size") == 0) &&
                sd_bus_message_read(m, "v", "(ii)", &a, &b) >= 0) {
                if (key[0] == 'p') {
                    reply->x = a;
                    reply->y = b;
                } else {
                    reply->w = a;
                    reply->h = b;
                }
            } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
                return r;
            }
            if ((r = sd_bus_message_exit_container(m)) < 0) return r;
        }
        if (r < 0) return r;
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;  // a{sv}
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;  // (ua{sv})
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

int on_response(sd_bus_message* m, void* userdata, sd_bus_error*) {
    PortalReply* reply = static_cast<PortalReply*>(userdata);
    reply->arrived = true;
    reply->response = 2;
    uint32_t response = 2;
    if (sd_bus_message_read(m, "u", &response) < 0) return 0;
    reply->response = response;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0) return 0;
        const char* text = nullptr;
        if (strcmp(key, "session_handle") == 0) {
            // A string on this interface version, an object path on some others.
            char type = 0;
            const char* contents = nullptr;
            if (sd_bus_message_peek_type(m, &type, &contents) < 0 || !contents) return 0;
            if (sd_bus_message_read(m, "v", contents, &text) >= 0 && text)
                snprintf(reply->session_handle, sizeof reply->session_handle, "%s", text);
        } else if (strcmp(key, "restore_token") == 0) {
            if (sd_bus_message_read(m, "v", "s", &text) >= 0 && text && strlen(text) < TOKEN_MAX)
                snprintf(reply->restore_token, sizeof reply->restore_token, "%s", text);
        } else if (strcmp(key, "streams") == 0) {
            if (sd_bus_message_enter_container(m, 'v', "a(ua{sv})") < 0) return 0;
            if (read_streams(m, reply) < 0) return 0;
            if (sd_bus_message_exit_container(m) < 0) return 0;
        } else if (sd_bus_message_skip(m, "v") < 0) {
            return 0;
        }
        if (sd_bus_message_exit_container(m) < 0) return 0;
    }
    return 0;
}

bool portal_stop_asked(const PortalScreenCapture* c) { return c->stop && c->stop->load() != 0; }

void portal_set_asking(PortalScreenCapture* c, bool asking) {
    if (c->opening && c->opening->asking_user) c->opening->asking_user->store(asking ? 1 : 0);
}

// Runs the connection until flag is set or the time is up; false on time-out or a broken bus.
bool bus_run_until(PortalScreenCapture* c, const bool* flag, int timeout_ms) {
    const double deadline = platform_monotonic_seconds() + timeout_ms / 1000.0;
    while (!*flag) {
        int r = sd_bus_process(c->bus, nullptr);
        if (r < 0) return false;
        if (r > 0) continue;
        if (c->portal_gone || c->session_closed) return false;
        const double left = deadline - platform_monotonic_seconds();
        if (left <= 0) return false;
        if (sd_bus_wait(c->bus, (uint64_t)(std::min(left, 0.1) * 1e6)) < 0) return false;
    }
    return true;
}

enum CallKind { CALL_CREATE_SESSION, CALL_SELECT_SOURCES, CALL_START };

// One portal request: subscribes to its answer first (so it cannot be missed), calls, waits.
// Returns false when the call failed or no answer came in time; then *reply->arrived tells
// whether the portal answered at all.
bool portal_request(PortalScreenCapture* c, CallKind kind, const char* restore_token, uint32_t cursor_mode,
                    int wait_ms, PortalReply* reply) {
    *reply = PortalReply{};
    char token[32], path[PATH_MAX_BYTES];
    static std::atomic<int> requests{0};
    snprintf(token, sizeof token, "kelo%d_%d", (int)getpid(), ++requests);
    if (!portal_request_path(c->bus, token, path, sizeof path)) return false;
    sd_bus_slot* slot = nullptr;
    // Only the portal may answer: any client on the bus can send a signal to this path.
    if (sd_bus_match_signal(c->bus, &slot, PORTAL_NAME, path, PORTAL_REQUEST_INTERFACE, "Response", on_response, reply) < 0)
        return false;
    sd_bus_message* m = nullptr;
    sd_bus_message* answer = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    static const char* const METHODS[] = {"CreateSession", "SelectSources", "Start"};
    int r = sd_bus_message_new_method_call(c->bus, &m, PORTAL_NAME, PORTAL_PATH, SCREENCAST_INTERFACE, METHODS[kind]);
    if (r >= 0 && kind == CALL_CREATE_SESSION) {
        // Unique within the process too: a session of an earlier recording may still be closing.
        static std::atomic<int> sessions{0};
        char session_token[32];
        snprintf(session_token, sizeof session_token, "kelo%d_%d", (int)getpid(), ++sessions);
        r = sd_bus_message_append(m, "a{sv}", 2, "handle_token", "s", token, "session_handle_token", "s", session_token);
    } else if (r >= 0 && kind == CALL_SELECT_SOURCES) {
        r = sd_bus_message_append(m, "o", c->session);
        if (r >= 0 && restore_token && restore_token[0])
            r = sd_bus_message_append(m, "a{sv}", 6, "handle_token", "s", token, "types", "u", SOURCE_MONITOR,
                                      "multiple", "b", 0, "cursor_mode", "u", cursor_mode, "persist_mode", "u",
                                      PERSIST_UNTIL_REVOKED, "restore_token", "s", restore_token);
        else if (r >= 0)
            r = sd_bus_message_append(m, "a{sv}", 5, "handle_token", "s", token, "types", "u", SOURCE_MONITOR,
                                      "multiple", "b", 0, "cursor_mode", "u", cursor_mode, "persist_mode", "u",
                                      PERSIST_UNTIL_REVOKED);
    } else if (r >= 0) {
        r = sd_bus_message_append(m, "os", c->session, "");
        if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 1, "handle_token", "s", token);
    }
    if (r >= 0) r = sd_bus_call(c->bus, m, CALL_TIMEOUT_US, &error, &answer);
    sd_bus_message_unref(m);
    sd_bus_message_unref(answer);
    sd_bus_error_free(&error);
    bool ok = r >= 0;
    if (ok && kind == CALL_START) {
        // Start answers at once where a kept grant stands; one that takes longer is a dialog,
        // and the user is being asked. A stop meanwhile waits for the user's answer: closing
        // the request from here, or the session under the open dialog, crashes GNOME 43's
        // portal backend, and the dialog is the user's to answer anyway.
        ok = bus_run_until(c, &reply->arrived, ASKING_AFTER_MS);
        if (!ok && !reply->arrived && !c->portal_gone) {
            portal_set_asking(c, true);
            ok = bus_run_until(c, &reply->arrived, wait_ms);
            portal_set_asking(c, false);
        }
    } else if (ok) {
        ok = bus_run_until(c, &reply->arrived, wait_ms);
    }
    if (r >= 0 && !reply->arrived && !c->portal_gone) {
        // No answer in minutes (a dialog left open): closing the request closes its dialog.
        sd_bus_call_method(c->bus, PORTAL_NAME, path, PORTAL_REQUEST_INTERFACE, "Close", nullptr, nullptr, "");
    }
    sd_bus_slot_unref(slot);
    return ok;
}

uint32_t portal_cursor_modes(PortalScreenCapture* c) {
    uint32_t modes = 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_get_property_trivial(c->bus, PORTAL_NAME, PORTAL_PATH, SCREENCAST_INTERFACE, "AvailableCursorModes",
                                &error, 'u', &modes);
    sd_bus_error_free(&error);
    return modes;
}

int portal_open_remote(PortalScreenCapture* c) {
    sd_bus_message* answer = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int fd = -1;
    if (sd_bus_call_method(c->bus, PORTAL_NAME, PORTAL_PATH, SCREENCAST_INTERFACE, "OpenPipeWireRemote", &error,
                           &answer, "oa{sv}", c->session, 0) >= 0) {
        int borrowed = -1;
        // The message owns its descriptor; ours is a copy.
        if (sd_bus_message_read(answer, "h", &borrowed) >= 0 && borrowed >= 0)
            fd = fcntl(borrowed, F_DUPFD_CLOEXEC, 3);
    }
    sd_bus_message_unref(answer);
    sd_bus_error_free(&error);
    return fd;
}

void portal_close_session(PortalScreenCapture* c) {
    if (!c->bus || !c->session[0] || c->portal_gone) return;
    sd_bus_call_method(c->bus, PORTAL_NAME, c->session, PORTAL_SESSION_INTERFACE, "Close", nullptr, nullptr, "");
    c->session[0] = 0;
}

void portal_release(PortalScreenCapture* c) {
    if (c->stream && getenv("KELO_CAPTURE_STATS")) {
        // For the benchmark: what the stream brought, beside what reached the file.
        const PwFrameStreamCounts k = pw_frame_stream_counts(c->stream);
        fprintf(stderr,
                "capture_stats stream_pictures=%lld copied=%lld changed=%lld shown=%lld passed_over=%lld "
                "cursor_updates=%lld granted_at=%.6f first_picture_at=%.6f\n",
                (long long)k.pictures, (long long)k.copied, (long long)k.changed, (long long)k.shown,
                (long long)k.passed_over, (long long)k.cursor_updates, c->granted_at, c->first_picture_at);
    }
    pw_frame_stream_close(c->stream);
    c->stream = nullptr;
    portal_close_session(c);
    sd_bus_slot_unref(c->closed_slot);
    sd_bus_slot_unref(c->owner_slot);
    if (c->bus) sd_bus_flush_close_unref(c->bus);
    for (uint32_t*& image : c->images) {
        free(image);
        image = nullptr;
    }
    delete c;
}

ScreenCaptureOpenError portal_connect(PortalScreenCapture* c) {
    if (sd_bus_open_user(&c->bus) < 0) return SCREEN_CAPTURE_NO_DESKTOP;
    // A portal that hangs must not hold the recording's start or end for long.
    sd_bus_set_method_call_timeout(c->bus, CALL_TIMEOUT_US);
    // The portal going away (it crashed, the session ended) must end the recording.
    char match[256];
    snprintf(match, sizeof match,
             "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
             "member='NameOwnerChanged',arg0='%s'",
             PORTAL_NAME);
    if (sd_bus_add_match(c->bus, &c->owner_slot, match, on_name_owner_changed, c) < 0) return SCREEN_CAPTURE_NO_DESKTOP;
    uint32_t version = 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_get_property_trivial(c->bus, PORTAL_NAME, PORTAL_PATH, SCREENCAST_INTERFACE, "version", &error,
                                        'u', &version);
    sd_bus_error_free(&error);
    // Version 4 brought the restore token; without it every start would ask again, still works.
    if (r < 0 || version < 2) return SCREEN_CAPTURE_NO_DESKTOP;

    PortalReply reply{};
    if (!portal_request(c, CALL_CREATE_SESSION, nullptr, 0, QUICK_REPLY_MS, &reply) || reply.response != 0 ||
        !reply.session_handle[0])
        return SCREEN_CAPTURE_NO_DESKTOP;
    snprintf(c->session, sizeof c->session, "%s", reply.session_handle);
    sd_bus_match_signal(c->bus, &c->closed_slot, PORTAL_NAME, c->session, PORTAL_SESSION_INTERFACE, "Closed", on_session_closed,
                        c);

    // The pointer as metadata beside the picture: the image must not contain it (the
    // recording draws its own), and the zoom follows its position.
    const uint32_t cursor_mode = (portal_cursor_modes(c) & CURSOR_METADATA) ? CURSOR_METADATA : CURSOR_HIDDEN;
    char token[TOKEN_MAX];
    token_load(token);
    if (!portal_request(c, CALL_SELECT_SOURCES, version >= 4 ? token : nullptr, cursor_mode, QUICK_REPLY_MS, &reply) ||
        reply.response != 0)
        return reply.arrived ? SCREEN_CAPTURE_DENIED : SCREEN_CAPTURE_NO_DESKTOP;
    // Start shows the dialog unless the token still stands for a grant.
    const bool answered = portal_request(c, CALL_START, nullptr, 0, DIALOG_WAIT_MS, &reply);
    // Stopped while the user was asked: whatever the answer, nothing is recorded (and a grant
    // just given is kept for the next start).
    if (reply.arrived && portal_stop_asked(c)) {
        if (reply.response == 0 && reply.restore_token[0]) token_store(reply.restore_token);
        return SCREEN_CAPTURE_STOPPED;
    }
    if (!answered || reply.response != 0) {
        // A refused or cancelled dialog, or one left unanswered.
        return reply.arrived || !c->portal_gone ? SCREEN_CAPTURE_DENIED : SCREEN_CAPTURE_NO_DESKTOP;
    }
    c->granted_at = platform_monotonic_seconds();
    if (!reply.has_stream) return SCREEN_CAPTURE_NO_MONITOR;
    // Every start hands out a new token; the old one is spent.
    if (reply.restore_token[0]) token_store(reply.restore_token);

    const int fd = portal_open_remote(c);
    if (fd < 0) return SCREEN_CAPTURE_NO_DEVICE;
    int32_t w = 0, h = 0;
    PwFrameStreamOpenError stream_error = PW_FRAME_STREAM_OK;
    c->stream = pw_frame_stream_open(fd, reply.node, FIRST_PICTURE_MS, &w, &h, &stream_error);
    if (!c->stream) return stream_error == PW_FRAME_STREAM_NO_MEMORY ? SCREEN_CAPTURE_NO_BUFFER : SCREEN_CAPTURE_NO_DEVICE;
    c->first_picture_at = platform_monotonic_seconds();
    if (getenv("KELO_CAPTURE_STATS")) pw_frame_stream_count_changes(c->stream);
    c->monitor = ScreenCaptureMonitor{reply.x, reply.y, w, h};
    for (uint32_t*& image : c->images) {
        image = static_cast<uint32_t*>(malloc((size_t)w * h * 4));
        if (!image) return SCREEN_CAPTURE_NO_BUFFER;
    }
    return SCREEN_CAPTURE_OPEN_OK;
}

// Whether the capture goes on (SCREEN_CAPTURE_NEW_IMAGE), was ended by the user from the desktop
// (SCREEN_CAPTURE_ENDED) or was lost (SCREEN_CAPTURE_ACCESS_LOST). The desktop's own Stop (GNOME's
// screen-sharing indicator) ends the compositor's stream and closes the session while PipeWire
// runs on. The portal or its backend going away ends the stream with no Closed signal; PipeWire
// going away ends it too, with a Closed that only follows from it - PipeWire then no longer
// answers us.
ScreenCaptureResult portal_condition(PortalScreenCapture* c) {
    if (c->ending) return (ScreenCaptureResult)c->ending;
    if (c->bus) {
        // Signals that came in meanwhile (the portal gone, the session closed).
        while (sd_bus_process(c->bus, nullptr) > 0) {
        }
        if (sd_bus_is_open(c->bus) <= 0) c->portal_gone = true;
    }
    if (!c->portal_gone && !c->session_closed && pw_frame_stream_alive(c->stream)) return SCREEN_CAPTURE_NEW_IMAGE;
    bool ended = false;
    if (!c->portal_gone && pw_frame_stream_daemon_answers(c->stream, DAEMON_ANSWER_MS)) {
        // The stream went first: the session's Closed, if the user stopped, is on its way.
        if (!c->session_closed) bus_run_until(c, &c->session_closed, CLOSED_AFTER_STREAM_MS);
        ended = c->session_closed && !c->portal_gone;
    }
    // A stop asked for meanwhile cut the wait short: the capture is lost all the same, and
    // asked again, the answer stays.
    c->ending = ended ? SCREEN_CAPTURE_ENDED : SCREEN_CAPTURE_ACCESS_LOST;
    return (ScreenCaptureResult)c->ending;
}

}  // namespace

bool portal_restore_token_path(char* out, size_t capacity) {
    char root[PATH_MAX_BYTES];
    if (!platform_config_root(root, sizeof root)) return false;
    // The settings folder (the one kelo.ini is in); it may not exist yet on a first start.
    char folder[PATH_MAX_BYTES];
    if (snprintf(folder, sizeof folder, "%s/Morvanta", root) >= (int)sizeof folder) return false;
    platform_create_folder(folder);
    return snprintf(out, capacity, "%s/%s", folder, TOKEN_FILE) < (int)capacity;
}

PortalScreenCapture* portal_screen_capture_open(ScreenCaptureMonitor* monitor, ScreenCaptureOpenError* error,
                                                const ScreenCaptureOpening* opening) {
    PortalScreenCapture* c = new (std::nothrow) PortalScreenCapture{};
    if (!c) {
        if (error) *error = SCREEN_CAPTURE_NO_BUFFER;
        return nullptr;
    }
    c->opening = opening;
    c->stop = opening ? opening->stop : nullptr;
    const ScreenCaptureOpenError result = portal_connect(c);
    c->opening = nullptr;
    if (result != SCREEN_CAPTURE_OPEN_OK) {
        portal_release(c);
        if (error) *error = result;
        return nullptr;
    }
    if (monitor) *monitor = c->monitor;
    if (error) *error = SCREEN_CAPTURE_OPEN_OK;
    return c;
}

const char* portal_screen_capture_open_error_text(ScreenCaptureOpenError error) {
    switch (error) {
    case SCREEN_CAPTURE_NO_DESKTOP: return "NO SCREEN PORTAL";
    case SCREEN_CAPTURE_NO_MONITOR: return "NO DISPLAY";
    case SCREEN_CAPTURE_NO_DEVICE: return "NO PIPEWIRE";
    case SCREEN_CAPTURE_DENIED: return "CAPTURE DENIED";
    case SCREEN_CAPTURE_OPEN_OK:
    case SCREEN_CAPTURE_NO_BUFFER:
    default: return "OUT OF MEMORY";
    }
}

ScreenCaptureResult portal_screen_capture_wait(PortalScreenCapture* c, int timeout_ms) {
    if (!c) return SCREEN_CAPTURE_ACCESS_LOST;
    const double deadline = platform_monotonic_seconds() + std::max(timeout_ms, 0) / 1000.0;
    for (;;) {
        const ScreenCaptureResult condition = portal_condition(c);
        if (condition != SCREEN_CAPTURE_NEW_IMAGE) return condition;
        const double left_ms = (deadline - platform_monotonic_seconds()) * 1000.0;
        if (left_ms <= 0) return SCREEN_CAPTURE_TIMEOUT;
        // Woken by the bus (the portal's signals) or by the stream (a loss).
        pollfd fds[2] = {{sd_bus_get_fd(c->bus), (short)sd_bus_get_events(c->bus), 0},
                         {pw_frame_stream_event_fd(c->stream), POLLIN, 0}};
        if (poll(fds, 2, (int)std::ceil(left_ms)) > 0 && (fds[1].revents & POLLIN)) {
            // A new picture (taken in by the next grab) or a loss (seen at the loop's top).
            pw_frame_stream_drain_events(c->stream);
        }
    }
}

bool portal_screen_capture_changed(PortalScreenCapture* c, ScreenRect) {
    // The compositor sends a picture only when something changed, but says nothing about
    // where: any new picture may change any rectangle.
    if (!c || !c->stream || !c->grabbed_any) return true;
    return pw_frame_stream_waiting(c->stream) > 0;
}

ScreenCaptureResult portal_screen_capture_grab(PortalScreenCapture* c, int index, ScreenRect rect, ScreenImage* image) {
    if (!c) return SCREEN_CAPTURE_ACCESS_LOST;
    const ScreenCaptureResult condition = portal_condition(c);
    if (condition != SCREEN_CAPTURE_NEW_IMAGE) return condition;
    if (index < 0 || index >= SCREEN_CAPTURE_IMAGES || !c->images[index]) return SCREEN_CAPTURE_ERROR;
    const ScreenRect r = capture_area_clip(c->monitor, rect);
    // One picture a grab, in order: a picture that came right after another is shown a frame
    // later rather than never.
    pw_frame_stream_show_next(c->stream, PICTURE_WAIT_MAX_SECONDS);
    if (!pw_frame_stream_copy(c->stream, r.x, r.y, r.w, r.h, c->images[index], r.w)) return SCREEN_CAPTURE_ERROR;
    c->grabbed_any = true;
    if (image) *image = ScreenImage{c->images[index], r.w, r};
    return SCREEN_CAPTURE_NEW_IMAGE;
}

bool portal_screen_capture_regain(PortalScreenCapture* c) {
    // A portal or stream that went away does not come back for this session; a new one would
    // need the user's consent again (or a token the portal may no longer honour). The
    // recording then ends with what it has.
    if (!c || portal_condition(c) != SCREEN_CAPTURE_NEW_IMAGE) return false;
    c->grabbed_any = false;
    return true;
}

bool portal_screen_capture_pointer(PortalScreenCapture* c, int32_t* x, int32_t* y, bool* left_down) {
    if (!c || !c->stream) return false;
    // Wayland gives no pointer buttons outside our own windows: no click is ever reported.
    *left_down = false;
    int32_t px = 0, py = 0;
    if (!pw_frame_stream_pointer(c->stream, &px, &py, nullptr)) {
        // Before the first metadata the pointer is unknown: the middle of the monitor keeps
        // the camera still and centred.
        px = c->monitor.width / 2;
        py = c->monitor.height / 2;
    }
    *x = c->monitor.left + px;
    *y = c->monitor.top + py;
    return true;
}

void portal_screen_capture_close(PortalScreenCapture* c) {
    if (c) portal_release(c);
}
