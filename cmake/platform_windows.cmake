# Windows (cross-built with cmake/windows-toolchain.cmake, see tools/build-windows.sh): the
# libraries below the platform headers, and which files of platform/windows/ fill them, by the
# library that carries them (the areas list these variables).
find_package(SDL2 REQUIRED CONFIG)

# Everything is linked statically (C++ runtime, threads, SDL), so kelo.exe needs nothing
# beside it but its fonts.
add_link_options(-static -static-libgcc -static-libstdc++)
add_compile_definitions(NOMINMAX)

add_library(kelo_sdl INTERFACE)
target_link_libraries(kelo_sdl INTERFACE SDL2::SDL2-static)

# The UTF-8 <-> UTF-16 conversions every Windows backend uses.
add_library(kelo_wide_text STATIC platform/windows/wide_text.cpp)

# kelo_core: clock, threads, paths, files, process, display.
set(KELO_CORE_BACKENDS
    platform/windows/clock_windows.cpp
    platform/windows/thread_windows.cpp
    platform/windows/paths_windows.cpp
    platform/windows/files_windows.cpp
    platform/windows/process_windows.cpp
    platform/windows/display_windows.cpp
    platform/windows/output_file_windows.cpp
    platform/windows/media_foundation.cpp)
set(KELO_CORE_BACKEND_LIBS kelo_wide_text shell32 ole32 uuid user32)
# kelo_draw: font services on GDI.
set(KELO_TEXT_BACKENDS platform/windows/text_services_windows.cpp)
set(KELO_TEXT_BACKEND_LIBS kelo_wide_text gdi32)
# kelo_panels: the folder chooser (IFileDialog).
set(KELO_FOLDER_DIALOG_BACKENDS platform/windows/folder_dialog_windows.cpp)
set(KELO_FOLDER_DIALOG_BACKEND_LIBS kelo_wide_text ole32 shell32 uuid)

# kelo_overlays: layered windows (UpdateLayeredWindow), kept out of screen capture.
set(KELO_LAYERED_WINDOW_BACKENDS platform/windows/layered_window_windows.cpp)
set(KELO_LAYERED_WINDOW_BACKEND_LIBS kelo_wide_text user32 gdi32)
# kelo_hotkeys: RegisterHotKey, the low-level mouse hook, the notification-area icon and the
# instance mutex.
set(KELO_DESKTOP_BACKENDS platform/windows/desktop_windows.cpp)
set(KELO_DESKTOP_BACKEND_LIBS kelo_wide_text user32 gdi32 shell32)

# The portable writer's encoders: libx264 and FFmpeg's libavcodec and libavutil, built statically
# by tools/build-windows.sh into KELO_WINDOWS_CODECS.
set(KELO_WINDOWS_CODECS "" CACHE PATH "x264 and FFmpeg built for Windows (tools/build-windows.sh)")
if(NOT EXISTS ${KELO_WINDOWS_CODECS}/include/libavcodec/avcodec.h)
    message(FATAL_ERROR "KELO_WINDOWS_CODECS (${KELO_WINDOWS_CODECS}) holds no FFmpeg: run tools/build-windows.sh")
endif()
add_library(kelo_codecs INTERFACE)
target_include_directories(kelo_codecs INTERFACE ${KELO_WINDOWS_CODECS}/include)
# Static libraries in the order they need each other, then what of Windows and the compiler's
# runtime they use (bcrypt: libavutil's random seed; ole32, user32; atomic operations).
target_link_libraries(kelo_codecs INTERFACE ${KELO_WINDOWS_CODECS}/lib/libavcodec.a ${KELO_WINDOWS_CODECS}/lib/libx264.a
    ${KELO_WINDOWS_CODECS}/lib/libavutil.a bcrypt ole32 user32 atomic)

# kelo_engine: desktop capture (DXGI duplication, BitBlt where there is none) and the MP4
# writers (Media Foundation's sink writer, and the portable one on FFmpeg where it cannot),
# with the one place that chooses between them.
set(KELO_CAPTURE_BACKENDS
    platform/windows/dxgi_screen_capture.cpp
    platform/windows/media_writer_windows.cpp
    platform/windows/mf_media_writer.cpp
    platform/ffmpeg/ffmpeg_media_writer.cpp
    platform/ffmpeg/bgra_yuv.cpp
    platform/ffmpeg/mp4_muxer.cpp)
set(KELO_CAPTURE_BACKEND_LIBS d3d11 dxgi ole32 user32 gdi32 kelo_wide_text mfuuid kelo_codecs)
# kelo_audio: WASAPI loopback and capture endpoints.
set(KELO_AUDIO_BACKENDS platform/windows/wasapi_audio_capture.cpp)
set(KELO_AUDIO_BACKEND_LIBS kelo_wide_text ole32)
# kelo_camera: Media Foundation device sources and the source reader.
set(KELO_CAMERA_BACKENDS platform/windows/mf_video_devices.cpp)
set(KELO_CAMERA_BACKEND_LIBS kelo_core kelo_wide_text mfuuid ole32)

# The application manifest (DPI awareness, UTF-8 code page, asInvoker, Windows 10) and
# SDL's Windows entry, which hands main its arguments in UTF-8.
set(KELO_APP_RESOURCES res/kelo.rc)
set(KELO_APP_LIBS SDL2::SDL2main)
# What tests need of the system (tests/test_os.h).
set(KELO_TEST_OS_SOURCES tests/test_os_windows.cpp)
set(KELO_TEST_OS_LIBS kelo_wide_text)
