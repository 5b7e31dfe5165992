// What `kelo --help` and `kelo --version` print. Main thread, before anything starts.
#include "app/command_line_help.h"

#include "platform/paths.h"

#ifndef KELO_VERSION
// Used only when the build defines no KELO_VERSION of its own. A replacement must also be a string
// literal or char pointer, because print_version passes it to %s; with this default the output is
// "KELO 0".
#define KELO_VERSION "0"
#endif

// The caller picks the stream: main passes stdout and returns 0 before SDL is initialised.
void print_version(FILE* out) { std::fprintf(out, "KELO %s\n", KELO_VERSION); }

// Runs before settings_load, so the recordings line can show only the default folder and mentions
// a chosen one in words.
void print_help(FILE* out) {
    // The places are worked out without creating anything: asking for help changes nothing.
    char config[4096], videos[4096];
    // On failure the buffer is overwritten with ".", so the %s below gets a terminated string;
    // with "/" as separator the settings line then reads ./Morvanta/kelo.ini.
    if (!platform_config_root(config, sizeof config)) std::snprintf(config, sizeof config, ".");
    if (!platform_videos_folder(videos, sizeof videos)) std::snprintf(videos, sizeof videos, ".");
    // The six %s take their arguments strictly in order: the separator in the snapshot path, then
    // config and two separators, then videos and one separator. A new placeholder needs its
    // argument at the matching position, and a literal percent sign must be written twice. The
    // keys and exit statuses are plain text here, so a change to route_key, HOTKEYS or ExitCode
    // has to be repeated by hand.
    std::fprintf(out,
                 "Usage: kelo [--record SECONDS] [--snapshot FOLDER]\n"
                 "\n"
                 "KELO records the screen to MP4 while a virtual camera zooms in and follows the mouse.\n"
                 "\n"
                 "Options:\n"
                 "  --record SECONDS   start recording at once and quit after SECONDS\n"
                 "  --snapshot FOLDER  draw the window off-screen into FOLDER%sKELO.bmp and quit\n"
                 "  --help             show this help and quit\n"
                 "  --version          show the version and quit\n"
                 "\n"
                 "In the window:\n"
                 "  Space              start or stop a recording\n"
                 "  + and -            zoom in and out (1x to 4x)\n"
                 "  G                  choose the region to record\n"
                 "  Ctrl+,             open or close the settings\n"
                 "  ?                  show the keyboard shortcuts\n"
                 "  Esc                close the settings, else hide the window\n"
                 "\n"
                 "Anywhere on the desktop:\n"
                 "  Ctrl+Alt+R         start or stop a recording\n"
                 "  Ctrl+Alt+plus      zoom in\n"
                 "  Ctrl+Alt+minus     zoom out\n"
                 "  Alt+wheel          pan a zoomed recording up and down (with Shift: sideways)\n"
                 "\n"
                 "Closing the window hides it; KELO keeps running in the tray (click the icon to\n"
                 "record, double-click to show the window, Quit in its menu to end). Starting kelo\n"
                 "again while it runs shows the running window.\n"
                 "\n"
                 "Settings:   %s%sMorvanta%skelo.ini\n"
                 "Recordings: %s%sKelo, or the folder chosen in the settings\n"
                 "\n"
                 "Exit status: 0 normally; 16 when a timed recording failed or recorded nothing\n"
                 "(the reason goes to standard error); 17 when the display went away (a running\n"
                 "recording is finished first); 10 to 15 when the window or a snapshot could not be made.\n",
                 PLATFORM_PATH_SEPARATOR, config, PLATFORM_PATH_SEPARATOR, PLATFORM_PATH_SEPARATOR, videos,
                 PLATFORM_PATH_SEPARATOR);
}
