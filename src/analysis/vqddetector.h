#pragma once
// Detectors that turn a measured level into an alarm with hysteresis: the alarm
// comes on at the threshold and goes off at max(threshold, 5) - 5 or below.

#include "analysis/vqdtypes.h"

class VQD_API Vqd {
public:
    Vqd() = default;
    virtual ~Vqd();
    Vqd(const Vqd&) = delete;
    Vqd& operator=(const Vqd&) = delete;

    // 2 for a threshold outside 1 to 100 or a frame under 144 x 112; stores the threshold otherwise.
    virtual VqdError Initialize(uint32_t width, uint32_t height, uint32_t threshold);
    // 4 before a successful Initialize, 2 when the measure fails; outputs written only on 0.
    virtual VqdError Analyze(const VqdByteImage* image, int& level, uint32_t& alarm) = 0;
    VqdError SetThreshold(uint32_t threshold);

protected:
    uint32_t UpdateAlarm(bool& alarm_on, int level) const;

    int32_t threshold = -1; // negative until initialised
};

class VQD_API VqdBlur : public Vqd {
public:
    VqdBlur() = default;
    ~VqdBlur() override;

    // Also sizes both work images to the frame (1 when that fails); frames of another size then fail.
    VqdError Initialize(uint32_t width, uint32_t height, uint32_t threshold) override;
    VqdError Analyze(const VqdByteImage* image, int& level, uint32_t& alarm) override;

private:
    VqdByteImage scratch1 = {};
    VqdByteImage scratch2 = {};
    bool alarmOn = false;
};

class VQD_API VqdBlind : public Vqd {
public:
    VqdError Analyze(const VqdByteImage* image, int& level, uint32_t& alarm) override;

private:
    bool alarmOn = false;
};
