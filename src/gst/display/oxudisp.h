#pragma once
// Display front: owns the manager of its display sub-pipeline. It has no
// control service, no timer and no documents.

#include <cstdint>

#include "gst/common/tavplmgr.h"
#include "gst/display/oxudispgstpl.h"

class OxuDisp final : public OxuDispFrameCallback {
public:
    explicit OxuDisp(unsigned long windowHandle);
    OxuDisp(const OxuDisp&) = delete;
    OxuDisp& operator=(const OxuDisp&) = delete;

    // Called once per framed buffer by the sink's streaming thread; always 1.
    uint32_t PushFrame(__VideoFrame& frame);

    void Online(bool) override {}

private:
    uint64_t window_;
    __OxuDispConf conf_;
    TavPlMgr<OxuDispGstPl, __OxuDispConf, OxuDispFrameCallback> manager_;
};
