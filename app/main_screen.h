// The main window's content: title, record button and timer, zoom controls, region/full
// choice, folder button and status line, drawn when something changed or moves. Main thread only.
#pragma once

#include "draw/canvas.h"

// The controls' rectangles of the last frame, in logical units; the event loop of the next
// pass tests clicks against them.
struct MainScreenRects {
    RectF title, record, zoom_minus, zoom_plus, region, full, folder;
};

extern MainScreenRects g_screen_rects;

// What every pass of the main loop does, drawn or not: frame start (clock, input, requests),
// the status text and the desktop overlay. Sets g_app.redraw when what the screen shows changed.
void main_screen_tick();
// Layout and drawing of one frame, after a tick.
void main_screen_draw();
// A tick and a drawing: one whole frame (the live redraw, the picker's loop, the snapshot).
void main_screen_frame();
// Opens the output folder in the desktop's file manager (created first if missing).
void open_output_folder();
