# The program itself and its end-to-end tests.
add_library(kelo_window STATIC ui/main_window.cpp)
target_link_libraries(kelo_window PUBLIC kelo_draw kelo_core)

add_executable(kelo
    app/main.cpp
    app/main_screen.cpp
    app/command_line_help.cpp
    ${KELO_APP_RESOURCES})
target_compile_definitions(kelo PRIVATE KELO_VERSION="${PROJECT_VERSION}")
target_link_libraries(kelo PRIVATE kelo_panels kelo_window kelo_draw kelo_engine kelo_core ${KELO_APP_LIBS})
# A Windows program without a console window (ignored elsewhere).
set_target_properties(kelo PROPERTIES WIN32_EXECUTABLE ON)

kelo_add_test(main_window_test SOURCES tests/main_window_test.cpp LIBS kelo_window)

if(NOT WIN32)
kelo_add_test(main_window_x11_test SOURCES tests/main_window_x11_test.cpp LIBS kelo_window PkgConfig::X11LIBS)
add_library(kelo_app_test_util STATIC tests/app_test_util.cpp)
target_link_libraries(kelo_app_test_util PUBLIC kelo_core)
target_compile_definitions(kelo_app_test_util PUBLIC KELO_EXECUTABLE="$<TARGET_FILE:kelo>")
kelo_add_test(app_e2e_test SOURCES tests/app_e2e_test.cpp LIBS kelo_app_test_util PkgConfig::SDL2 TIMEOUT 300)
add_dependencies(app_e2e_test kelo)
kelo_add_test(main_screen_e2e_test SOURCES tests/main_screen_e2e_test.cpp tests/draw_test_util.cpp
    LIBS kelo_app_test_util kelo_draw kelo_test_os PkgConfig::X11LIBS TIMEOUT 300)
add_dependencies(main_screen_e2e_test kelo)
endif()
add_dependencies(kelo kelo_fonts)

# The floor the idle benchmark sets the program against (bench/idle_cpu.sh, which reads /proc).
if(NOT WIN32)
    add_executable(empty_sdl_loop bench/empty_sdl_loop.cpp)
    target_link_libraries(empty_sdl_loop PRIVATE kelo_sdl)
endif()
