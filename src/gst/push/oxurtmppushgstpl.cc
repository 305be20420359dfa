/*
 * Builds the push chain once, during construction: the constructor runs Init, which makes the
 * elements through frame_ and hands them over in stream order to be started.
 */
#include "gst/push/oxurtmppushgstpl.h"

namespace {

OxuGstPlTraits Traits(const __OxuRTMPPushConf& conf)
{
    return {static_cast<__TavEngineType>(conf.engine),
            "src/gst/push/oxurtmppushgstpl.cc",
            345,
            /*initOnMediaInfo=*/false,
            /*aliveReports=*/true,
            /*teardownWait=*/true};
}

} // namespace

// conf_ is declared before frame_, so Traits reads the stored copy; the parameter has been moved
// from by then.
OxuRTMPPushGstPl::OxuRTMPPushGstPl(__OxuRTMPPushConf conf, OxuRTMPPushFrameCallback& callback)
    : conf_(std::move(conf)), frame_(Traits(conf_), callback, *this)
{
    __OxuMediaInfo none;
    OxuMediaInfoReset(none);
    Init(none);
}

uint32_t OxuRTMPPushGstPl::Init(const __OxuMediaInfo&)
{
    OxuGstPlHead head;
    frame_.MakeHead(OXU_CODEC_H264, head);
    TavGstElem* muxer = frame_.Make("flvmux");
    TavGstElem* sink = frame_.Make("rtmp2sink");
    if (sink)
        sink->SetProperty("location", conf_.url);
    bool started =
        frame_.Start({head.appsrc, head.queue, head.parser, head.counter, muxer, sink}, head.appsrc, head.counter);
    return started ? 1 : 0;
}
