#pragma once
// Field-of-view change of a fixed camera: learns stable corner features at up to four pyramid
// levels, then reports how many of the learned ones no longer reappear.

#include "analysis/vqddetector.h"
#include "analysis/vqdmatch.h"

class VQD_API VqdFoV : public Vqd {
public:
    static constexpr uint32_t kMaxLevels = 4;
    static constexpr int kMaxPoints = 256; // new points per level and frame, and ring entries
    static constexpr int kMaxCandidates = 4096;

    VqdFoV() = default;
    ~VqdFoV() override;

    // The frame-size form does nothing: the detector needs the full form below.
    VqdError Initialize(uint32_t width, uint32_t height, uint32_t threshold) override;
    // Analyze1 with a threshold of 50.
    VqdError Analyze(const VqdByteImage* image, int& level, uint32_t& alarm) override;
    // Starts learning: 2 for more than 4 levels, 1 when an allocation fails. roi may be null
    // (the whole frame); threshold is not used.
    virtual VqdError Initialize(uint32_t width, uint32_t height, uint32_t threshold, uint32_t featureSpacing,
                                uint32_t levels, const VqdIntRect* roi, uint32_t updateSkip, int useContrast);

    // Level 0 to 100 of lost features; alarm bit 0 the change alarm, +2 while learning, +4 while
    // too few features are found. 4 before Initialize, 3 when a step fails (outputs unwritten).
    VqdError Analyze1(const VqdByteImage* image, int* level, uint32_t* alarm, int threshold);
    // 2 for a negative skip; otherwise stored in every ring.
    VqdError SetUpdateSkip(int skip);

    // Per-level views; null (or 0) outside the levels analysed.
    const VqdPoint2D2* GetNewPtsArray(uint32_t level, int* count, int* scale) const;
    const VqdRefPtArray2* GetRefPts(uint32_t level) const;
    const VqdIntImage* GetHarrisImage(uint32_t level) const;
    int GetScaleFactor(uint32_t level) const;
    int GetHarrisMax(uint32_t level) const;
    const VqdIntRect* GetHarrisOutputRect(uint32_t level) const;
    void GetMatchStats(int* newPoints, int* confirmed, int* matched, int* candidates) const;

    // Draws the confirmed references (255 matched, 170 not) and the new points (85) at the
    // coarsest level and writes 0 to 100 for the share of them not matched; null without levels.
    VqdByteImage* GetCoverage(int* coverage);

private:
    VqdPoint2D2 candidates[kMaxCandidates] = {};
    uint32_t state = 0; // 0 not initialised, 1 learning, 2 running
    uint32_t levels = 0;
    uint32_t featureSpacing = 0;
    bool changed = false;
    bool fewFeatures = false;
    bool useContrast = false;
    int32_t changeLevel = 0;
    int32_t newTotal = 0;
    int32_t confirmedTotal = 0;
    int32_t matchedTotal = 0;
    int32_t candidateMax = 0;
    int32_t minFeatures = 0;
    int32_t newCounts[kMaxLevels] = {};
    int32_t harrisMax[kMaxLevels] = {};
    int32_t learnCountdown = 0;
    uint32_t updateSkip = 0;
    VqdBytePyramid* pyramid = nullptr; // level 0 lent by each Analyze, the others owned
    VqdIntImage responses[kMaxLevels] = {};
    VqdPoint2D2 newPoints[kMaxLevels][kMaxPoints] = {};
    VqdRefPtArray2 refs[kMaxLevels] = {};
    VqdIntRect roi[kMaxLevels] = {};
    VqdIntRect responseRect[kMaxLevels] = {};
    // With a single level the coarsest level is the caller's frame: coverage gets its own canvas.
    VqdByteImage* canvas = nullptr;
};
