#pragma once

#include "gst/oxuframesink.h"

class OxuDisp;

G_BEGIN_DECLS

#define GST_TYPE_OXUDISP_SINK (gst_oxudisp_sink_get_type())

struct GstOxudispSink {
    OxuFrameSink sink;
    gboolean created;
    gboolean info_seen;     // a media-information frame has passed; streaming thread only
    gboolean status_posted; // the "disp" message has been posted; streaming thread only
    OxuDisp* front;         // built by the first buffer, deleted in finalize
    guintptr window_handle; // under the object lock
};

struct GstOxudispSinkClass {
    OxuFrameSinkClass parent_class;
};

GType gst_oxudisp_sink_get_type(void);

G_END_DECLS
