#pragma once
// A camera clock that jumps: the stamps of a clip with steps and gaps in
// them, the cases that the sub-pipeline roads run, and the presentation
// times that the frames must get.

#include <gst/gst.h>
#include <cstdint>
#include <ostream>
#include <vector>

namespace oxutest {

// A jump of the camera's clock: from unit `at` on, every stamp lies `ms` further.
struct StampJump {
    size_t at;
    int64_t ms;
};
// `units` stamps from `startMs` on, 40 ms apart, with the jumps.
std::vector<uint64_t> JumpingStamps(uint64_t startMs, size_t units, const std::vector<StampJump>& jumps);

// Fifteen seconds of video (375 units) whose stamps jump.
struct ClockCase {
    const char* name;
    std::vector<StampJump> jumps;
    bool kept; // the one jump is a hole in the video, not a new start
};
constexpr size_t kClockUnits = 375;
extern const std::vector<ClockCase> kClockCases;
inline void PrintTo(const ClockCase& c, std::ostream* os)
{
    *os << c.name;
}

// The presentation time of each unit: 40 ms apart from 0, the kept hole included.
std::vector<GstClockTime> ExpectedTimes(const ClockCase& c, size_t units);

} // namespace oxutest
