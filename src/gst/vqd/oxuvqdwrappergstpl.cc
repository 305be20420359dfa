#include "gst/vqd/oxuvqdwrappergstpl.h"

#include "gst/common/oxumeta.h"

namespace {

void appsink_end_of_stream_cb(GstAppSink*, gpointer) {}
void appsink_destroy_notify_cb(gpointer) {}

OxuGstPlTraits Traits(const __OxuVqdWrapperConf& conf)
{
    return {static_cast<__TavEngineType>(conf.engine),
            "src/gst/vqd/oxuvqdwrappergstpl.cc",
            474,
            /*initOnMediaInfo=*/true,
            /*aliveReports=*/true,
            /*teardownWait=*/true};
}

} // namespace

OxuVqdWrapperGstPl::OxuVqdWrapperGstPl(__OxuVqdWrapperConf conf, OxuVqdWrapperFrameCallback& callback)
    : callback_(&callback), frame_(Traits(conf), callback, *this)
{
    sinkCallbacks_.eos = appsink_end_of_stream_cb;
    sinkCallbacks_.new_sample = appsink_new_sample_cb;
}

uint32_t OxuVqdWrapperGstPl::Init(const __OxuMediaInfo& info)
{
    OxuGstPlHead head;
    if (!frame_.MakeHead(info.video.codec, head))
        return 0;
    TavGstElem* decoder = frame_.MakeEngine(head.decoder);
    TavGstElem* rate = frame_.MakeRate();
    TavGstElem* filter = frame_.Make("capsfilter");
    if (filter) {
        GstCaps* caps = gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION, 1, 1, nullptr);
        filter->SetProperty("caps", static_cast<void*>(caps));
        gst_caps_unref(caps);
    }
    TavGstElem* downscale = frame_.Make("oxuvideodownscale");
    if (downscale) {
        downscale->SetProperty("width", 1280);
        downscale->SetProperty("height", 720);
        // oxuvqd reads the luma plane alone, and the app sink only its verdicts.
        downscale->SetProperty("luma-only", true);
    }
    TavGstElem* marker = frame_.Make("oxuvqd");
    TavGstElem* sink = frame_.Make("appsink");
    if (sink)
        gst_app_sink_set_callbacks(GST_APP_SINK(sink->GetGstElement()), &sinkCallbacks_, this,
                                   appsink_destroy_notify_cb);
    bool started =
        frame_.Start({head.appsrc, head.parser, head.counter, decoder, rate, filter, downscale, marker, sink},
                     head.appsrc, head.counter);
    return started ? 1 : 0;
}

GstFlowReturn OxuVqdWrapperGstPl::appsink_new_sample_cb(GstAppSink* sink, gpointer self)
{
    return self ? static_cast<OxuVqdWrapperGstPl*>(self)->appsink_new_sample_cb1(sink) : GST_FLOW_OK;
}

GstFlowReturn OxuVqdWrapperGstPl::appsink_new_sample_cb1(GstAppSink* sink)
{
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    // Both start as FALSE, so a verdict that is not filled in is reported as false.
    gboolean blur = FALSE;
    gboolean black = FALSE;
    OxuMetaGetVerdicts(gst_sample_get_buffer(sample), &blur, &black);
    callback_->Event(blur, black);
    // The buffer belongs to the sample, so the sample is released only after the verdicts have
    // been read.
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}
