#pragma once
// RTMP push front: owns the control service and the manager of its push
// sub-pipeline, and publishes "status" documents.

#include <cstdint>
#include <string>

#include "gst/common/oxureportingfront.h"
#include "gst/common/tavplmgr.h"
#include "gst/push/oxurtmppushgstpl.h"

class OxuRTMPPush final : public OxuRTMPPushFrameCallback {
public:
    OxuRTMPPush(std::string busAddress, std::string token, std::string url, OxuFrontTiming timing = {});
    ~OxuRTMPPush();
    OxuRTMPPush(const OxuRTMPPush&) = delete;
    OxuRTMPPush& operator=(const OxuRTMPPush&) = delete;

    // Called once per framed buffer by the sink's streaming thread; always 1.
    uint32_t PushFrame(__VideoFrame& frame);

    void Online(bool online) override;
    void CheckFrameTimeout();

private:
    std::string busAddress_;
    std::string token_;
    std::string url_;
    __OxuRTMPPushConf conf_;
    OxuFrontReporter reporter_;
    TavPlMgr<OxuRTMPPushGstPl, __OxuRTMPPushConf, OxuRTMPPushFrameCallback> manager_;
    OxuFrontTimer timer_;
};
