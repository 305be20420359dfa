#pragma once
// oxuvqd: marks raw I420 frames with blur and black verdicts.

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_OXU_VQD (gst_oxu_vqd_get_type())
G_DECLARE_FINAL_TYPE(GstOxuVqd, gst_oxu_vqd, GST, OXU_VQD, GstElement)

G_END_DECLS
