#pragma once
// Conf record and FrameCallback interface of the video-quality front.

#include <cstdint>

#include "gst/common/oxugstplframe.h"

struct __OxuVqdWrapperConf {
    uint32_t engine; // engine resource kind; always 1
};

// Slot 0 Online (alive reports), slot 1 Event (one per analysed picture).
class OxuVqdWrapperFrameCallback : public OxuOnlineCallback {
public:
    virtual void Event(bool blur, bool black) = 0;

protected:
    ~OxuVqdWrapperFrameCallback() = default;
};
