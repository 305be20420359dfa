#pragma once

#include "gst/oxuframesink.h"

class OxuTargetDetect;

G_BEGIN_DECLS

#define GST_TYPE_OXUTARGETDET_SINK (gst_oxutargetdet_sink_get_type())

struct GstOxutargetdetSink {
    OxuFrameSink sink;
    gboolean created;
    OxuTargetDetect* front; // built once, deleted in finalize
    gchar* approot;
    gchar* busaddr;
    gchar* token;
    gchar* fps;
    gboolean display;
    gboolean display_set;
    gint target;
    gboolean target_set;
    gboolean unset_warned; // the missing properties were warned of; streaming thread only
};

struct GstOxutargetdetSinkClass {
    OxuFrameSinkClass parent_class;
};

GType gst_oxutargetdet_sink_get_type(void);

G_END_DECLS
