#pragma once
// Target-detection front: owns the control service and the manager of its
// detection sub-pipeline, publishes "status" documents and hands each
// analysed frame's detection text and picture on as an "ai" event.

#include <cstdint>
#include <string>

#include "gst/ai/oxutargetdetecttypes.h"
#include "gst/common/oxureportingfront.h"
#include "gst/common/tavplmgr.h"

class OxuTargetDetectGstPl;

class OxuTargetDetect final : public OxuTargetDetectFrameCallback {
public:
    OxuTargetDetect(std::string approot, std::string busAddress, std::string token, __OxuTargetDetectType target,
                    bool display, std::string fps, OxuFrontTiming timing = {});
    ~OxuTargetDetect();
    OxuTargetDetect(const OxuTargetDetect&) = delete;
    OxuTargetDetect& operator=(const OxuTargetDetect&) = delete;

    // Called once per framed buffer by the sink's streaming thread; always 1.
    uint32_t PushFrame(__VideoFrame& frame);

    void Online(bool online) override;
    void AiMsg(std::string& json, std::string& jpegBase64) override;
    void CheckFrameTimeout();

    const __OxuTargetDetectConf& Conf() const { return conf_; }

private:
    std::string busAddress_;
    std::string token_;
    std::string fps_;
    __OxuTargetDetectConf conf_;
    OxuFrontReporter reporter_;
    TavPlMgr<OxuTargetDetectGstPl, __OxuTargetDetectConf, OxuTargetDetectFrameCallback> manager_;
    OxuFrontTimer timer_;
};
