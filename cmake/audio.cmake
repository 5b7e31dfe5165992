# Audio capture: the libpulse backend and the audio threads of a recording.
add_library(kelo_audio STATIC
    platform/linux/pulse_audio_capture.cpp
    recorder/audio_capture.cpp)
target_link_libraries(kelo_audio PUBLIC kelo_core PkgConfig::PULSE Threads::Threads)
