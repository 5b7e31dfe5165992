# Tests of the recording engine's Windows backends (WASAPI, Media Foundation, DXGI and GDI
# capture) against the system itself, run under Wine by tools/test-windows.sh.
kelo_add_test(windows_audio_test SOURCES tests/windows_audio_test.cpp LIBS kelo_audio ole32 TIMEOUT 120)
kelo_add_test(windows_camera_test SOURCES tests/windows_camera_test.cpp LIBS kelo_camera kelo_core TIMEOUT 120)
if(KELO_CAPTURE_WAITS)
    kelo_add_test(windows_screen_capture_test SOURCES tests/windows_screen_capture_test.cpp
        LIBS kelo_engine d3d11 dxgi TIMEOUT 120)
endif()
if(KELO_WRITER_QUEUED)
    kelo_add_test(windows_media_writer_test SOURCES tests/windows_media_writer_test.cpp
        LIBS kelo_engine kelo_test_os mf mfplat mfreadwrite mfuuid TIMEOUT 120)
endif()
if(KELO_CAPTURE_WAITS AND KELO_WRITER_QUEUED)
    kelo_add_test(windows_recording_test SOURCES tests/windows_recording_test.cpp
        LIBS kelo_engine kelo_test_os mfplat mfreadwrite mfuuid TIMEOUT 180)
endif()
