// UTF-8 <-> UTF-16 for the Windows backends: every path and name handed to Windows goes
// through these, so non-ASCII folders work whatever the active code page. Any thread.
#pragma once
#include <cstddef>

// Converts NUL-terminated UTF-8 into `out` (capacity in wchar_t units, terminator included).
// False when the text is not valid UTF-8 or does not fit; `out` is then empty.
bool wide_from_utf8(const char* text, wchar_t* out, size_t capacity);
// Converts NUL-terminated UTF-16 into UTF-8 (capacity in bytes, terminator included). False
// when it does not fit (never a cut result); `out` is then empty. Unpaired surrogates become
// U+FFFD.
bool utf8_from_wide(const wchar_t* text, char* out, size_t capacity);

// Longest path the Windows backends handle, in UTF-16 units with the terminator: as long as
// the program's largest UTF-8 path buffer, which can never need more units than bytes.
constexpr size_t WIDE_PATH_UNITS = 4096;
