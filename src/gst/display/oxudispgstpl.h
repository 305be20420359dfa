#pragma once
// Display sub-pipeline: appsrc ! h264parse|h265parse ! oxucounter !
// engine decoder ! videoconvert ! engine display sink, drawing into the
// host's window when one was given. It sends no alive reports and does not
// wait at teardown.

#include <cstdint>

#include "gst/common/oxugstplframe.h"

struct __OxuDispConf {
    uint64_t window; // native window handle; 0 for none
    uint32_t engine; // engine resource kind; always 5
};

// Slot 0 Online, which the display front ignores.
class OxuDispFrameCallback : public OxuOnlineCallback {
protected:
    ~OxuDispFrameCallback() = default;
};

class OxuDispGstPl final : private OxuGstPlChain {
public:
    OxuDispGstPl(__OxuDispConf conf, OxuDispFrameCallback& callback);

    uint32_t PushFrame(__VideoFrame& frame) { return frame_.PushFrame(frame); }
    TavGstPipeline& GetPipeline() { return frame_.GetPipeline(); }

private:
    uint32_t Init(const __OxuMediaInfo& info) override;
    // A key frame that names no codec cannot be shown.
    bool AcceptKeyCodec(uint32_t codec) override { return codec != OXU_CODEC_NONE; }

    __OxuDispConf conf_;
    OxuGstPlFrame frame_; // last: torn down before the members above
};
