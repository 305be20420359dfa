#pragma once

#include <gst/video/gstvideofilter.h>

G_DECLARE_FINAL_TYPE(GstOxuGvaClassify, gst_oxu_gva_classify, GST, OXU_GVA_CLASSIFY, GstVideoFilter)
#define GST_TYPE_OXU_GVA_CLASSIFY (gst_oxu_gva_classify_get_type())
