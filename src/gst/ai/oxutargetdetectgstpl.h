#pragma once
// Target-detection sub-pipeline:
//   appsrc ! h264parse|h265parse ! oxucounter ! engine decoder (qos off)
//   ! videorate ! video/x-raw,framerate=N/1 ! videoscale ! video/x-raw,width=1280,height=720
//   ! videoconvert ! video/x-raw,format=BGRx ! gvadetect ! gvatrack [! gvaclassify] ! tee
//   tee. ! queue ! gvametaconvert ! videoconvert ! avenc_mjpeg ! appsink
//   tee. ! queue ! gvawatermark ! X display sink          (with "display" only)
// Each sample of the app sink becomes AiMsg(detection JSON text, Base64 JPEG).

#include <gst/app/gstappsink.h>

#include "gst/ai/oxutargetdetectmodels.h"
#include "gst/ai/oxutargetdetecttypes.h"
#include "gst/common/oxugstplframe.h"

class OxuTargetDetectGstPl final : private OxuGstPlChain {
public:
    OxuTargetDetectGstPl(__OxuTargetDetectConf conf, OxuTargetDetectFrameCallback& callback);

    uint32_t PushFrame(__VideoFrame& frame) { return frame_.PushFrame(frame); }
    TavGstPipeline& GetPipeline() { return frame_.GetPipeline(); }

private:
    uint32_t Init(const __OxuMediaInfo& info) override;
    bool AcceptKeyCodec(uint32_t) override { return true; }

    static GstFlowReturn appsink_new_sample_cb(GstAppSink* sink, gpointer self);
    GstFlowReturn appsink_new_sample_cb1(GstAppSink* sink);

    __OxuTargetDetectConf conf_;
    OxuTargetDetectFrameCallback* callback_;
    GstAppSinkCallbacks sinkCallbacks_{};
    OxuTargetDetectModels models_;
    OxuGstPlFrame frame_; // last: torn down before the members the app sink uses
};
