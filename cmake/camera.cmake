# Webcam listing and the camera thread, with the V4L2 backend.
add_library(kelo_camera STATIC
    recorder/camera_capture.cpp
    ${KELO_CAMERA_BACKENDS})
target_link_libraries(kelo_camera PUBLIC kelo_core ${KELO_CAMERA_BACKEND_LIBS} Threads::Threads)

if(NOT WIN32)

kelo_add_test(camera_capture_test SOURCES tests/camera_capture_test.cpp LIBS kelo_camera TIMEOUT 180)

add_executable(camera_bench bench/camera_bench.cpp)
target_link_libraries(camera_bench PRIVATE kelo_camera benchmark::benchmark)

# Whole recordings with the tile; needs the virtual screen (tools/with-servers.sh).
kelo_add_test(camera_e2e SOURCES tests/camera_e2e.cpp LIBS kelo_engine kelo_camera TIMEOUT 300)
endif()
