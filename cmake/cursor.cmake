# The program's own cursor: state and motion, shapes, their tests and benchmark.
add_library(kelo_cursor STATIC
    cursor/cursor_state.cpp
    cursor/cursor_shapes.cpp)
target_link_libraries(kelo_cursor PUBLIC kelo_draw kelo_sdl)
target_link_libraries(kelo PRIVATE kelo_cursor)
# The settings panel gives the pointer back to the system while its folder chooser is up.
target_link_libraries(kelo_panels PUBLIC kelo_cursor)

kelo_add_test(cursor_state_test SOURCES tests/cursor_state_test.cpp tests/draw_test_util.cpp LIBS kelo_cursor kelo_test_os)
kelo_add_test(cursor_shapes_test SOURCES tests/cursor_shapes_test.cpp tests/draw_test_util.cpp LIBS kelo_cursor kelo_test_os)
target_link_options(cursor_shapes_test PRIVATE -Wl,--wrap=SDL_RenderGeometry)

if(NOT WIN32)
# Counts allocations by standing in for glibc's malloc.
kelo_add_test(cursor_alloc_test SOURCES tests/cursor_alloc_test.cpp tests/alloc_counter.cpp tests/draw_test_util.cpp LIBS kelo_cursor kelo_test_os)

# The real program on the virtual screen: the cursor on screen and the system pointer's image.
kelo_add_test(cursor_e2e_test SOURCES tests/cursor_e2e_test.cpp
    LIBS kelo_app_test_util kelo_cursor PkgConfig::X11LIBS TIMEOUT 300)
add_dependencies(cursor_e2e_test kelo)

# CPU and render calls per frame of the cursor with a full trail, a burst and four arrows.
add_executable(cursor_bench bench/cursor_bench.cpp tests/draw_test_util.cpp)
target_link_libraries(cursor_bench PRIVATE kelo_cursor kelo_test_os benchmark::benchmark)
target_link_options(cursor_bench PRIVATE -Wl,--wrap=SDL_RenderGeometry)
endif()
