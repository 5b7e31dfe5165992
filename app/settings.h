// The persisted options, their defaults and limits, and the settings file. The main thread
// owns the record; the options a recording reads are its RecordingSettings part.
#pragma once
#include <atomic>
#include <cstdint>

#include "recorder/recording_settings.h"
#include "ui/placement.h"

constexpr int SETTINGS_PATH_BYTES = 4096;
// Room for the whole settings file: the fixed lines and numbers take under 400 bytes, the
// folder at most SETTINGS_OUT_BYTES.
constexpr int SETTINGS_FILE_BYTES = 2048;

// The keys held with the wheel to pan a recording. Alt is the classic choice, but some
// window managers bind Alt+wheel themselves (openbox switches desktops with it).
enum PanModifier : int32_t {
    PAN_MOD_ALT = 0,
    PAN_MOD_SUPER = 1,
    PAN_MOD_CTRL_ALT = 2,
};

struct Settings : RecordingSettings {
    std::atomic<int32_t> marquee;    // non-zero: dashed border on the desktop while recording
    std::atomic<int32_t> invertpan;  // non-zero: Alt+wheel pans the other way
    std::atomic<int32_t> panmod;     // a PanModifier: the keys held with the wheel to pan
    std::atomic<int32_t> zoom;       // index 0..4 into the zoom table
    WindowPlacement window;
    bool has_window;
    PanelPlacement pane;
    bool has_pane;
    char path[SETTINGS_PATH_BYTES];  // the settings file, decided by settings_load
};

extern Settings g_settings;

// Applies the defaults, decides the path, creates the folder and reads the file if any.
void settings_load();
// Writes the whole file (nothing in snapshot mode); failures are silent.
void settings_save();

// The settings file's word for a pan modifier ("alt", "super", "ctrl+alt").
const char* settings_pan_modifier_name(int32_t panmod);

// Parses one settings line (already cut at CR/LF) into g_settings. Exposed for tests.
void settings_apply_line(const char* line);
// Resets g_settings to the defaults (path untouched).
void settings_defaults();
// The placements settings_save writes; the main loop points these at its window and panel.
void settings_set_placement_sources(WindowPlacement (*window)(), PanelPlacement (*pane)());
// Snapshot mode writes nothing.
void settings_set_read_only(bool read_only);
