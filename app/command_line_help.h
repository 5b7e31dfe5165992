// What `kelo --help` and `kelo --version` print. Main thread, before anything starts.
#pragma once
#include <cstdio>

// The options, the keys and hotkeys, and where the settings and recordings go on this machine.
void print_help(FILE* out);
// "KELO <version>".
void print_version(FILE* out);
