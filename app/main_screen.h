// The main window's content, drawn once per main-loop pass. Main thread only.
#pragma once

// Runs one frame: frame start (clock, input, requests), then layout and drawing.
void main_screen_frame();
