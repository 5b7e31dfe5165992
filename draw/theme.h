// The interface's fixed twelve-slot palette, shared by everything that draws the program's
// look (buttons, panels, the caption, keycaps). Main thread.
#pragma once
#include "draw/canvas.h"

constexpr int UI_THEME_SLOTS = 12;

// Filled on first use, never changed.
const Rgba* ui_theme();
