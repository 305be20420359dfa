/*
 * Builds the display chain from the media information: its codec decides the head, the decoder and
 * sink come from the engine, and the frame starts the whole list.
 */
#include "gst/display/oxudispgstpl.h"

#include <gst/video/videooverlay.h>

namespace {

OxuGstPlTraits Traits(const __OxuDispConf& conf)
{
    return {static_cast<__TavEngineType>(conf.engine),
            "src/gst/display/oxudispgstpl.cc",
            345,
            /*initOnMediaInfo=*/true,
            /*aliveReports=*/false,
            /*teardownWait=*/false};
}

} // namespace

OxuDispGstPl::OxuDispGstPl(__OxuDispConf conf, OxuDispFrameCallback& callback)
    : conf_(conf), frame_(Traits(conf), callback, *this)
{}

uint32_t OxuDispGstPl::Init(const __OxuMediaInfo& info)
{
    OxuGstPlHead head;
    if (!frame_.MakeHead(info.video.codec, head))
        return 0;
    TavGstElem* decoder = frame_.MakeEngine(head.decoder);
    // The X display sink without Xv takes only RGB; the conversion passes
    // through when the sink takes the decoder's format.
    TavGstElem* convert = frame_.Make("videoconvert");
    TavGstElem* display = frame_.MakeEngine(TAV_ELEM_DISPLAY_SINK);
    // A null sink skips only this setup and still reaches Start in the list.
    if (display) {
        // Frames are drawn on arrival, not held until their timestamps, and fill the window even
        // if that distorts them.
        display->SetProperty("sync", false);
        display->SetProperty("qos", false);
        display->SetProperty("force-aspect-ratio", false);
        // Set before Start: a sink without a handle opens its own window.
        if (conf_.window != 0)
            gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(display->GetGstElement()),
                                                static_cast<guintptr>(conf_.window));
    }
    bool started = frame_.Start({head.appsrc, head.queue, head.parser, head.counter, decoder, convert, display},
                                head.appsrc, head.counter);
    return started ? 1 : 0;
}
