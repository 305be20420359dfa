#pragma once
// What to detect, the conf record and the FrameCallback interface of the
// target-detection front.

#include <cstdint>
#include <string>

#include "engine-standin/tavfactory.h"
#include "gst/common/oxugstplframe.h"

// The sink's "target" as the front takes it; any other value detects as 1.
enum __OxuTargetDetectType : int32_t {
    OXU_TARGET_PERSON_VEHICLE = 1,
    OXU_TARGET_VEHICLE = 2,
    OXU_TARGET_FACE = 3,
    OXU_TARGET_HAT_HEAD = 4,
};

struct __OxuTargetDetectConf {
    __TavEngineType engine; // engine resource kind; always 1
    std::string approot;    // the model files lie below it
    std::string fps;        // processing rate as text, read by the sub-pipeline
    __OxuTargetDetectType target;
    bool display; // also show the analysed frames, boxes drawn, in a window
};

// Slot 0 Online (alive reports), slot 1 AiMsg (one per analysed frame: the
// detection text and the Base64 text of its JPEG, both valid for the call only).
class OxuTargetDetectFrameCallback : public OxuOnlineCallback {
public:
    virtual void AiMsg(std::string& json, std::string& jpegBase64) = 0;

protected:
    ~OxuTargetDetectFrameCallback() = default;
};
