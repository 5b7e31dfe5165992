# Platform basics and the settings file: everything else builds on these.
add_library(kelo_core STATIC
    app/settings.cpp
    platform/linux/clock_linux.cpp
    platform/linux/thread_linux.cpp
    platform/linux/paths_linux.cpp
    platform/linux/display_linux.cpp)
target_link_libraries(kelo_core PUBLIC PkgConfig::SDL2 PkgConfig::X11LIBS Threads::Threads)

kelo_add_test(settings_test SOURCES tests/settings_test.cpp LIBS kelo_core)
