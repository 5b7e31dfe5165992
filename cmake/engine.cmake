# The recording engine: controller, recording thread, X11 screen capture and the FFmpeg writer.
add_library(kelo_engine STATIC
    recorder/recorder.cpp
    recorder/capture_pipeline.cpp
    platform/linux/x11_screen_capture.cpp
    platform/linux/ffmpeg_media_writer.cpp)
target_link_libraries(kelo_engine PUBLIC kelo_core kelo_compose kelo_audio kelo_camera
    PkgConfig::FFMPEG PkgConfig::X11LIBS Threads::Threads)
