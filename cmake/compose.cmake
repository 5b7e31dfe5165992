# Zoom camera and frame composition of the recording (portable, no SDL), their plain float
# reference, tests and benchmarks.
add_library(kelo_compose STATIC
    recorder/zoom_camera.cpp
    recorder/frame_compositing.cpp)

# The straightforward versions the fast routines are checked against; never linked into kelo.
add_library(kelo_compose_reference STATIC
    recorder/frame_compositing_reference.cpp)

kelo_add_test(zoom_camera_test SOURCES tests/zoom_camera_test.cpp LIBS kelo_compose)
kelo_add_test(compose_scale_test SOURCES tests/compose_scale_test.cpp LIBS kelo_compose kelo_compose_reference)
kelo_add_test(compose_overlay_test SOURCES tests/compose_overlay_test.cpp LIBS kelo_compose kelo_compose_reference)

if(NOT WIN32)
add_executable(compose_bench bench/compose_bench.cpp)
target_link_libraries(compose_bench PRIVATE kelo_compose kelo_compose_reference benchmark::benchmark)
endif()
