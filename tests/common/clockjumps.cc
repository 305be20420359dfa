/*
 * Builds the stamps of a jumping 25-a-second clock and the times expected from them; both
 * functions walk the units in order and add up the jumps met so far.
 */
#include "tests/common/clockjumps.h"

namespace oxutest {

std::vector<uint64_t> JumpingStamps(uint64_t startMs, size_t units, const std::vector<StampJump>& jumps)
{
    std::vector<uint64_t> stamps;
    int64_t shift = 0;
    for (size_t i = 0; i < units; i++) {
        for (const StampJump& j : jumps)
            if (j.at == i)
                shift += j.ms;
        // A negative shift wraps in the cast, and the unsigned sum wraps back as long as the
        // result is not below zero. With both jumps, unit 250 gets startMs + 10000 - 3600000.
        stamps.push_back(startMs + 40 * i + static_cast<uint64_t>(shift));
    }
    return stamps;
}

const std::vector<ClockCase> kClockCases = {
    {"hour_forward", {{125, 3600000}}, false},
    {"two_hours_back", {{250, -7200000}}, false},
    {"hour_forward_then_two_back", {{125, 3600000}, {250, -7200000}}, false},
    {"gap_30s", {{190, 30000}}, false},
    // Shorter than a step: the hole stays in the video's time, unfilled.
    {"gap_4s", {{190, 4000}}, true},
};

std::vector<GstClockTime> ExpectedTimes(const ClockCase& c, size_t units)
{
    std::vector<GstClockTime> pts;
    GstClockTime hole = 0;
    for (size_t i = 0; i < units; i++) {
        // In gap_4s, unit 190 moves from 7600 to 11600 ms; the other cases stay on the plain 40 ms
        // grid.
        for (const StampJump& j : c.jumps)
            if (c.kept && j.at == i)
                hole += GstClockTime(j.ms) * GST_MSECOND;
        pts.push_back(i * 40 * GST_MSECOND + hole);
    }
    return pts;
}

} // namespace oxutest
