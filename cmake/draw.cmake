# Drawing and text: canvas, shapes, dissolve, pixel font, buttons, text cache and fonts, the
# UI context, and the font services backend. The program links kelo_draw.
add_library(kelo_draw STATIC
    draw/canvas.cpp
    draw/shapes.cpp
    draw/dissolve.cpp
    draw/pixel_font.cpp
    draw/button.cpp
    draw/theme.cpp
    draw/text_cache.cpp
    draw/text.cpp
    ui/ui_context.cpp
    ui/main_window_caption.cpp
    ${KELO_TEXT_BACKENDS})
target_link_libraries(kelo_draw PUBLIC kelo_core kelo_sdl ${KELO_TEXT_BACKEND_LIBS})

# The optional interface fonts, beside the executables in fonts/. A failed fetch never
# fails the build; the program runs without them.
add_custom_target(kelo_fonts ALL
    COMMAND sh -c "\"$0\" \"$1\" || true" ${CMAKE_SOURCE_DIR}/tools/fetch-fonts.sh ${CMAKE_BINARY_DIR}
    COMMENT "Fetching the optional interface fonts"
    VERBATIM)

# Drawing tests run on SDL's software renderer into a surface; no window is needed.
set(KELO_DRAW_TEST_LIBS kelo_draw kelo_test_os)
kelo_add_test(draw_canvas_test SOURCES tests/draw_canvas_test.cpp tests/draw_test_util.cpp
    LIBS ${KELO_DRAW_TEST_LIBS})
target_link_options(draw_canvas_test PRIVATE -Wl,--wrap=SDL_RenderGeometry)
kelo_add_test(draw_shapes_test SOURCES tests/draw_shapes_test.cpp tests/draw_test_util.cpp
    LIBS ${KELO_DRAW_TEST_LIBS})
target_link_options(draw_shapes_test PRIVATE -Wl,--wrap=SDL_RenderGeometry)
kelo_add_test(draw_dissolve_test SOURCES tests/draw_dissolve_test.cpp LIBS ${KELO_DRAW_TEST_LIBS})
kelo_add_test(draw_pixel_font_test SOURCES tests/draw_pixel_font_test.cpp tests/draw_test_util.cpp
    LIBS ${KELO_DRAW_TEST_LIBS})
kelo_add_test(draw_button_test SOURCES tests/draw_button_test.cpp tests/draw_test_util.cpp
    LIBS ${KELO_DRAW_TEST_LIBS})
kelo_add_test(draw_caption_test SOURCES tests/draw_caption_test.cpp tests/draw_test_util.cpp
    LIBS ${KELO_DRAW_TEST_LIBS})
kelo_add_test(ui_context_test SOURCES tests/ui_context_test.cpp LIBS ${KELO_DRAW_TEST_LIBS})
kelo_add_test(text_cache_test SOURCES tests/text_cache_test.cpp tests/draw_test_util.cpp
    LIBS ${KELO_DRAW_TEST_LIBS})
kelo_add_test(text_draw_test SOURCES tests/text_draw_test.cpp tests/draw_test_util.cpp
    LIBS ${KELO_DRAW_TEST_LIBS})
if(NOT WIN32)
    # Counts allocations by standing in for glibc's malloc.
    kelo_add_test(draw_alloc_test SOURCES tests/draw_alloc_test.cpp tests/alloc_counter.cpp tests/draw_test_util.cpp
        LIBS ${KELO_DRAW_TEST_LIBS})
endif()
kelo_add_test(text_services_test SOURCES tests/text_services_test.cpp tests/draw_test_util.cpp LIBS ${KELO_DRAW_TEST_LIBS})
add_dependencies(text_draw_test kelo_fonts)
add_dependencies(text_services_test kelo_fonts)

if(NOT WIN32)
# The picture of the drawing layer (caption, buttons, labels, every face family) written
# as draw-picture.bmp/.png into the build folder.
kelo_add_test(draw_picture_test SOURCES tests/draw_picture_test.cpp tests/draw_test_util.cpp
    LIBS ${KELO_DRAW_TEST_LIBS})
add_dependencies(draw_picture_test kelo_fonts)

add_executable(draw_text_bench bench/draw_text_bench.cpp tests/draw_test_util.cpp)
target_link_libraries(draw_text_bench PRIVATE kelo_draw kelo_test_os benchmark::benchmark)
add_dependencies(draw_text_bench kelo_fonts)
endif()

# Every system's font services against one table of Linux measurements.
kelo_add_test(text_reference_test SOURCES tests/text_reference_test.cpp LIBS ${KELO_DRAW_TEST_LIBS})
