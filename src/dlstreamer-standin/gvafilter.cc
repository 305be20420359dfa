/*
 * Gives the elements their common BGRx pads, a scoped read mapping of a frame and the reporting of
 * dropped frames. An element registers the pads once in its class setup, then maps each buffer
 * through GvaReadFrame and checks Mapped before touching the pixels.
 */
#include "dlstreamer-standin/gvafilter.h"

#include "oxuconfig.h"

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE("BGRx")));
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE("BGRx")));

void GvaFilterClassInit(GstElementClass* klass, const char* longname, const char* description)
{
    gst_element_class_add_static_pad_template(klass, &sink_template);
    gst_element_class_add_static_pad_template(klass, &src_template);
    gst_element_class_set_static_metadata(klass, longname, "Filter/Analyzer/Video", description, OXU_ELEMENT_AUTHOR);
}

// negotiated is tested first because in_info describes the frame only once caps are set; the
// mapping is then not attempted.
GvaReadFrame::GvaReadFrame(GstVideoFilter* filter, GstBuffer* buffer)
    : mapped_(filter->negotiated && gst_video_frame_map(&frame_, &filter->in_info, buffer, GST_MAP_READ))
{
    if (!mapped_)
        GST_WARNING_OBJECT(filter, "cannot map the frame; passing it on unanalysed");
}

GvaReadFrame::~GvaReadFrame()
{
    if (mapped_)
        gst_video_frame_unmap(&frame_);
}

void GvaFilterDropped(GstElement* element, bool* warned, const char* what)
{
    // The flag belongs to the element and is not reset here, so a stream of failing frames puts
    // one warning on the bus and the rest in the debug log.
    if (*warned) {
        GST_DEBUG_OBJECT(element, "frame dropped: %s", what);
        return;
    }
    *warned = true;
    GST_ELEMENT_WARNING(element, STREAM, FAILED, ("A frame could not be analysed and was dropped."),
                        ("%s (later such frames are dropped without a warning)", what));
}
