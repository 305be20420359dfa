#pragma once
// Video-quality sub-pipeline: appsrc ! h264parse|h265parse ! oxucounter
// ! engine decoder ! videorate ! video/x-raw,framerate=1/1 ! oxuvideodownscale
// (1280x720, luma only) ! oxuvqd ! appsink, whose samples become Event(blur, black).

#include <gst/app/gstappsink.h>

#include "gst/common/oxugstplframe.h"
#include "gst/vqd/oxuvqdwrappertypes.h"

class OxuVqdWrapperGstPl final : private OxuGstPlChain {
public:
    OxuVqdWrapperGstPl(__OxuVqdWrapperConf conf, OxuVqdWrapperFrameCallback& callback);

    uint32_t PushFrame(__VideoFrame& frame) { return frame_.PushFrame(frame); }
    TavGstPipeline& GetPipeline() { return frame_.GetPipeline(); }

private:
    uint32_t Init(const __OxuMediaInfo& info) override;
    bool AcceptKeyCodec(uint32_t) override { return true; }

    static GstFlowReturn appsink_new_sample_cb(GstAppSink* sink, gpointer self);
    GstFlowReturn appsink_new_sample_cb1(GstAppSink* sink);

    OxuVqdWrapperFrameCallback* callback_;
    GstAppSinkCallbacks sinkCallbacks_{};
    OxuGstPlFrame frame_; // last: torn down before the members the app sink uses
};
