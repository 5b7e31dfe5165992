# The recording engine: controller, recording thread, screen capture and the MP4 writer.
add_library(kelo_engine STATIC
    recorder/recorder.cpp
    recorder/capture_pipeline.cpp
    ${KELO_CAPTURE_BACKENDS})
target_link_libraries(kelo_engine PUBLIC kelo_core kelo_compose kelo_audio kelo_camera
    ${KELO_CAPTURE_BACKEND_LIBS} Threads::Threads)

if(NOT WIN32)

# Drives recordings for the end-to-end tests and the whole-recording benchmark.
add_executable(recording_driver tests/recording_driver.cpp)
target_link_libraries(recording_driver PRIVATE kelo_engine)

pkg_check_modules(PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
kelo_add_test(recording_e2e_test SOURCES tests/recording_e2e_test.cpp
    LIBS kelo_audio_test_support PkgConfig::X11LIBS PkgConfig::PULSE_SIMPLE Threads::Threads TIMEOUT 900)
target_compile_definitions(recording_e2e_test PRIVATE
    KELO_RECORDING_DRIVER="$<TARGET_FILE:recording_driver>" KELO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(recording_e2e_test recording_driver)

kelo_add_test(engine_controller_test SOURCES tests/engine_controller_test.cpp LIBS kelo_engine TIMEOUT 120)
kelo_add_test(engine_media_writer_test SOURCES tests/engine_media_writer_test.cpp LIBS kelo_engine TIMEOUT 120)
kelo_add_test(engine_yuv_test SOURCES tests/engine_yuv_test.cpp LIBS kelo_engine)

# Whole-recording benchmark: bench/recording_bench.sh runs these inside tools/with-servers.sh.
add_executable(recording_animator bench/recording_animator.cpp)
target_link_libraries(recording_animator PRIVATE PkgConfig::X11LIBS)
add_executable(encode_baseline bench/encode_baseline.cpp)
target_link_libraries(encode_baseline PRIVATE kelo_engine)
kelo_add_test(engine_screen_capture_test SOURCES tests/engine_screen_capture_test.cpp LIBS kelo_engine TIMEOUT 60)

# Beep against flash over a whole recording (run under tools/with-servers.sh).
add_executable(av_sync_bench bench/av_sync_bench.cpp)
target_link_libraries(av_sync_bench PRIVATE kelo_audio_test_support PkgConfig::X11LIBS Threads::Threads)
target_compile_definitions(av_sync_bench PRIVATE KELO_RECORDING_DRIVER="$<TARGET_FILE:recording_driver>")
add_dependencies(av_sync_bench recording_driver)

# CPU of the default mix track (the sum and its AAC encoding), beside one plain audio track.
add_executable(mix_bench bench/mix_bench.cpp)
target_link_libraries(mix_bench PRIVATE kelo_engine benchmark::benchmark)

# An accelerated long recording through the writer alone: memory per recorded minute and
# the finishing time (bench/long_recording_bench.sh does the real-time one).
add_executable(long_writer_bench bench/long_writer_bench.cpp)
target_link_libraries(long_writer_bench PRIVATE kelo_engine)

# The per-frame colour conversion and view resampler beside libyuv, a speed reference that only
# this benchmark links (kelo never does). Debian's libyuv-dev has no pkg-config file, so the
# header and library are looked up directly when pkg-config does not know it.
pkg_check_modules(LIBYUV QUIET IMPORTED_TARGET libyuv)
if(LIBYUV_FOUND)
    set(KELO_LIBYUV PkgConfig::LIBYUV)
else()
    find_path(LIBYUV_INCLUDE_DIR libyuv.h)
    find_library(LIBYUV_LIBRARY yuv)
    if(LIBYUV_INCLUDE_DIR AND LIBYUV_LIBRARY)
        add_library(kelo_libyuv INTERFACE)
        target_include_directories(kelo_libyuv INTERFACE ${LIBYUV_INCLUDE_DIR})
        target_link_libraries(kelo_libyuv INTERFACE ${LIBYUV_LIBRARY})
        set(KELO_LIBYUV kelo_libyuv)
    endif()
endif()
if(KELO_LIBYUV)
    add_executable(yuv_bench bench/yuv_bench.cpp)
    target_link_libraries(yuv_bench PRIVATE kelo_engine kelo_compose ${KELO_LIBYUV} benchmark::benchmark)
else()
    message(STATUS "libyuv not found (Debian: libyuv-dev): yuv_bench is not built")
endif()
endif()
