# On-screen keyboard: key layout and model, the keyboard help panel, their tests and benchmark.
add_library(kelo_keyboard STATIC
    keyboard/key_model.cpp
    keyboard/keyboard_panel.cpp)
target_link_libraries(kelo_keyboard PUBLIC kelo_draw PkgConfig::SDL2)
target_link_libraries(kelo PRIVATE kelo_keyboard)
