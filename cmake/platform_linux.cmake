# Linux: the libraries below the platform headers, and which files of platform/linux/ fill
# them, by the library that carries them (the areas list these variables).
find_package(PkgConfig REQUIRED)
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET
    libavformat libavcodec libavutil libavdevice libswscale libswresample)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(X11LIBS REQUIRED IMPORTED_TARGET x11 xext xdamage xfixes xrandr xi)
pkg_check_modules(FONTLIBS REQUIRED IMPORTED_TARGET freetype2 fontconfig)
find_package(benchmark REQUIRED)

add_library(kelo_sdl INTERFACE)
target_link_libraries(kelo_sdl INTERFACE PkgConfig::SDL2)

# kelo_core: clock, threads, paths, files, process, display.
set(KELO_CORE_BACKENDS
    platform/linux/clock_linux.cpp
    platform/linux/thread_linux.cpp
    platform/linux/paths_linux.cpp
    platform/linux/files_linux.cpp
    platform/linux/process_linux.cpp
    platform/linux/output_file_linux.cpp
    platform/linux/x11_connection.cpp
    platform/linux/display_linux.cpp
    platform/linux/xsettings.cpp)
set(KELO_CORE_BACKEND_LIBS PkgConfig::X11LIBS)
# kelo_draw: font services.
set(KELO_TEXT_BACKENDS platform/linux/text_services_linux.cpp)
set(KELO_TEXT_BACKEND_LIBS PkgConfig::FONTLIBS)
# kelo_panels: the folder chooser.
set(KELO_FOLDER_DIALOG_BACKENDS platform/linux/folder_dialog_linux.cpp)
set(KELO_FOLDER_DIALOG_BACKEND_LIBS)
# kelo_engine: screen capture (X11, or the screen-cast portal and PipeWire on Wayland, chosen per
# session) and the MP4 writer (the portable one on FFmpeg, platform/ffmpeg/).
pkg_check_modules(PIPEWIRE REQUIRED IMPORTED_TARGET libpipewire-0.3)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
set(KELO_CAPTURE_BACKENDS
    platform/linux/screen_capture_linux.cpp
    platform/linux/x11_screen_capture.cpp
    platform/linux/wayland_portal_capture.cpp
    platform/linux/desktop_portal.cpp
    platform/linux/pipewire_stream.cpp
    platform/linux/media_writer_linux.cpp
    platform/ffmpeg/ffmpeg_media_writer.cpp
    platform/ffmpeg/bgra_yuv.cpp
    platform/ffmpeg/mp4_muxer.cpp)
set(KELO_CAPTURE_BACKEND_LIBS PkgConfig::FFMPEG PkgConfig::X11LIBS PkgConfig::PIPEWIRE PkgConfig::SYSTEMD)
# kelo_audio: audio capture.
set(KELO_AUDIO_BACKENDS platform/linux/pulse_audio_capture.cpp)
set(KELO_AUDIO_BACKEND_LIBS PkgConfig::PULSE)
# kelo_camera: video-capture devices.
set(KELO_CAMERA_BACKENDS platform/linux/v4l2_video_devices.cpp)
set(KELO_CAMERA_BACKEND_LIBS PkgConfig::FFMPEG)
# kelo_overlays: the region picker's and the recording overlay's windows.
set(KELO_LAYERED_WINDOW_BACKENDS platform/linux/x11_layered_window.cpp)
set(KELO_LAYERED_WINDOW_BACKEND_LIBS PkgConfig::X11LIBS)
# kelo_hotkeys: global hotkeys, the wheel watch, the tray icon and the instance name.
set(KELO_DESKTOP_BACKENDS
    platform/linux/desktop_linux.cpp
    platform/linux/x11_hotkeys.cpp
    platform/linux/xembed_tray.cpp
    platform/linux/sni_tray.cpp
    platform/linux/portal_shortcuts.cpp)
set(KELO_DESKTOP_BACKEND_LIBS PkgConfig::X11LIBS PkgConfig::SYSTEMD)
# The program's own resources (none on Linux) and what its entry needs.
set(KELO_APP_RESOURCES)
set(KELO_APP_LIBS)
# What tests need of the system (tests/test_os.h), and the tests that only this system can run.
set(KELO_TEST_OS_SOURCES tests/test_os_linux.cpp)
set(KELO_TEST_OS_LIBS)
