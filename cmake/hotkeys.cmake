# Global hotkeys, Alt+wheel panning, the tray icon with its menu and the one-instance name:
# the portable hotkey thread and the desktop backend (Linux: X11 for keys, wheel and the
# XEmbed icon, the session bus through sd-bus for the StatusNotifierItem; Windows: hotkeys,
# the low-level mouse hook and the notification-area icon).
# The tray icon's picture, shared with the desktop icons drawn at build time.
add_library(kelo_tray_icon STATIC app/tray_icon.cpp)
add_library(kelo_hotkeys STATIC
    app/hotkeys.cpp
    draw/popup_menu.cpp
    ${KELO_DESKTOP_BACKENDS})
target_link_libraries(kelo_hotkeys PUBLIC kelo_tray_icon kelo_engine kelo_draw kelo_core ${KELO_DESKTOP_BACKEND_LIBS}
    Threads::Threads)
target_link_libraries(kelo PRIVATE kelo_hotkeys)

# Without a desktop: pictures, pan arithmetic, requests, the menu's drawing, scroll steps.
kelo_add_test(hotkeys_test SOURCES tests/hotkeys_test.cpp tests/draw_test_util.cpp LIBS kelo_hotkeys kelo_test_os)

if(NOT WIN32)
add_library(kelo_desktop_test_util STATIC tests/desktop_test_util.cpp)
target_link_libraries(kelo_desktop_test_util PUBLIC kelo_core PkgConfig::X11LIBS GTest::gtest)

# The backend on the virtual screen, driven with xdotool: hotkeys, wheel, instance claim.
kelo_add_test(desktop_x11_test SOURCES tests/desktop_x11_test.cpp LIBS kelo_hotkeys kelo_desktop_test_util
    TIMEOUT 300)
target_link_libraries(kelo_desktop_test_util PUBLIC kelo_app_test_util)

# The real program with a test StatusNotifierWatcher on the private session bus.
add_library(kelo_sni_test_util STATIC tests/sni_test_util.cpp)
target_link_libraries(kelo_sni_test_util PUBLIC kelo_core PkgConfig::SYSTEMD)
kelo_add_test(tray_sni_e2e_test SOURCES tests/tray_sni_e2e_test.cpp
    LIBS kelo_desktop_test_util kelo_sni_test_util TIMEOUT 600)
add_dependencies(tray_sni_e2e_test kelo)

# The real program docking into trayer (an XEmbed tray) on the virtual screen.
kelo_add_test(tray_xembed_e2e_test SOURCES tests/tray_xembed_e2e_test.cpp
    LIBS kelo_desktop_test_util kelo_hotkeys PkgConfig::X11LIBS TIMEOUT 600)
add_dependencies(tray_xembed_e2e_test kelo)

# The real program: hotkeys while hidden, held zoom keys, Alt+wheel in the decoded video,
# one instance, shut-down.
kelo_add_test(hotkeys_e2e_test SOURCES tests/hotkeys_e2e_test.cpp LIBS kelo_desktop_test_util TIMEOUT 600)
add_dependencies(hotkeys_e2e_test kelo)

# Hotkey-to-recording latency and the hotkey thread's CPU: tools/with-servers.sh build/hotkey_bench
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)
add_executable(hotkey_bench bench/hotkey_bench.cpp)
target_link_libraries(hotkey_bench PRIVATE kelo_desktop_test_util kelo_sni_test_util PkgConfig::XTST)
add_dependencies(hotkey_bench kelo)
endif()
