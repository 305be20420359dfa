/*
 * Assembles the detection elements and turns each encoded picture that reaches the app sink into
 * one AiMsg call. The constructor settles the model paths and the callback table; Init then makes
 * the elements, sets their properties and hands a main chain plus one or two branches to frame_ to
 * start. Frames enter through frame_ and leave in appsink_new_sample_cb, on a GStreamer streaming
 * thread. Init and that callback therefore share the members but not a thread, and the callback
 * only reads callback_.
 */
#include "gst/ai/oxutargetdetectgstpl.h"

#include <cstdio>

#include "gst/ai/oxugvajsonmeta.h"
#include "gst/ai/oxujpegbase64.h"

namespace {

void appsink_end_of_stream_cb(GstAppSink*, gpointer) {}
// The user data registered with the callbacks is the sub-pipeline object itself, which the sink
// does not own, so there is nothing to release.
void appsink_destroy_notify_cb(gpointer) {}

OxuGstPlTraits Traits(const __OxuTargetDetectConf& conf)
{
    return {conf.engine,
            "src/gst/ai/oxutargetdetectgstpl.cc",
            781,
            /*initOnMediaInfo=*/true,
            /*aliveReports=*/true,
            /*teardownWait=*/true};
}

// Takes over the caller's reference to `caps`, so callers can pass freshly made caps inline. The
// result may be null.
TavGstElem* Filter(OxuGstPlFrame& frame, GstCaps* caps)
{
    TavGstElem* filter = frame.Make("capsfilter");
    if (filter)
        filter->SetProperty("caps", static_cast<void*>(caps));
    // Released on both paths: the property holds its own reference, and without a filter nobody
    // else would free the caps.
    gst_caps_unref(caps);
    return filter;
}

// Whether the sink can open the X display; only trying tells.
bool Opens(TavGstElem* sink)
{
    GstElement* e = sink->GetGstElement();
    bool opens = gst_element_set_state(e, GST_STATE_READY) == GST_STATE_CHANGE_SUCCESS;
    // Back to NULL, because an element must not be freed in READY; a sink that is kept also joins
    // the pipeline from its initial state.
    gst_element_set_state(e, GST_STATE_NULL);
    return opens;
}

// xvimagesink, or videoconvert ! ximagesink where the server offers no Xv
// port (Xvfb, many remote displays); nothing when neither opens, so that the
// detection events go on without a window (warned of once).
OxuGstPlBranch DisplayTail(OxuGstPlFrame& frame, OxuSinkWarnings& warnings)
{
    // Stays empty when no sink opens; Init then leaves out the whole display branch, its queue and
    // watermark included.
    OxuGstPlBranch tail;
    // Either sink may be missing: the choice made is printed below.
    TavGstElem* xv = TavGstElem::Create("xvimagesink");
    if (xv && Opens(xv)) {
        g_print("display sink: xvimagesink\n");
        tail = {xv};
    } else {
        // A rejected sink was never handed to a pipeline, so its wrapper is deleted here; deleting
        // null does nothing.
        delete xv;
        TavGstElem* x = TavGstElem::Create("ximagesink");
        if (x && Opens(x)) {
            g_print("display sink: videoconvert ! ximagesink (xvimagesink is missing or cannot open the display)\n");
            tail = {frame.Make("videoconvert"), x};
        } else {
            delete x;
            g_print("display sink: none (neither xvimagesink nor ximagesink is there and opens the display)\n");
            // Null when the variable is unset, which the warning tells apart from a display that
            // was named but did not open.
            const gchar* display = g_getenv("DISPLAY");
            warnings.Notice({GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_WRITE,
                             std::string("The \"display\" property is set, but neither xvimagesink nor ximagesink "
                                         "opens the X display ") +
                                 (display ? std::string("\"") + display + "\"" : "(DISPLAY is not set)") +
                                 ": target detection goes on without a window",
                             ""});
            return tail;
        }
    }
    // The last element is the sink in both forms of the tail. Without sync it shows frames as they
    // arrive; waiting for the clock could fill the queue and hold up the tee, and with it the
    // detection events.
    tail.back()->SetProperty("qos", false);
    tail.back()->SetProperty("sync", false);
    return tail;
}

} // namespace

// `conf` is moved from in the first initializer, so the later ones read conf_. That relies on
// conf_ being declared ahead of models_ and frame_.
OxuTargetDetectGstPl::OxuTargetDetectGstPl(__OxuTargetDetectConf conf, OxuTargetDetectFrameCallback& callback)
    : conf_(std::move(conf)), callback_(&callback), models_(OxuTargetDetectModelPaths(conf_.approot, conf_.target)),
      frame_(Traits(conf_), callback, *this)
{
    sinkCallbacks_.eos = appsink_end_of_stream_cb;
    sinkCallbacks_.new_sample = appsink_new_sample_cb;
}

// Returns 1 when the pipeline started, 0 when the head could not be made for this codec or the
// start failed.
uint32_t OxuTargetDetectGstPl::Init(const __OxuMediaInfo& info)
{
    OxuGstPlHead head;
    if (!frame_.MakeHead(info.video.codec, head))
        return 0;
    TavGstElem* decoder = frame_.MakeEngine(head.decoder);
    if (decoder)
        decoder->SetProperty("qos", false);

    const int rate = OxuTargetDetectRate(conf_.fps);
    // The rate is cut before scaling and inference: with 25 frames a second coming in and a rate
    // of 5, about four of five decoded frames cost no further work.
    TavGstElem* videorate = frame_.MakeRate();
    TavGstElem* rateFilter =
        Filter(frame_, gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION, rate, 1, nullptr));
    TavGstElem* videoscale = frame_.Make("videoscale");
    // Detection and the event's picture both use this fixed size, whatever the camera sends.
    TavGstElem* sizeFilter = Filter(
        frame_, gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, 1280, "height", G_TYPE_INT, 720, nullptr));
    TavGstElem* videoconvert = frame_.Make("videoconvert");
    TavGstElem* formatFilter =
        Filter(frame_, gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", nullptr));

    TavGstElem* detector = frame_.Make("gvadetect");
    if (detector) {
        detector->SetProperty("model", models_.modelXml);
        detector->SetProperty("model-proc", models_.modelProc);
        detector->SetProperty("device", "CPU");
        // Each frame is inferred by itself; a larger batch would hold it back until more frames
        // had come.
        detector->SetProperty("batch-size", 1);
    }
    TavGstElem* classifier = nullptr;
    if (models_.secondStage) {
        classifier = frame_.Make("gvaclassify");
        if (classifier) {
            classifier->SetProperty("model", models_.classifierXml);
            classifier->SetProperty("model-proc", models_.classifierProc);
            // With 0 an object already classified is not classified again while it is tracked,
            // which needs the tracker's ids and hence the place behind it in the chain.
            classifier->SetProperty("reclassify-interval", 0);
        }
    }
    TavGstElem* tracker = frame_.Make("gvatrack");
    TavGstElem* tee = frame_.Make("tee");

    OxuGstPlBranch display;
    if (conf_.display) {
        OxuGstPlBranch tail = DisplayTail(frame_, callback_->Warnings());
        if (!tail.empty()) {
            // The queue gives this branch its own thread. The watermark sits behind the tee, so
            // its drawing stays out of the result branch.
            display = {frame_.Make("queue"), frame_.Make("gvawatermark")};
            display.insert(display.end(), tail.begin(), tail.end());
        }
    }

    TavGstElem* resultQueue = frame_.Make("queue");
    // Writes the detections as JSON onto the buffer; appsink_new_sample_cb1 reads them from the
    // same buffer as the picture, which keeps text and picture paired.
    TavGstElem* metaConvert = frame_.Make("gvametaconvert");
    TavGstElem* resultConvert = frame_.Make("videoconvert");
    // JFIF is full range by definition, and the encoder writes the levels it
    // is given: the conversion must make them full range (BT.601 matrix).
    TavGstElem* levelsFilter = Filter(frame_, gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420",
                                                                  "colorimetry", G_TYPE_STRING, "1:4:0:0", nullptr));
    TavGstElem* jpegEncoder = frame_.Make("avenc_mjpeg");
    TavGstElem* appsink = frame_.Make("appsink");
    if (appsink) {
        appsink->SetProperty("sync", false);
        gst_app_sink_set_callbacks(GST_APP_SINK(appsink->GetGstElement()), &sinkCallbacks_, this,
                                   appsink_destroy_notify_cb);
    }
    OxuGstPlBranch result = {resultQueue, metaConvert, resultConvert, levelsFilter, jpegEncoder, appsink};

    std::vector<TavGstElem*> chain = {head.appsrc, head.parser, head.counter, decoder,      videorate, rateFilter,
                                      videoscale,  sizeFilter,  videoconvert, formatFilter, detector,  tracker};
    if (models_.secondStage)
        chain.push_back(classifier); // behind the tracker
    chain.push_back(tee);
    // The result branch gets the tee's first pad.
    std::vector<OxuGstPlBranch> branches = {result};
    if (!display.empty())
        branches.push_back(display);
    bool started = frame_.Start(chain, branches, head.appsrc, head.counter);
    return started ? 1 : 0;
}

GstFlowReturn OxuTargetDetectGstPl::appsink_new_sample_cb(GstAppSink* sink, gpointer self)
{
    return self ? static_cast<OxuTargetDetectGstPl*>(self)->appsink_new_sample_cb1(sink) : GST_FLOW_OK;
}

// A sample that cannot be pulled, or whose picture cannot be read, gives no event.
GstFlowReturn OxuTargetDetectGstPl::appsink_new_sample_cb1(GstAppSink* sink)
{
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }
    std::string json = OxuGvaJsonText(buffer);
    std::string jpeg = OxuJpegBase64(map.data, map.size);
    // The mapping and the buffer belong to the sample, so unmapping comes first. Both strings are
    // copies by now, and AiMsg runs without holding a buffer.
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
    callback_->AiMsg(json, jpeg);
    return GST_FLOW_OK;
}
