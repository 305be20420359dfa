/*
 * Gives video filters their BGRx pad templates and metadata during class setup, and maps a buffer
 * for reading while streaming. A successful mapping belongs to the caller, who must unmap it.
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

bool GvaFilterMapRead(GstVideoFilter* filter, GstBuffer* buffer, GstVideoFrame* frame)
{
    // The flag is tested first because in_info describes no real format until caps are negotiated.
    // After a false result nothing is mapped, so the caller must not unmap the frame.
    if (!filter->negotiated || !gst_video_frame_map(frame, &filter->in_info, buffer, GST_MAP_READ)) {
        GST_WARNING_OBJECT(filter, "cannot map the frame; passing it on unanalysed");
        return false;
    }
    return true;
}
