#pragma once
// RTMP push sub-pipeline: appsrc ! h264parse ! oxucounter ! flvmux !
// rtmp2sink location=<url>. The chain is built once, at construction, and
// carries the camera's H.264 access units without decoding them.

#include <cstdint>
#include <string>

#include "gst/common/oxugstplframe.h"

struct __OxuRTMPPushConf {
    std::string url;
    uint32_t engine; // engine resource kind; always 1
};

// Slot 0 Online (alive reports); the push has nothing else to tell.
class OxuRTMPPushFrameCallback : public OxuOnlineCallback {
protected:
    ~OxuRTMPPushFrameCallback() = default;
};

class OxuRTMPPushGstPl final : private OxuGstPlChain {
public:
    OxuRTMPPushGstPl(__OxuRTMPPushConf conf, OxuRTMPPushFrameCallback& callback);

    uint32_t PushFrame(__VideoFrame& frame) { return frame_.PushFrame(frame); }
    TavGstPipeline& GetPipeline() { return frame_.GetPipeline(); }

private:
    // Media information does not shape the chain: it is always H.264.
    uint32_t Init(const __OxuMediaInfo& info) override;
    bool AcceptKeyCodec(uint32_t codec) override { return codec == OXU_CODEC_H264; }

    __OxuRTMPPushConf conf_;
    OxuGstPlFrame frame_; // last: torn down before the members above
};
