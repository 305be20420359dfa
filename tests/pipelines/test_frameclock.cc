// Presentation times from the camera's stamps: steady stamps give their own
// spacing from 0; a jump further than frames ever lie apart starts anew right
// after the frame before, marked DISCONT; never a wrap, never a time to fill.

#include <gtest/gtest.h>
#include <cstdint>
#include <vector>

#include "gst/common/oxuframeclock.h"

namespace {

constexpr uint64_t kStart = 1700000000000; // ms
constexpr int64_t kHour = 3600000;

struct Expect {
    int64_t stamp; // ms from kStart
    int64_t ptsMs;
    bool discont;
};

struct ClockCase {
    const char* name;
    std::vector<Expect> frames;
};

void PrintTo(const ClockCase& c, std::ostream* os)
{
    *os << c.name;
}

const ClockCase kCases[] = {
    {"steady", {{0, 0, false}, {40, 40, false}, {1000, 1000, false}}},
    {"hour_forward", {{0, 0, false}, {40, 40, false}, {kHour + 80, 80, true}, {kHour + 120, 120, false}}},
    {"two_hours_back", {{0, 0, false}, {40, 40, false}, {80 - 2 * kHour, 80, true}, {120 - 2 * kHour, 120, false}}},
    {"forward_then_back",
     {{0, 0, false},
      {40, 40, false},
      {kHour + 80, 80, true},
      {kHour + 120, 120, false},
      {160 - kHour, 160, true},
      {200 - kHour, 200, false}}},
    // With no interval seen yet, the new start shares the time of the frame before.
    {"step_at_the_second_frame", {{0, 0, false}, {kHour, 0, true}, {kHour + 40, 40, false}}},
    {"gap_30s", {{0, 0, false}, {40, 40, false}, {30080, 80, true}, {30120, 120, false}}},
    {"gap_8s", {{0, 0, false}, {40, 40, false}, {8080, 80, true}, {8120, 120, false}}},
    // Up to the limit the stamps are the video's time: a hole stays a hole.
    {"gap_4s_kept", {{0, 0, false}, {40, 40, false}, {4040, 4040, false}, {4080, 4080, false}}},
    {"gap_at_the_limit_kept", {{0, 0, false}, {OxuFrameClock::kMaxForwardMs, OxuFrameClock::kMaxForwardMs, false}}},
    {"gap_past_the_limit", {{0, 0, false}, {40, 40, false}, {40 + OxuFrameClock::kMaxForwardMs + 1, 80, true}}},
    // Frames out of display order go back a little, and stay where they are.
    {"reordered", {{0, 0, false}, {120, 120, false}, {40, 40, false}, {80, 80, false}, {240, 240, false}}},
    {"back_at_the_limit_kept",
     {{0, 0, false}, {3000, 3000, false}, {3000 - OxuFrameClock::kMaxBackwardMs, 1000, false}}},
    {"back_past_the_limit",
     {{0, 0, false}, {3000, 3000, false}, {3040, 3040, false}, {3040 - OxuFrameClock::kMaxBackwardMs - 1, 3080, true}}},
    // Before the first frame there is no time: a new start, not a wrap.
    {"before_the_first", {{0, 0, false}, {-40, 0, true}, {0, 40, false}}},
    // The new start follows by the frame interval, however long the hole before it.
    {"step_after_a_hole", {{0, 0, false}, {40, 40, false}, {4040, 4040, false}, {kHour, 4080, true}}},
};

class FrameClockTest : public ::testing::TestWithParam<ClockCase> {};

TEST_P(FrameClockTest, TimesFollowTheStampsAndStartAnewAtAJump)
{
    OxuFrameClock clock;
    size_t i = 0;
    for (const Expect& f : GetParam().frames) {
        OxuFrameClock::Time t = clock.Next(kStart + static_cast<uint64_t>(f.stamp));
        EXPECT_EQ(t.pts, static_cast<GstClockTime>(f.ptsMs) * GST_MSECOND) << "frame " << i;
        EXPECT_EQ(t.discont, f.discont) << "frame " << i;
        i++;
    }
}

INSTANTIATE_TEST_SUITE_P(Stamps, FrameClockTest, ::testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ClockCase>& i) { return std::string(i.param.name); });

// Stamps count on across the end of their range, without overflow.
TEST(FrameClock, StampsAcrossTheEndOfTheirRange)
{
    OxuFrameClock clock;
    EXPECT_EQ(clock.Next(UINT64_MAX - 40).pts, 0u);
    EXPECT_EQ(clock.Next(UINT64_MAX).pts, 40 * GST_MSECOND);
    OxuFrameClock::Time t = clock.Next(39);
    EXPECT_EQ(t.pts, 80 * GST_MSECOND);
    EXPECT_FALSE(t.discont);
}

} // namespace
