#pragma once

#include "gst/oxuframesink.h"

class OxuRTMPPush;

G_BEGIN_DECLS

#define GST_TYPE_ORTMPPUSH_SINK (gst_ortmppush_sink_get_type())

struct GstOrtmppushSink {
    OxuFrameSink sink;
    gboolean created;
    OxuRTMPPush* front; // built once, deleted in finalize
    gchar* busaddr;
    gchar* token;
    gchar* url;
    gboolean unset_warned; // the missing properties were warned of; streaming thread only
};

struct GstOrtmppushSinkClass {
    OxuFrameSinkClass parent_class;
};

GType gst_ortmppush_sink_get_type(void);

G_END_DECLS
