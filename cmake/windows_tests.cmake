# Tests of the Windows backends and of kelo.exe, run under Wine by tools/test-windows.sh.
kelo_add_test(windows_platform_test SOURCES tests/windows_platform_test.cpp
    LIBS kelo_core kelo_test_os shell32 ole32 uuid TIMEOUT 120)
kelo_add_test(windows_app_test SOURCES tests/windows_app_test.cpp
    LIBS kelo_engine kelo_core kelo_test_os TIMEOUT 300)
add_dependencies(windows_app_test kelo)
kelo_add_test(windows_folder_dialog_test SOURCES tests/windows_folder_dialog_test.cpp tests/panel_test_util.cpp
    tests/draw_test_util.cpp LIBS kelo_panels kelo_test_os TIMEOUT 180)
kelo_add_test(windows_main_window_test SOURCES tests/windows_main_window_test.cpp LIBS kelo_window TIMEOUT 120)
# Run with a taskbar's strip left out of the work area (see tools/test-windows.sh).
set_tests_properties(windows_main_window_test PROPERTIES LABELS taskbar)
# Under Wine on a loaded machine each window and renderer takes seconds to come up.
set_tests_properties(panel_window_test main_window_test PROPERTIES TIMEOUT 600)
# Hotkeys, the tray icon, the instance mutex and the wheel hook; layered windows, the
# recording overlay and the region picker, all against the system.
kelo_add_test(windows_desktop_test SOURCES tests/windows_desktop_test.cpp LIBS kelo_hotkeys TIMEOUT 300)
kelo_add_test(windows_layered_window_test SOURCES tests/windows_layered_window_test.cpp LIBS kelo_overlays
    TIMEOUT 300)
# The black window the Windows recording tests click on (tests/wine_recording_test.cpp, run by
# tools/test-windows.sh): Wine reports clicks only on its own windows.
add_executable(wine_click_target tests/wine_click_target.cpp)
