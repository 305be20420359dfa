/*
 * Turns measured blur and blinding levels into alarms that do not flicker near the threshold.
 * Initialize must succeed before Analyze, which runs the measure and hands its level to
 * UpdateAlarm. The alarm state lives in each detector between frames, so one detector should
 * follow one stream.
 */
#include "analysis/vqddetector.h"

#include <algorithm>

#include "analysis/vqdimage.h"
#include "analysis/vqdmeasure.h"

namespace {

constexpr uint32_t kMinWidth = 144;
constexpr uint32_t kMinHeight = 112;
constexpr int32_t kHysteresis = 5;

bool ValidThreshold(uint32_t threshold)
{
    return threshold >= 1 && threshold <= 100;
}

} // namespace

Vqd::~Vqd() = default;

VqdError Vqd::Initialize(uint32_t width, uint32_t height, uint32_t thr)
{
    if (!ValidThreshold(thr) || width < kMinWidth || height < kMinHeight)
        return VQD_ERR_INVALID_ARG;
    threshold = int32_t(thr);
    return VQD_OK;
}

VqdError Vqd::SetThreshold(uint32_t thr)
{
    if (!ValidThreshold(thr))
        return VQD_ERR_INVALID_ARG;
    threshold = int32_t(thr);
    return VQD_OK;
}

// Between the two limits the previous state holds. With threshold 50 the alarm starts at 50,
// survives 46 and stops at 45; with threshold 3 it stops only at 0 or below.
uint32_t Vqd::UpdateAlarm(bool& alarm_on, int level) const
{
    if (!alarm_on) {
        alarm_on = level >= threshold;
    } else if (level <= std::max(threshold, kHysteresis) - kHysteresis) {
        alarm_on = false;
    }
    return alarm_on ? 1 : 0;
}

VqdBlur::~VqdBlur()
{
    // The detector owns both work images; the base class forbids copying, so no second object
    // frees them.
    FreeByteImageBuffer(scratch1);
    FreeByteImageBuffer(scratch2);
}

VqdError VqdBlur::Initialize(uint32_t width, uint32_t height, uint32_t thr)
{
    const VqdError rc = Vqd::Initialize(width, height, thr);
    if (rc != VQD_OK)
        return rc;
    if (ResizeByteImageBuffer(scratch1, width, height) != VQD_INTER_OK ||
        ResizeByteImageBuffer(scratch2, width, height) != VQD_INTER_OK)
        return VQD_ERR_NO_MEMORY;
    return VQD_OK;
}

VqdError VqdBlur::Analyze(const VqdByteImage* image, int& level, uint32_t& alarm)
{
    if (threshold < 0)
        return VQD_ERR_NOT_INITIALIZED;
    // Measuring into a local leaves the caller's level and the alarm state untouched on failure.
    int measured;
    if (VqdMeasureBlur(image, &scratch1, &scratch2, &measured) != VQD_INTER_OK)
        return VQD_ERR_INVALID_ARG;
    level = measured;
    alarm = UpdateAlarm(alarmOn, measured);
    return VQD_OK;
}

VqdError VqdBlind::Analyze(const VqdByteImage* image, int& level, uint32_t& alarm)
{
    if (threshold < 0)
        return VQD_ERR_NOT_INITIALIZED;
    int measured;
    if (VqdMeasureBlinding(image, &measured) != VQD_INTER_OK)
        return VQD_ERR_INVALID_ARG;
    level = measured;
    alarm = UpdateAlarm(alarmOn, measured);
    return VQD_OK;
}
