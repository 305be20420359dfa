#pragma once

#include "gst/oxuframesink.h"

class OxuVqdWrapper;

G_BEGIN_DECLS

#define GST_TYPE_VQDWRAP_SINK (gst_vqdwrap_sink_get_type())

struct GstVqdwrapSink {
    OxuFrameSink sink;
    gboolean created;
    OxuVqdWrapper* front; // built once, deleted in finalize
    gchar* busaddr;
    gchar* token;
    gboolean unset_warned; // the missing properties were warned of; streaming thread only
};

struct GstVqdwrapSinkClass {
    OxuFrameSinkClass parent_class;
};

GType gst_vqdwrap_sink_get_type(void);

G_END_DECLS
