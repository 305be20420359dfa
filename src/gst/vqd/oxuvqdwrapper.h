#pragma once
// Video-quality front: owns the control service and the manager of its
// video-quality sub-pipeline, and publishes "status" and "vqd" documents.

#include <cstdint>
#include <string>

#include "gst/common/oxureportingfront.h"
#include "gst/common/tavplmgr.h"
#include "gst/vqd/oxuvqdwrappertypes.h"

class OxuVqdWrapperGstPl;

class OxuVqdWrapper final : public OxuVqdWrapperFrameCallback {
public:
    OxuVqdWrapper(std::string busAddress, std::string token, OxuFrontTiming timing = {});
    ~OxuVqdWrapper();
    OxuVqdWrapper(const OxuVqdWrapper&) = delete;
    OxuVqdWrapper& operator=(const OxuVqdWrapper&) = delete;

    // Called once per framed buffer by the sink's streaming thread; always 1.
    uint32_t PushFrame(__VideoFrame& frame);

    void Online(bool online) override;
    void Event(bool blur, bool black) override;
    void CheckFrameTimeout();

private:
    std::string busAddress_;
    std::string token_;
    __OxuVqdWrapperConf conf_;
    OxuFrontReporter reporter_;
    TavPlMgr<OxuVqdWrapperGstPl, __OxuVqdWrapperConf, OxuVqdWrapperFrameCallback> manager_;
    OxuFrontTimer timer_;
};
