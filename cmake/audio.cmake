# Audio capture: the libpulse backend and the audio threads of a recording.
add_library(kelo_audio STATIC
    ${KELO_AUDIO_BACKENDS}
    recorder/audio_capture.cpp)
target_link_libraries(kelo_audio PUBLIC kelo_core ${KELO_AUDIO_BACKEND_LIBS} Threads::Threads)

if(NOT WIN32)

# The tests feed the private pulse server through libpulse-simple and record what the audio
# threads write with a media writer of their own, so they do not depend on the encoder.
pkg_check_modules(PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
add_library(kelo_audio_test_support OBJECT tests/audio_test_support.cpp)
target_link_libraries(kelo_audio_test_support PUBLIC kelo_audio PkgConfig::PULSE_SIMPLE PkgConfig::X11LIBS GTest::gtest)

kelo_add_test(audio_timeline_test SOURCES tests/audio_timeline_test.cpp LIBS kelo_audio_test_support)
kelo_add_test(audio_mix_test SOURCES tests/audio_mix_test.cpp LIBS kelo_audio_test_support)
kelo_add_test(audio_capture_test SOURCES tests/audio_capture_test.cpp LIBS kelo_audio_test_support TIMEOUT 120)
kelo_add_test(audio_thread_test SOURCES tests/audio_thread_test.cpp LIBS kelo_audio_test_support TIMEOUT 120)

# Beeps and flashes through a whole recording (the driver comes with the recording engine).
kelo_add_test(audio_sync_e2e SOURCES tests/audio_sync_e2e.cpp
    LIBS kelo_audio_test_support PkgConfig::X11LIBS Threads::Threads TIMEOUT 180)
target_compile_definitions(audio_sync_e2e PRIVATE KELO_RECORDING_DRIVER="$<TARGET_FILE:recording_driver>")
add_dependencies(audio_sync_e2e recording_driver)

# CPU of the audio threads and the long-run drift of the capture (run under tools/with-servers.sh).
add_executable(audio_bench bench/audio_bench.cpp)
target_link_libraries(audio_bench PRIVATE kelo_audio benchmark::benchmark)
endif()
