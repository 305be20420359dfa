/*
 * Scores how much of a learned scene has disappeared from a fixed camera's view. The full
 * Initialize allocates the per-level buffers and starts learning; until it succeeds, Analyze1
 * refuses to run. Each frame fills the pyramid, yields corner points per level and matches them
 * against that level's ring of references. Once enough references are confirmed, the share that
 * goes unmatched becomes the change level, and both alarms use hysteresis. The getters and
 * GetCoverage read the state left by the latest analysis.
 */
#include "analysis/vqdfov.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "analysis/vqdfeatures.h"
#include "analysis/vqdimage.h"
#include "analysis/vqdpyramid.h"

namespace {

// In the 1/1024 units of the corner response, so about 0.04.
constexpr int kHarrisK = 41;
constexpr int kMinResponse = 100000;
constexpr int kDefaultThreshold = 50;
// Gap between raising and clearing the change alarm: at threshold 50 it is raised from level 51
// and cleared at 40 or below.
constexpr int kThresholdHysteresis = 10;
constexpr int kLearnFrames = 5;
constexpr int kConfirmedToRun = 20;

constexpr int32_t kRadius2 = 25;
constexpr int32_t kNewPerFrame = 10;
constexpr int32_t kLifeIncrement = 4;
constexpr int32_t kMaxLife = 12;
constexpr int32_t kConfirmFrames = 10;

// The three values must stay distinct and in this order: GetCoverage counts drawn pixels by value,
// and the larger value wins where squares overlap.
constexpr uint8_t kNewValue = 85;
constexpr uint8_t kUnmatchedValue = 170;
constexpr uint8_t kMatchedValue = 255;

} // namespace

VqdFoV::~VqdFoV()
{
    VqdFreeBytePyramid(&pyramid);
    VqdFreeByteImage(&canvas);
    // Runs over every slot, not just the current levels, because an earlier Initialize with more
    // levels may have left buffers in the higher ones. Slots never used hold null pointers, which
    // are harmless here.
    for (uint32_t i = 0; i < kMaxLevels; ++i) {
        VqdFreeIntImageBuffer(&responses[i]);
        delete[] refs[i].entries;
    }
}

VqdError VqdFoV::Initialize(uint32_t, uint32_t, uint32_t)
{
    return VQD_OK;
}

VqdError VqdFoV::Analyze(const VqdByteImage* image, int& level, uint32_t& alarm)
{
    return Analyze1(image, &level, &alarm, kDefaultThreshold);
}

VqdError VqdFoV::Initialize(uint32_t width, uint32_t height, uint32_t, uint32_t spacing, uint32_t nlevels,
                            const VqdIntRect* area, uint32_t skip, int contrast)
{
    // Checked before anything is modified, so a rejected call leaves a running detector as it was.
    if (nlevels > kMaxLevels)
        return VQD_ERR_INVALID_ARG;
    // Until every allocation has succeeded the detector is not usable.
    state = 0;
    levels = nlevels;
    featureSpacing = spacing;
    updateSkip = skip;
    useContrast = contrast != 0;
    roi[0] = area ? *area : VqdIntRect{0, 0, height, width};
    changeLevel = 0;
    changed = false;
    fewFeatures = false;
    // One feature per 1280 pixels: a 640 x 480 frame needs 240.
    minFeatures = int32_t(uint64_t(width) * height / 1280);

    VqdFreeBytePyramid(&pyramid);
    // One level more than is analysed, because the census code of a point at level i is read from
    // level i + 1.
    pyramid = VqdCreateBytePyramid2(width, height, 1, levels + 1, 0);
    if (!pyramid)
        return VQD_ERR_NO_MEMORY;
    VqdFreeByteImage(&canvas);
    if (levels == 1) {
        canvas = VqdCreateByteImage2(width, height, 1);
        if (!canvas)
            return VQD_ERR_NO_MEMORY;
    }
    for (uint32_t i = 0; i < levels; ++i) {
        if (i > 0)
            roi[i] = VqdIntRect{roi[i - 1].top / 2, roi[i - 1].left / 2, roi[i - 1].bottom / 2, roi[i - 1].right / 2};
        // The resize releases an old buffer only when the record owns itself, and the embedded
        // records start without an owner. Without this line, buffers would leak on resizing and in
        // the destructor.
        responses[i].owner = &responses[i];
        if (ResizeIntImageBuffer2(&responses[i], width >> i, height >> i, 1) != VQD_OK)
            return VQD_ERR_NO_MEMORY;
        VqdClearIntImage(&responses[i], 0);
        VqdRefPt* entries = refs[i].entries;
        if (entries)
            std::memset(static_cast<void*>(entries), 0, sizeof(VqdRefPt) * kMaxPoints);
        else
            entries = new (std::nothrow) VqdRefPt[kMaxPoints]();
        if (!entries)
            return VQD_ERR_NO_MEMORY;
        // The radius value is divided by 4 per level, as a squared distance shrinks when the image
        // is halved: 25, 6, 1, and then 1 again instead of 0.
        refs[i] = VqdRefPtArray2{kMaxPoints,
                                 0,
                                 0,
                                 -1,
                                 i == 0 ? kRadius2 : std::max(kRadius2 >> (2 * i), 1),
                                 kNewPerFrame,
                                 kLifeIncrement,
                                 kMaxLife,
                                 kConfirmFrames,
                                 0,
                                 updateSkip,
                                 entries};
        std::memset(static_cast<void*>(newPoints[i]), 0, sizeof(newPoints[i]));
        newCounts[i] = 0;
    }
    state = 1;
    learnCountdown = kLearnFrames;
    return VQD_OK;
}

// The outputs are written only on the two successful exits. A failing step can still leave the
// counters and per-level results partly updated.
VqdError VqdFoV::Analyze1(const VqdByteImage* image, int* level, uint32_t* alarm, int threshold)
{
    if (state == 0 || !pyramid)
        return VQD_ERR_NOT_INITIALIZED;
    if (!level || !alarm)
        return VQD_ERR_INVALID_ARG;
    newTotal = 0;
    candidateMax = 0;
    if (VqdFillBytePyramid2(pyramid, image, VqdScale2x2Ver2) != VQD_OK)
        return VQD_ERR_SUBSTEP;
    for (uint32_t i = 0; i < levels; ++i) {
        // Capacity on entry to the selection, number of points found afterwards; it has to be set
        // again for each frame.
        newCounts[i] = kMaxPoints;
        // Halved with the image at each level but never below 2: a featureSpacing of 5 gives 10,
        // 5, 2, 2.
        const int32_t spacing = int32_t(std::max<uint64_t>((uint64_t(2) * featureSpacing) >> i, 2));
        int found = 0;
        if (VqdHarrisCornerImage2(pyramid->images[i], &responses[i], kHarrisK, &roi[i], &responseRect[i],
                                  &harrisMax[i]) != VQD_OK ||
            VqdGoodFeaturesToTrack2(&responses[i], newPoints[i], &newCounts[i], candidates, kMaxCandidates,
                                    kMinResponse, VqdPoint2D2{spacing, spacing, 0}, nullptr, &responseRect[i],
                                    &found) != VQD_OK)
            return VQD_ERR_SUBSTEP;
        newTotal += newCounts[i];
        candidateMax = std::max(candidateMax, found);
    }

    // With minFeatures at 240 the condition starts below 240 and ends only at 288, so a count
    // hovering around the limit does not toggle the alarm.
    fewFeatures = fewFeatures ? newTotal < (6 * minFeatures) / 5 : newTotal < minFeatures;

    confirmedTotal = 0;
    matchedTotal = 0;
    // The previous frame's level: near the threshold the references are kept as they are.
    const bool freeze = changed || fewFeatures || changeLevel > threshold - kThresholdHysteresis;
    for (uint32_t i = 0; i < levels; ++i) {
        // Replaces the corner response in each point's value by its census code, so it has to come
        // after selection and before matching.
        if (useContrast && VqdMeasurePtContrast2(newPoints[i], newCounts[i], i, pyramid) != VQD_OK)
            return VQD_ERR_SUBSTEP;
        int matched = 0;
        if (VqdMatchPts2(&refs[i], newPoints[i], newCounts[i], &matched, state == 1, freeze, useContrast) != VQD_OK)
            return VQD_ERR_SUBSTEP;
        confirmedTotal += refs[i].confirmed;
        matchedTotal += matched;
    }

    // Counted down before the test below, so the first four frames after Initialize always stay in
    // learning and the fifth is the earliest that can leave it.
    if (learnCountdown > 0)
        --learnCountdown;
    const uint32_t few = fewFeatures ? 4 : 0;
    if (state == 1) {
        if (confirmedTotal <= kConfirmedToRun || learnCountdown > 0) {
            changeLevel = 0;
            *level = 0;
            *alarm = 2 + (changed ? 1 : 0) + few;
            return VQD_OK;
        }
        // This same frame is already scored below. Only a new Initialize goes back to learning.
        state = 2;
    }

    // With no confirmed reference left, none of what was learned reappears.
    int32_t lost = 100;
    // Matching half of the confirmed references is enough for level 0. With 40 confirmed, 10
    // matched give 100 * 20 / 40 = 50 and 9 matched give 55; the clamp covers more than half.
    if (confirmedTotal > 0)
        lost = std::max(0, 100 * (confirmedTotal - 2 * matchedTotal) / confirmedTotal);
    changeLevel = lost;
    *level = lost;
    changed = changed ? lost > threshold - kThresholdHysteresis : lost > threshold;
    *alarm = (changed ? 1 : 0) + few;
    return VQD_OK;
}

VqdError VqdFoV::SetUpdateSkip(int skip)
{
    if (skip < 0)
        return VQD_ERR_INVALID_ARG;
    updateSkip = uint32_t(skip);
    for (VqdRefPtArray2& ring : refs)
        ring.updateSkip = updateSkip;
    return VQD_OK;
}

const VqdPoint2D2* VqdFoV::GetNewPtsArray(uint32_t level, int* count, int* scale) const
{
    if (level >= levels)
        return nullptr;
    if (count)
        *count = newCounts[level];
    if (scale)
        *scale = 1 << level;
    // Points into the detector's own storage, which the next analysis overwrites. Coordinates are
    // those of the level; multiplying by scale brings them back to frame pixels.
    return newPoints[level];
}

const VqdRefPtArray2* VqdFoV::GetRefPts(uint32_t level) const
{
    return level < levels ? &refs[level] : nullptr;
}

const VqdIntImage* VqdFoV::GetHarrisImage(uint32_t level) const
{
    return level < kMaxLevels ? &responses[level] : nullptr;
}

int VqdFoV::GetScaleFactor(uint32_t level) const
{
    return level < kMaxLevels ? 1 << level : 0;
}

int VqdFoV::GetHarrisMax(uint32_t level) const
{
    return level < kMaxLevels ? harrisMax[level] : 0;
}

const VqdIntRect* VqdFoV::GetHarrisOutputRect(uint32_t level) const
{
    return level < kMaxLevels ? &responseRect[level] : nullptr;
}

void VqdFoV::GetMatchStats(int* newPts, int* confirmed, int* matched, int* cands) const
{
    if (newPts)
        *newPts = newTotal;
    if (confirmed)
        *confirmed = confirmedTotal;
    if (matched)
        *matched = matchedTotal;
    if (cands)
        *cands = candidateMax;
}

VqdByteImage* VqdFoV::GetCoverage(int* coverage)
{
    if (state == 0 || levels == 0)
        return nullptr;
    // With several levels the drawing replaces the pixels of the coarsest pyramid level, so the
    // result is a borrowed image and that level's picture content is lost.
    VqdByteImage* out = levels == 1 ? canvas : pyramid->images[levels - 1];
    if (!out)
        return nullptr;
    VqdClearByteImage(out, 0);
    for (uint32_t i = 0; i < levels; ++i) {
        // Brings points to the coarsest level: with three levels, points of level 0 shift by 2 and
        // those of level 2 by 0.
        const int shift = int(levels - 1 - i);
        const VqdRefPtArray2& ring = refs[i];
        for (int32_t s = 0; s < ring.capacity; ++s) {
            const VqdRefPt& e = ring.entries[s];
            if (e.state == VQD_REF_CONFIRMED)
                RenderCvgPt(&e.point, out, shift, 4, e.matched ? kMatchedValue : kUnmatchedValue);
        }
        for (int j = 0; j < newCounts[i]; ++j)
            RenderCvgPt(&newPoints[i][j], out, shift, 3, kNewValue);
    }
    int64_t low = 0, mid = 0, high = 0;
    for (uint32_t y = 0; y < out->height; ++y) {
        const uint8_t* row = out->data + size_t(y) * out->stride;
        for (uint32_t x = 0; x < out->width; ++x) {
            low += row[x] == kNewValue;
            mid += row[x] == kUnmatchedValue;
            high += row[x] == kMatchedValue;
        }
    }
    if (coverage) {
        // Nothing drawn: nothing is uncovered either.
        const int64_t total = low + mid + high;
        // Stretches an unmatched share of 10 to 90 percent over 0 to 100: 30 percent gives 2000 /
        // 80 = 25, 50 percent gives 50. Shares outside that range are clamped.
        const int64_t c = total > 0 ? (100 * (low + mid) / total - 10) * 100 : -8000;
        *coverage = c < -79 ? 0 : c > 8079 ? 100 : int(c / 80);
    }
    return out;
}
