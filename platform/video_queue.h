// How a writer's bounded queue of video frames takes frames when its encoder falls behind, shared
// by the writers of every system. Called by the thread that offers frames.
#pragma once

// How many offered frames the queue takes one of, by how full it is: all while under half
// full, then every 2nd, 4th and, past seven eighths, every 8th; none when full. An encoder that
// falls behind (a busy machine) thus loses pictures evenly, an occasional repeated slot, where
// taking everything until the queue is full and then nothing would freeze the video for as
// long as the shortfall lasts.
inline int video_queue_keep_every(int count, int size) {
    if (count >= size) return 0;
    if (count * 2 < size) return 1;
    if (count * 4 < size * 3) return 2;
    if (count * 8 < size * 7) return 4;
    return 8;
}
