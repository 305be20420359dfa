#include "gst/common/oxuframeclock.h"

namespace {

// Unsigned difference read as signed: right for any two stamps less than 292
// million years apart, and defined for any.
int64_t Difference(uint64_t a, uint64_t b)
{
    return static_cast<int64_t>(a - b);
}

} // namespace

OxuFrameClock::Time OxuFrameClock::Next(uint64_t stampMs)
{
    bool discont = false;
    if (!started_) {
        started_ = true;
        base_ = stampMs;
    } else {
        const int64_t step = Difference(stampMs, lastStamp_);
        if (step > kMaxForwardMs || step < -kMaxBackwardMs || Difference(stampMs, base_) < 0) {
            base_ = stampMs - static_cast<uint64_t>(lastPts_ + interval_);
            discont = true;
        } else if (step > 0 && (interval_ == 0 || step < interval_)) {
            interval_ = step;
        }
    }
    lastStamp_ = stampMs;
    lastPts_ = Difference(stampMs, base_);
    return {static_cast<GstClockTime>(lastPts_) * GST_MSECOND, discont};
}
