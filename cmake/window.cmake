# The main window and the settings panel under a real window manager (openbox on the virtual
# screen), driven end to end with xdotool.
if(NOT WIN32)
kelo_add_test(window_manager_e2e_test SOURCES tests/window_manager_e2e_test.cpp tests/draw_test_util.cpp
    LIBS kelo_app_test_util kelo_draw kelo_test_os PkgConfig::X11LIBS TIMEOUT 400)
add_dependencies(window_manager_e2e_test kelo)
endif()
