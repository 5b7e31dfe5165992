// Content of the floating "SETTINGS" panel: five groups of toggle buttons with their captions,
// the output-folder line and the version text, and the clicks that change the settings.
// Main thread only.
#pragma once
#include <cstddef>

#include <SDL.h>

#include "ui/floating_panel.h"

constexpr int SETTINGS_PANEL_BUTTONS = 13;
// The card's size: 260 wide, and tall enough for the last row, the folder caption and the
// version line (their bottom at 277 units into the content, 7 units of margin below them).
constexpr float SETTINGS_PANEL_WIDTH = 260.0f;
constexpr float SETTINGS_PANEL_HEIGHT = 330.0f;
// Longest camera label in the pixel font, in characters.
constexpr int SETTINGS_CAMERA_LABEL_CHARS = 12;

// The panel's draw callback: captions and the thirteen buttons inside `content`.
void settings_panel_draw(Canvas* canvas, FloatingPanel* panel, const RectF* content, void* user);
// The panel's event callback: a left press on one of the buttons of the last draw changes its
// setting (options that would change a running recording are locked), marks the settings
// dirty and returns true.
bool settings_panel_event(FloatingPanel* panel, const SDL_Event* event, float x, float y, void* user);

// The button rectangles of the last draw, in the content's coordinates (for tests).
const RectF* settings_panel_button_rects();
// The device button's label as the last draw showed it.
const char* settings_panel_camera_shown();
// A device name in the pixel font's alphabet: a-z upper-cased, bytes outside 32..126 as "?",
// cut after 12 characters. out holds at least 13 bytes.
void settings_panel_camera_label(const char* name, char* out);
// The caption under the folder buttons: "CUSTOM" or the default folder's name.
const char* settings_panel_folder_caption();
// True when a chosen folder can be kept as the output folder: valid UTF-8 that the settings
// file holds whole (at most 259 UTF-16 units and within the record's bytes).
bool settings_panel_folder_fits(const char* path);
