/*
 * Declares a sink whose instance and class structs just wrap those of OxuFrameSink.
 */
#pragma once

#include "gst/oxuframesink.h"

G_BEGIN_DECLS

#define GST_TYPE_VFS_SINK (gst_vfs_sink_get_type())

struct GstVfsSink {
    OxuFrameSink sink;
};

struct GstVfsSinkClass {
    OxuFrameSinkClass parent_class;
};

GType gst_vfs_sink_get_type(void);

G_END_DECLS
