// Engine resources are plain increasing ids; the engine decoders are libav's
// and the display sink is X's own (Xv where the server has it).
#include "engine-standin/tavfactory.h"

#include <gst/gst.h>
#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "engine-standin/tavgstelem.h"

namespace {

std::atomic<int> next_resource{1};

// A full (not floating) reference to a new element, or null.
GstElement* make_owned(const char* factory)
{
    GstElement* element = gst_element_factory_make(factory, nullptr);
    return element ? GST_ELEMENT(gst_object_ref_sink(element)) : nullptr;
}

// xvimagesink when the X server offers Xv, else ximagesink. Opening the
// display is the only way to know, so the probe takes the sink to READY.
GstElement* make_display_sink()
{
    GstElement* xv = make_owned("xvimagesink");
    if (xv) {
        bool usable = gst_element_set_state(xv, GST_STATE_READY) == GST_STATE_CHANGE_SUCCESS;
        gst_element_set_state(xv, GST_STATE_NULL);
        if (usable)
            return xv;
        gst_object_unref(xv);
    }
    return make_owned("ximagesink");
}

// Each sub-pipeline rebuild asks again: name a missing factory only once.
void report_missing(const char* factory)
{
    static std::mutex lock;
    static std::set<std::string> named;
    std::lock_guard<std::mutex> hold(lock);
    if (named.insert(factory).second)
        g_printerr("[tav] missing element factory \"%s\": the engine cannot make its element\n", factory);
}

} // namespace

int TavFactory::AcquireResource(__TavEngineType)
{
    return next_resource.fetch_add(1);
}

void TavFactory::ReleaseResource(int) {}

TavGstElem* TavFactory::Create(__TavElemType kind, int)
{
    GstElement* element = nullptr;
    const char* factory = nullptr; // what a missing element is named by
    switch (kind) {
    case TAV_ELEM_H264_DECODER:
        element = make_owned(factory = "avdec_h264");
        break;
    case TAV_ELEM_H265_DECODER:
        element = make_owned(factory = "avdec_h265");
        break;
    case TAV_ELEM_DISPLAY_SINK:
        factory = "ximagesink";
        element = make_display_sink();
        break;
    }
    if (!element) {
        if (factory)
            report_missing(factory);
        return nullptr;
    }
    // The wrapper takes a reference of its own; drop the one made here.
    TavGstElem* wrapped = new TavGstElem(element);
    gst_object_unref(element);
    return wrapped;
}
