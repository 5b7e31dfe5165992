# On-screen keyboard: key layout and model, the keyboard help panel, their tests and benchmark.
add_library(kelo_keyboard STATIC
    keyboard/key_model.cpp
    keyboard/keyboard_panel.cpp
    keyboard/keycap_draw.cpp)
target_link_libraries(kelo_keyboard PUBLIC kelo_draw kelo_sdl)
target_link_libraries(kelo PRIVATE kelo_keyboard)

# Model tables, geometry and sent keys; the text system measures with the program's fonts.
kelo_add_test(keyboard_model_test SOURCES tests/keyboard_model_test.cpp tests/draw_test_util.cpp
    LIBS kelo_keyboard kelo_test_os)
add_dependencies(keyboard_model_test kelo_fonts)

# The panel on SDL's software renderer: layout, events, sent keys, animations and pixels.
kelo_add_test(keyboard_panel_test SOURCES tests/keyboard_panel_test.cpp tests/draw_test_util.cpp
    LIBS kelo_keyboard kelo_test_os)
add_dependencies(keyboard_panel_test kelo_fonts)

if(NOT WIN32)
# Per-frame allocations of the open panel, counted in glibc's malloc itself.
kelo_add_test(keyboard_panel_alloc_test SOURCES tests/keyboard_panel_alloc_test.cpp tests/alloc_counter.cpp tests/draw_test_util.cpp
    LIBS kelo_keyboard kelo_test_os)
add_dependencies(keyboard_panel_alloc_test kelo_fonts)

# The panel in the real program, driven with xdotool (run inside tools/with-servers.sh).
kelo_add_test(keyboard_e2e_test SOURCES tests/keyboard_e2e_test.cpp tests/draw_test_util.cpp
    LIBS kelo_keyboard kelo_test_os kelo_app_test_util PkgConfig::X11LIBS TIMEOUT 300)
add_dependencies(keyboard_e2e_test kelo kelo_fonts)

# CPU of the panel's frame (bench/keyboard_cpu.sh measures the real program).
add_executable(keyboard_bench bench/keyboard_bench.cpp tests/draw_test_util.cpp)
target_link_libraries(keyboard_bench PRIVATE kelo_keyboard kelo_test_os benchmark::benchmark)
add_dependencies(keyboard_bench kelo_fonts)
endif()
