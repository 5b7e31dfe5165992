// The main window's content. Main thread only.
#include "app/main_screen.h"

#include <SDL.h>

#include "app/app.h"

void main_screen_frame() {
    app_frame_start();
    SDL_SetRenderDrawColor(g_main_window.renderer, 14, 15, 17, 255);
    SDL_RenderClear(g_main_window.renderer);
}
