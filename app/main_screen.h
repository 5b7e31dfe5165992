// The main window's content, drawn once per main-loop pass: title, record button and timer,
// zoom controls, region/full choice, folder button and status line. Main thread only.
#pragma once

#include "draw/canvas.h"

// The controls' rectangles of the last frame, in logical units; the event loop of the next
// pass tests clicks against them.
struct MainScreenRects {
    RectF title, record, zoom_minus, zoom_plus, region, full, folder;
};

extern MainScreenRects g_screen_rects;

// Runs one frame: frame start (clock, input, requests), then layout and drawing.
void main_screen_frame();
// Opens the output folder in the desktop's file manager (created first if missing).
void open_output_folder();
