# The program itself.
add_executable(kelo
    app/main.cpp
    app/main_screen.cpp
    ui/main_window.cpp)
target_link_libraries(kelo PRIVATE kelo_core kelo_compose)

kelo_add_test(main_window_test SOURCES tests/main_window_test.cpp ui/main_window.cpp LIBS kelo_core)
