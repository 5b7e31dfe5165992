// Drives the headless Wayland desktop from the command line, for looking at what a test sees
// and for the benchmarks: each argument group is one step, run in order in one session.
//
//   mutter_remote_tool [shot FILE.ppm] [move X Y] [down] [up] [click] [key KEYSYM] [sleep S]
//                      [share] [cancel]...
// move prints "moved X Y at=<monotonic seconds>" once the compositor took the move; share and
// cancel answer the screen-cast portal's dialog (waiting up to a minute for it).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/mutter_remote.h"

int main(int argc, char** argv) {
    std::string error;
    MutterRemote* r = mutter_remote_open(&error);
    if (!r) {
        fprintf(stderr, "mutter_remote_tool: %s\n", error.c_str());
        return 1;
    }
    int status = 0;
    for (int i = 1; i < argc && status == 0; i++) {
        const char* a = argv[i];
        bool ok = true;
        if (!strcmp(a, "shot") && i + 1 < argc) {
            std::vector<uint32_t> px;
            int32_t w = 0, h = 0;
            ok = mutter_remote_picture(r, &px, &w, &h);
            FILE* f = ok ? fopen(argv[++i], "wb") : nullptr;
            ok = f != nullptr;
            if (f) {
                fprintf(f, "P6\n%d %d\n255\n", w, h);
                for (uint32_t p : px) {
                    const unsigned char rgb[3] = {(unsigned char)(p >> 16), (unsigned char)(p >> 8), (unsigned char)p};
                    fwrite(rgb, 1, 3, f);
                }
                fclose(f);
            }
        } else if (!strcmp(a, "move") && i + 2 < argc) {
            ok = mutter_remote_move(r, atof(argv[i + 1]), atof(argv[i + 2]));
            if (ok) printf("moved %s %s at=%.6f\n", argv[i + 1], argv[i + 2], platform_monotonic_seconds());
            fflush(stdout);
            i += 2;
        } else if (!strcmp(a, "down") || !strcmp(a, "up")) {
            ok = mutter_remote_button(r, a[0] == 'd');
        } else if (!strcmp(a, "click")) {
            ok = mutter_remote_button(r, true) && mutter_remote_button(r, false);
        } else if (!strcmp(a, "key") && i + 1 < argc) {
            ok = mutter_remote_key(r, (uint32_t)strtoul(argv[++i], nullptr, 0));
        } else if (!strcmp(a, "share") || !strcmp(a, "cancel")) {
            ok = mutter_remote_answer_share_dialog(r, a[0] == 's', 60, &error);
            if (!ok) fprintf(stderr, "mutter_remote_tool: %s\n", error.c_str());
        } else if (!strcmp(a, "sleep") && i + 1 < argc) {
            platform_sleep_ms((int)(atof(argv[++i]) * 1000));
        } else {
            fprintf(stderr, "mutter_remote_tool: unknown step %s\n", a);
            status = 2;
        }
        if (!ok && status == 0) {
            fprintf(stderr, "mutter_remote_tool: step %s failed\n", a);
            status = 1;
        }
    }
    mutter_remote_close(r);
    return status;
}
