#pragma once
// Presentation times from the frames' own stamps, the milliseconds of the
// camera's clock. That clock is data, not a clock to follow: a stamp that
// jumps further than frames ever lie apart (an NTP step at boot, a clock set
// by hand) is a new start. Its frame follows the one before by the shortest
// frame interval seen and is marked DISCONT, so that no element waits out,
// fills or wraps the jump; the times of one stream start at 0 and only there.

#include <gst/gst.h>
#include <cstdint>

class OxuFrameClock {
public:
    // Further ahead than this is a new start: well above any frame interval,
    // and short of the counter's idle timeout (8 s), so that a chain playing
    // in the video's time never waits out a hole long enough to be rebuilt.
    // A real silence that long is compressed, which costs nothing.
    static constexpr int64_t kMaxForwardMs = 5000;
    // Frames sent out of display order go back by a few intervals at most.
    static constexpr int64_t kMaxBackwardMs = 2000;

    struct Time {
        GstClockTime pts;
        bool discont; // a new start
    };

    // The time of the next frame, whose stamp is `stampMs`.
    Time Next(uint64_t stampMs);

private:
    bool started_ = false;
    uint64_t lastStamp_ = 0;
    uint64_t base_ = 0;    // ms; pts = stamp - base, read as signed
    int64_t lastPts_ = 0;  // ms
    int64_t interval_ = 0; // ms; the shortest step forward between frames, 0 before one
};
