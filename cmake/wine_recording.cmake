# Windows recordings made by kelo.exe under Wine, checked with Linux's ffprobe and ffmpeg. Not a
# ctest test: it needs the Windows build, so tools/test-windows.sh runs it inside its servers.
add_executable(wine_recording_test tests/wine_recording_test.cpp)
target_link_libraries(wine_recording_test PRIVATE kelo_audio_test_support kelo_desktop_test_util GTest::gtest
    GTest::gtest_main)
