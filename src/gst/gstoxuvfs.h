#pragma once
// oxuvfs: passes buffers through and prints their timestamps.

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_OXU_VFS (gst_oxu_vfs_get_type())
G_DECLARE_FINAL_TYPE(GstOxuVfs, gst_oxu_vfs, GST, OXU_VFS, GstElement)

G_END_DECLS
