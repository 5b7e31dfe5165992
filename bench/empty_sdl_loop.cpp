// The floor for bench/idle_cpu.sh: an SDL window of the main window's size whose loop does
// nothing but wait for events, as an idle program at its cheapest would. Runs until SIGTERM.
#include <SDL.h>

#include <csignal>

namespace {
volatile std::sig_atomic_t g_quit = 0;
void on_signal(int) { g_quit = 1; }
}  // namespace

int main(int, char**) {
    std::signal(SIGTERM, on_signal);
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return 1;
    SDL_Window* window = SDL_CreateWindow("empty SDL loop", 0, 0, 560, 470, 0);
    SDL_Renderer* renderer = window ? SDL_CreateRenderer(window, -1, SDL_RENDERER_PRESENTVSYNC) : nullptr;
    if (!renderer) return 1;
    SDL_RenderClear(renderer);
    SDL_RenderPresent(renderer);
    while (!g_quit) {
        SDL_Event e;
        // A quarter-second wake-up, as the program's own loop has for requests from signals.
        if (SDL_WaitEventTimeout(&e, 250))
            while (SDL_PollEvent(&e)) {
            }
    }
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}
