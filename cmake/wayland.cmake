# Recording a Wayland desktop: the headless test desktop's helpers (mutter's remote input and
# pictures, a Wayland client that animates) and the tests and benchmark that record it. The
# capture backend itself is in kelo_engine (cmake/platform_linux.cmake).
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
set(XDG_SHELL_XML ${WAYLAND_PROTOCOLS_DIR}/stable/xdg-shell/xdg-shell.xml)
set(XDG_SHELL_DIR ${CMAKE_BINARY_DIR}/wayland-protocols)
add_custom_command(
    OUTPUT ${XDG_SHELL_DIR}/xdg-shell-client-protocol.h ${XDG_SHELL_DIR}/xdg-shell-protocol.c
    COMMAND ${CMAKE_COMMAND} -E make_directory ${XDG_SHELL_DIR}
    COMMAND ${WAYLAND_SCANNER} client-header ${XDG_SHELL_XML} ${XDG_SHELL_DIR}/xdg-shell-client-protocol.h
    COMMAND ${WAYLAND_SCANNER} private-code ${XDG_SHELL_XML} ${XDG_SHELL_DIR}/xdg-shell-protocol.c
    DEPENDS ${XDG_SHELL_XML})

add_library(kelo_mutter_remote STATIC tests/mutter_remote.cpp)
target_link_libraries(kelo_mutter_remote PUBLIC kelo_engine PkgConfig::SYSTEMD)

add_executable(mutter_remote_tool tests/mutter_remote_tool.cpp)
target_link_libraries(mutter_remote_tool PRIVATE kelo_mutter_remote)

# A fullscreen Wayland client drawing numbered pictures (wl_shm) as fast as the compositor takes them.
add_executable(wayland_animator tests/wayland_animator.cpp ${XDG_SHELL_DIR}/xdg-shell-protocol.c)
target_include_directories(wayland_animator PRIVATE ${XDG_SHELL_DIR})
target_link_libraries(wayland_animator PRIVATE PkgConfig::WAYLAND_CLIENT)

# Each run gets a Wayland desktop of its own (tools/with-servers.sh --wayland, nested inside the
# test command's X server run): the lost-portal cases take the portal or PipeWire away for good.
add_executable(wayland_recording_test tests/wayland_recording_test.cpp tests/draw_test_util.cpp)
target_link_libraries(wayland_recording_test PRIVATE kelo_mutter_remote kelo_app_test_util kelo_draw kelo_test_os
    kelo_overlays kelo_desktop_test_util GTest::gtest GTest::gtest_main)
target_compile_definitions(wayland_recording_test PRIVATE
    KELO_RECORDING_DRIVER="$<TARGET_FILE:recording_driver>" KELO_WAYLAND_ANIMATOR="$<TARGET_FILE:wayland_animator>")
add_dependencies(wayland_recording_test recording_driver wayland_animator kelo)
# The desktop's stop turns the monitor round and back: it runs last.
add_test(NAME wayland_recording_test
    COMMAND ${CMAKE_SOURCE_DIR}/tools/with-servers.sh --wayland --size 1280x720
        $<TARGET_FILE:wayland_recording_test> --gtest_filter=WaylandRecording.*:XWaylandOverlays.*:WaylandDesktopStop.*)
foreach(killed GnomeBackend Portal PipeWire)
    add_test(NAME wayland_portal_lost_${killed}_test
        COMMAND ${CMAKE_SOURCE_DIR}/tools/with-servers.sh --wayland --size 1280x720
            $<TARGET_FILE:wayland_recording_test> --gtest_filter=*WaylandPortalLost*/${killed})
    set_tests_properties(wayland_portal_lost_${killed}_test PROPERTIES TIMEOUT 300)
endforeach()
# A session that runs no XWayland: every window is a Wayland window.
add_test(NAME wayland_only_test
    COMMAND ${CMAKE_SOURCE_DIR}/tools/with-servers.sh --wayland-only --size 1280x720
        $<TARGET_FILE:wayland_recording_test> --gtest_filter=WaylandOnlySession.*)
# A monitor at scale 2, as GNOME's 200 %: the recordings, the program's window and its X11
# overlay windows in the monitor's pixels.
add_test(NAME wayland_scaled_test
    COMMAND ${CMAKE_SOURCE_DIR}/tools/with-servers.sh --wayland --scale 2 --size 1920x1080
        $<TARGET_FILE:wayland_recording_test> --gtest_filter=WaylandScaled.*:XWaylandOverlays.*)
# A filter that matches nothing would pass quietly.
set_tests_properties(wayland_recording_test wayland_portal_lost_GnomeBackend_test wayland_portal_lost_Portal_test
    wayland_portal_lost_PipeWire_test wayland_only_test wayland_scaled_test PROPERTIES TIMEOUT 300
    FAIL_REGULAR_EXPRESSION "Running 0 tests")

# The screen-cast stream reader against the test session's own PipeWire, fed by a source node
# of the test's: no desktop needed.
kelo_add_test(pipewire_stream_test SOURCES tests/pipewire_stream_test.cpp LIBS kelo_mutter_remote)

# Hotkeys of a Wayland session through the portal's global shortcuts: the desktop backend and
# the real program on a desktop whose portal has them (--shortcuts: KDE's backend and
# kglobalaccel beside mutter), and on GNOME's, which has none.
add_executable(portal_shortcuts_test tests/portal_shortcuts_test.cpp)
target_link_libraries(portal_shortcuts_test PRIVATE kelo_hotkeys kelo_desktop_test_util kelo_sni_test_util
    kelo_mutter_remote GTest::gtest GTest::gtest_main)
add_dependencies(portal_shortcuts_test kelo)
add_test(NAME portal_shortcuts_test
    COMMAND ${CMAKE_SOURCE_DIR}/tools/with-servers.sh --shortcuts --size 1280x720
        $<TARGET_FILE:portal_shortcuts_test> --gtest_filter=PortalShortcuts.*-*PortalGoingAway*)
# Takes the portal away for good: a desktop of its own.
add_test(NAME portal_shortcuts_restart_test
    COMMAND ${CMAKE_SOURCE_DIR}/tools/with-servers.sh --shortcuts --size 1280x720
        $<TARGET_FILE:portal_shortcuts_test> --gtest_filter=*PortalGoingAway*)
add_test(NAME portal_shortcuts_absent_test
    COMMAND ${CMAKE_SOURCE_DIR}/tools/with-servers.sh --wayland --size 1280x720
        $<TARGET_FILE:portal_shortcuts_test> --gtest_filter=PortalWithoutShortcuts.*)
set_tests_properties(portal_shortcuts_test portal_shortcuts_restart_test portal_shortcuts_absent_test PROPERTIES
    TIMEOUT 300 FAIL_REGULAR_EXPRESSION "Running 0 tests")
