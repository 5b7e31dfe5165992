// Zoom camera: smoothing rates, pan weight and decay, clamping of the view to the crop.
#include "recorder/zoom_camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace {

// Drives one camera for a test: the constructor starts the zoom at target (in percent) and puts
// the camera point at (mx, my), so a test that steps with the same values has nothing left to
// ease. in holds the addresses of this object's own atomics, so a Rig has to stay where it was
// built; its atomic members already rule out copying.
struct Rig {
    ZoomCamera cam{};
    std::atomic<int32_t> pan_x{0}, pan_y{0};
    ZoomInputs in{};
    Rig(int32_t target, ZoomCrop crop, float mx, float my) {
        in.zoom_target = target;
        in.pan_x = &pan_x;
        in.pan_y = &pan_y;
        in.crop = crop;
        zoom_camera_start(&cam, target);
        zoom_camera_place(&cam, mx, my);
    }
    // Steps the camera at a fixed 1 / fps for the rounded number of frames and returns the last
    // view: 0.5 s at 60 fps is 30 steps. When the time rounds to no frames, the view comes back
    // all zero and the camera has not moved.
    ViewRect run(float seconds, float fps, float mx, float my) {
        ViewRect v{};
        int frames = (int)std::lround(seconds * fps);
        for (int k = 0; k < frames; k++) v = camera_step(&cam, 1.0f / fps, mx, my, in);
        return v;
    }
};

constexpr ZoomCrop kFull{0, 0, 1920, 1080};

TEST(ZoomCamera, LevelsAndTargets) {
    const int32_t targets[ZOOM_LEVEL_COUNT] = {100, 150, 200, 300, 400};
    // Percent and factor must convert back exactly, level by level.
    for (int i = 0; i < ZOOM_LEVEL_COUNT; i++) EXPECT_EQ(zoom_target_from_factor(zoom_level_factor(i)), targets[i]);
    // An index outside the table takes the nearest end, 1x below and 4x above.
    EXPECT_EQ(zoom_level_factor(-3), 1.0f);
    EXPECT_EQ(zoom_level_factor(9), 4.0f);
}

TEST(ZoomCamera, OpensAtItsZoomWithoutZoomingIn) {
    Rig r(200, kFull, 960, 540);
    ViewRect v = camera_step(&r.cam, 1.0f / 60, 960, 540, r.in);
    EXPECT_FLOAT_EQ(r.cam.zoom, 2.0f);
    EXPECT_FLOAT_EQ(v.w, 960.0f);
    EXPECT_FLOAT_EQ(v.h, 540.0f);
}

TEST(ZoomCamera, AtOneTheViewIsTheWholeCropWhateverPointerAndPan) {
    const ZoomCrop crops[] = {kFull, {100, 200, 640, 360}, {0, 0, 101, 57}};
    const float pointers[][2] = {{0, 0}, {5000, -300}, {-100, 900}, {320, 180}};
    for (const ZoomCrop& crop : crops) {
        Rig r(100, crop, 0, 0);
        r.pan_x = 4000;
        r.pan_y = -4000;
        for (const auto& p : pointers) {
            for (int k = 0; k < 20; k++) {
                ViewRect v = camera_step(&r.cam, 1.0f / 60, p[0], p[1], r.in);
                // Exact comparison, no tolerance: at 1x neither a pointer outside the crop nor a
                // large pan may shift the view by even a fraction of a pixel.
                EXPECT_EQ(v.x, (float)crop.x);
                EXPECT_EQ(v.y, (float)crop.y);
                EXPECT_EQ(v.w, (float)crop.w);
                EXPECT_EQ(v.h, (float)crop.h);
            }
        }
    }
}

TEST(ZoomCamera, PanDrainsAtOneAndStaysAtHigherTargets) {
    {
        // 800 * e^-3 is 39.8, so after 60 steps at most 40 may be left. The sign checks make sure
        // the decay does not swing past zero.
        Rig r(100, kFull, 960, 540);
        r.pan_x = 800;
        r.pan_y = -800;
        r.run(1.0f, 60, 960, 540);
        // e^-3 leaves about 5 %; truncation toward zero only takes more away.
        EXPECT_LE(r.pan_x.load(), (int)(800 * std::exp(-3.0f)) + 1);
        EXPECT_GE(r.pan_x.load(), 0);
        EXPECT_GE(r.pan_y.load(), -((int)(800 * std::exp(-3.0f)) + 1));
        EXPECT_LE(r.pan_y.load(), 0);
    }
    {
        // Truncation is what ends the decay: 10 * e^-0.05 is 9.5 and becomes 9, then 8, down to 0
        // in ten steps. Rounding to nearest would turn 9.5 back into 10 and stick there.
        Rig r(100, kFull, 960, 540);
        r.pan_x = 10;
        r.pan_y = -10;
        int steps = 0;
        while ((r.pan_x.load() != 0 || r.pan_y.load() != 0) && steps < 100) {
            camera_step(&r.cam, 1.0f / 60, 960, 540, r.in);
            steps++;
        }
        EXPECT_LE(steps, 12);  // small offsets reach 0 quickly
    }
    for (int32_t target : {150, 200, 400}) {
        Rig r(target, kFull, 960, 540);
        r.pan_x = 240;
        r.pan_y = -160;
        r.run(2.0f, 60, 960, 540);
        EXPECT_EQ(r.pan_x.load(), 240);
        EXPECT_EQ(r.pan_y.load(), -160);
    }
    {
        // Target 1.0 decays even while the smoothed zoom is still above it.
        Rig r(200, kFull, 960, 540);
        // The rig opened at 2x, so the smoothed zoom is still near 2 when this step drains the
        // pan: 1000 * e^-0.05 is 951 after truncation.
        r.in.zoom_target = 100;
        r.pan_x = 1000;
        camera_step(&r.cam, 1.0f / 60, 960, 540, r.in);
        EXPECT_EQ(r.pan_x.load(), (int32_t)(1000.0f * std::exp(-3.0f / 60)));
    }
}

TEST(ZoomCamera, PanWeightFollowsTheSmoothedZoom) {
    struct Case {
        int32_t target;
        float weight;
    } cases[] = {{100, 0.0f}, {125, 0.5f}, {150, 1.0f}, {200, 1.0f}, {400, 1.0f}};
    // The weight climbs from 0 at 1x to 1 at 1.5x and stays there. At 1.25x half of the pan
    // counts, so the camera settles at 5000 + 150 and 5000 - 100.
    for (const Case& c : cases) {
        Rig r(c.target, {0, 0, 100000, 100000}, 5000, 5000);  // a huge crop keeps the clamp out of the way
        r.pan_x = 300;
        r.pan_y = -200;
        r.run(5.0f, 60, 5000, 5000);
        float expect_x = 5000 + 300 * c.weight;  // at 1x the weight is 0 (and the offsets drain)
        float expect_y = 5000 - 200 * c.weight;
        EXPECT_NEAR(r.cam.cam_x, expect_x, 0.05f) << c.target;
        EXPECT_NEAR(r.cam.cam_y, expect_y, 0.05f) << c.target;
    }
}

TEST(ZoomCamera, PositionSmoothingIsIndependentOfFrameRate) {
    for (float fps : {60.0f, 30.0f}) {
        Rig r(200, {0, 0, 100000, 100000}, 1000, 1000);
        camera_step(&r.cam, 1.0f / fps, 2000, 1000, r.in);
        EXPECT_NEAR((r.cam.cam_x - 1000) / 1000, 1 - std::exp(-6.0f / fps), 1e-4) << fps;
        // The first step is already taken, so 29 more frames at 60 fps, or 14 at 30 fps, complete
        // the same half second. Both rates must then have covered 1 - e^-3, about 95 % of the way.
        r.run(0.5f - 1.0f / fps, fps, 2000, 1000);
        EXPECT_NEAR((r.cam.cam_x - 1000) / 1000, 1 - std::exp(-3.0f), 1e-3) << fps;
    }
    // The per-frame figures: 9.5 % at 60 fps, 18 % at 30 fps.
    EXPECT_NEAR(1 - std::exp(-0.1), 0.095, 0.001);
    EXPECT_NEAR(1 - std::exp(-0.2), 0.181, 0.001);
}

TEST(ZoomCamera, ZoomChangeEasesOverHalfASecond) {
    Rig r(200, kFull, 960, 540);
    r.in.zoom_target = 400;
    ViewRect v = r.run(0.5f, 60, 960, 540);
    float done = (r.cam.zoom - 2.0f) / 2.0f;
    // Zoom eases at 7 per second, faster than the position's 6: after half a second e^-3.5, about
    // 3 %, of the change is left, so the zoom is near 3.94.
    EXPECT_NEAR(done, 1 - std::exp(-3.5f), 1e-3);
    EXPECT_GT(done, 0.969f);  // "97 % of the way"
    // The width must come from the zoom of the same step, not the one before.
    EXPECT_NEAR(v.w, 1920.0f / r.cam.zoom, 1e-3);
}

TEST(ZoomCamera, RestsAgainstTheCornerThePointerRestsIn) {
    struct Case {
        float mx, my, x, y;
    } cases[] = {
        {1919, 1079, 960, 540}, {0, 0, 0, 0}, {1919, 0, 960, 0}, {0, 1079, 0, 540},
        {-4000, -4000, 0, 0},   // far past the edge: still against it
        {9000, 9000, 960, 540},
    };
    // At 2x the view is 960 x 540, so its left edge can go no further than 1920 - 960 = 960 and
    // its top no further than 1080 - 540 = 540.
    for (const Case& c : cases) {
        Rig r(200, kFull, 960, 540);
        ViewRect v = r.run(3.0f, 60, c.mx, c.my);
        EXPECT_FLOAT_EQ(v.x, c.x) << c.mx << "," << c.my;
        EXPECT_FLOAT_EQ(v.y, c.y) << c.mx << "," << c.my;
        EXPECT_FLOAT_EQ(v.w, 960.0f);
        EXPECT_FLOAT_EQ(v.h, 540.0f);
    }
}

// The camera point settles near -500 while the view waits at the left edge. On the way back the
// view starts to move once the point passes 480, half a view width, roughly 0.19 s after the
// pointer returns; at rest its left edge is 960 - 480 = 480.
TEST(ZoomCamera, CameraPointIsNotClampedSoTheViewLeavesTheEdgeOnReturn) {
    Rig r(200, kFull, 960, 540);
    r.run(3.0f, 60, -500, 540);
    EXPECT_LT(r.cam.cam_x, -400.0f);
    ViewRect v = r.run(3.0f, 60, 960, 540);
    EXPECT_NEAR(v.x, 480.0f, 0.5f);
}

TEST(ZoomCamera, RegionCropConfinesTheView) {
    const ZoomCrop crop{300, 200, 640, 360};
    for (int32_t target : {100, 150, 200, 300, 400}) {
        Rig r(target, crop, 0, 0);
        r.pan_x = 2000;
        float mx = 0, my = 0;
        for (int k = 0; k < 600; k++) {
            // The pointer jumps about, often outside the region, and the target changes halfway,
            // so the bounds are checked on each frame while position and zoom are still easing.
            mx = std::fmod(mx + 97.0f, 2500.0f) - (k % 3 == 0 ? 300.0f : 0.0f);
            my = std::fmod(my + 53.0f, 1400.0f);
            if (k == 300) r.in.zoom_target = 400;
            ViewRect v = camera_step(&r.cam, 1.0f / 60, mx, my, r.in);
            // The tolerance covers float rounding in the edge sums.
            ASSERT_GE(v.x, (float)crop.x - 1e-3f);
            ASSERT_GE(v.y, (float)crop.y - 1e-3f);
            ASSERT_LE(v.x + v.w, (float)(crop.x + crop.w) + 1e-3f);
            ASSERT_LE(v.y + v.h, (float)(crop.y + crop.h) + 1e-3f);
        }
    }
}

// A plain store of the decayed value would wipe out a wheel step that arrived between the camera's
// read and its write. The totals reach 1,600,000, which fits int32_t and stays below 2^24, so a
// float holds them exactly too.
TEST(ZoomCamera, DecayNeverLosesConcurrentWheelSteps) {
    // dt = 0 makes the decay factor exactly 1, so every step the hook adds must survive the
    // camera's read-modify-write.
    Rig r(100, kFull, 960, 540);
    std::atomic<bool> done{false};
    std::thread hook([&] {
        for (int k = 0; k < 20000; k++) {
            r.pan_x.fetch_add(80);
            r.pan_y.fetch_sub(80);
        }
        done = true;
    });
    while (!done) camera_step(&r.cam, 0.0f, 960, 540, r.in);
    // Joined before the loads, so that the totals are final.
    hook.join();
    EXPECT_EQ(r.pan_x.load(), 80 * 20000);
    EXPECT_EQ(r.pan_y.load(), -80 * 20000);
}

TEST(ZoomCamera, WithoutPanOffsetsThePointerAloneSteers) {
    Rig r(200, kFull, 960, 540);
    // Null offsets are a valid input and count as no pan. The pointer is chosen so that the view,
    // with its left at 720 and top at 430, stays clear of the clamp.
    r.in.pan_x = nullptr;
    r.in.pan_y = nullptr;
    ViewRect v = r.run(3.0f, 60, 1200, 700);
    EXPECT_NEAR(v.x + v.w / 2, 1200.0f, 0.01f);
    EXPECT_NEAR(v.y + v.h / 2, 700.0f, 0.01f);
}

}  // namespace

namespace {

TEST(ZoomCamera, AViewWiderThanTheCropKeepsItsLeftAndTopEdges) {
    // Below 1x both bounds apply to a point between them; the lower one is tested first and wins.
    for (float p : {0.0f, 300.0f, 400.0f}) {
        // Target 50 is half zoom, so the view is 1280 x 720. To keep both sides inside, its centre
        // would have to be at least 740 and at most 100 across; 300 and 400 break both bounds, 0
        // just the lower one.
        Rig r(50, {100, 50, 640, 360}, p, p);
        ViewRect v = r.run(1.0f, 60, p, p);
        EXPECT_FLOAT_EQ(v.x, 100.0f) << p;
        EXPECT_FLOAT_EQ(v.y, 50.0f) << p;
        EXPECT_FLOAT_EQ(v.w, 1280.0f);
        EXPECT_FLOAT_EQ(v.h, 720.0f);
    }
}

TEST(ZoomCamera, PanMovesTheViewAtTwoX) {
    Rig r(200, kFull, 960, 540);
    r.pan_x = 240;
    r.pan_y = -160;
    ViewRect v = r.run(3.0f, 60, 960, 540);
    EXPECT_NEAR(v.x + v.w / 2, 1200.0f, 0.01f);
    EXPECT_NEAR(v.y + v.h / 2, 380.0f, 0.01f);
    // The camera point follows the pan far off the screen, while the view stops at its rightmost
    // position, 1920 - 960.
    r.pan_x = 100000;  // a pan beyond the edge still leaves the view inside the crop
    v = r.run(3.0f, 60, 960, 540);
    EXPECT_FLOAT_EQ(v.x, 960.0f);
}

}  // namespace

namespace {

TEST(ZoomCamera, BackAtOneXTheViewIsExactlyTheCropAgain) {
    for (int32_t from : {150, 200, 300, 400}) {
        Rig r(from, kFull, 700, 300);
        r.run(1.0f, 60, 700, 300);
        r.in.zoom_target = 100;
        ViewRect v = r.run(4.0f, 60, 700, 300);
        // An exponential ease approaches its target without mathematically arriving, so the zoom
        // is compared exactly: a remainder just above 1 would leave the view slightly smaller than
        // the crop.
        EXPECT_EQ(r.cam.zoom, 1.0f) << from;
        EXPECT_EQ(v.x, 0.0f);
        EXPECT_EQ(v.y, 0.0f);
        EXPECT_EQ(v.w, 1920.0f);
        EXPECT_EQ(v.h, 1080.0f);
    }
}

}  // namespace
