// Keeping the program's own windows out of screen capture (SetWindowDisplayAffinity with
// WDA_EXCLUDEFROMCAPTURE), shared by the main window and the desktop overlays, and whether the
// system does it at all: Windows 10 version 2004 and later do; earlier versions are never asked
// (they would black the window out in the recording) and Wine refuses, and then the overlays
// keep out of the recorded area as on X11. Main thread.
#pragma once
#include <windows.h>

// Excludes the top-level window from capture; false when the system refused.
bool windows_exclude_from_capture(HWND window);
// Whether exclusion works here: the answer of the last window tried, or of a hidden probe
// window when none has been tried yet.
bool windows_capture_exclusion_works();
