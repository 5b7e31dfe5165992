# Desktop overlays: the region picker, the recording overlay and the layered windows under
# them (X11 or Win32). The program links kelo_overlays.
add_library(kelo_overlays STATIC
    overlays/region_picker.cpp
    overlays/recording_overlay.cpp
    ${KELO_LAYERED_WINDOW_BACKENDS})
target_link_libraries(kelo_overlays PUBLIC kelo_draw kelo_engine kelo_camera kelo_compose kelo_core
    ${KELO_LAYERED_WINDOW_BACKEND_LIBS})
target_link_libraries(kelo PRIVATE kelo_overlays)

# Selection rules, the picker's bitmap, placement and dashes, without windows.
kelo_add_test(overlay_logic_test SOURCES tests/overlay_logic_test.cpp LIBS kelo_overlays)
add_dependencies(overlay_logic_test kelo_fonts)

if(NOT WIN32)
# The picker and the overlay on the virtual screen, with and without xcompmgr, including a
# real region recording (run inside tools/with-servers.sh).
kelo_add_test(overlay_x11_test SOURCES tests/overlay_x11_test.cpp
    LIBS kelo_overlays kelo_app_test_util PkgConfig::X11LIBS Threads::Threads TIMEOUT 900)
add_dependencies(overlay_x11_test kelo_fonts kelo)

# Picker open-to-visible time, repaint time and overlay CPU (run inside tools/with-servers.sh,
# with --compositor to measure under xcompmgr).
add_executable(overlay_bench bench/overlay_bench.cpp)
target_link_libraries(overlay_bench PRIVATE kelo_overlays PkgConfig::X11LIBS)
add_dependencies(overlay_bench kelo_fonts)
endif()
