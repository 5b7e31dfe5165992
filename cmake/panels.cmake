# Floating panels, the settings panel's content and the folder chooser backend. The program
# links kelo_panels; the entry point defines the process-wide records the content reads.
add_library(kelo_panels STATIC
    ui/floating_panel.cpp
    app/settings_panel.cpp
    ${KELO_FOLDER_DIALOG_BACKENDS})
target_link_libraries(kelo_panels PUBLIC kelo_draw kelo_engine kelo_camera kelo_core kelo_sdl
    ${KELO_FOLDER_DIALOG_BACKEND_LIBS})

# Docked panel on SDL's software renderer (no window needed).
kelo_add_test(panel_test SOURCES tests/panel_test.cpp tests/panel_test_util.cpp tests/draw_test_util.cpp
    LIBS kelo_panels kelo_test_os)
# Detached windows on the virtual screen.
kelo_add_test(panel_window_test SOURCES tests/panel_window_test.cpp tests/panel_test_util.cpp
    tests/draw_test_util.cpp LIBS kelo_panels kelo_test_os TIMEOUT 120)
# The thirteen buttons, the locks while recording, the camera entry and the folder picker.
kelo_add_test(settings_panel_test SOURCES tests/settings_panel_test.cpp tests/panel_test_util.cpp
    tests/draw_test_util.cpp LIBS kelo_panels kelo_test_os TIMEOUT 120)
kelo_add_test(settings_panel_alloc_test SOURCES tests/settings_panel_alloc_test.cpp tests/panel_test_util.cpp
    tests/draw_test_util.cpp LIBS kelo_panels kelo_test_os)
target_link_options(settings_panel_alloc_test PRIVATE -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc)
if(NOT WIN32)
    # Generated camera sources and fake chooser programs.
    kelo_add_test(settings_panel_linux_test SOURCES tests/settings_panel_linux_test.cpp tests/panel_test_util.cpp
        tests/draw_test_util.cpp LIBS kelo_panels kelo_test_os TIMEOUT 120)
    kelo_add_test(settings_panel_folder_test SOURCES tests/settings_panel_folder_test.cpp LIBS kelo_panels
        TIMEOUT 60)
endif()
