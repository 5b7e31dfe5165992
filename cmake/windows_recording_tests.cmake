# Tests of the recording engine's Windows backends (WASAPI, Media Foundation, DXGI and GDI
# capture) against the system itself, run under Wine by tools/test-windows.sh.
kelo_add_test(windows_audio_test SOURCES tests/windows_audio_test.cpp LIBS kelo_audio ole32 TIMEOUT 120)
kelo_add_test(windows_camera_test SOURCES tests/windows_camera_test.cpp LIBS kelo_camera kelo_core mf mfplat
    TIMEOUT 120)
kelo_add_test(windows_screen_capture_test SOURCES tests/windows_screen_capture_test.cpp
    LIBS kelo_engine d3d11 dxgi TIMEOUT 120)
kelo_add_test(windows_media_writer_test SOURCES tests/windows_media_writer_test.cpp
    LIBS kelo_engine kelo_test_os mfplat mfreadwrite mfuuid TIMEOUT 120)
kelo_add_test(windows_recording_test SOURCES tests/windows_recording_test.cpp
    LIBS kelo_engine kelo_test_os mfplat mfreadwrite mfuuid TIMEOUT 180)
# Without Media Foundation (Wine's libraries switched off, as on Windows "N" editions).
kelo_add_test(windows_no_media_foundation_test SOURCES tests/windows_no_media_foundation_test.cpp
    LIBS kelo_engine kelo_camera kelo_test_os TIMEOUT 120)
set_tests_properties(windows_no_media_foundation_test PROPERTIES
    ENVIRONMENT "WINEDLLOVERRIDES=mscoree,mshtml,mfplat,mf,mfreadwrite=d\;winemenubuilder.exe=d")
