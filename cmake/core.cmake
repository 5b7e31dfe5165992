# Platform basics and the settings file: everything else builds on these.
add_library(kelo_core STATIC
    app/settings.cpp
    ${KELO_CORE_BACKENDS})
target_link_libraries(kelo_core PUBLIC kelo_sdl ${KELO_CORE_BACKEND_LIBS} Threads::Threads)

# Temporary folders, environment and current folder for the tests, on either system.
add_library(kelo_test_os STATIC ${KELO_TEST_OS_SOURCES})
target_link_libraries(kelo_test_os PUBLIC ${KELO_TEST_OS_LIBS})

kelo_add_test(settings_test SOURCES tests/settings_test.cpp LIBS kelo_core kelo_test_os)
if(WIN32)
    kelo_add_test(settings_windows_test SOURCES tests/settings_windows_test.cpp LIBS kelo_core kelo_test_os)
else()
    kelo_add_test(settings_linux_test SOURCES tests/settings_linux_test.cpp LIBS kelo_core kelo_test_os)
endif()
