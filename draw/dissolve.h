// The blocky dissolve used for fades: a fixed 32 x 32 pattern of ranked cells revealed in
// twelve smoothstep-spaced steps. Main thread (built lazily on first use).
#pragma once

constexpr int DISSOLVE_CELLS = 1024;
constexpr int DISSOLVE_LEVELS = 12;

// Rank 0..1023 of cell (row x 32 + column); 1024 outside 0..1023.
int dissolve_rank(int cell);
// Cells visible at a level: 0 below 1, 1024 from 12 on.
int dissolve_threshold(int level);
// Level 0..12 reached after t seconds (0.03 s per level); 0 for NaN or negative t.
int dissolve_level(double seconds);
