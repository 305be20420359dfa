/*
 * Declares the GObject type behind the watermark element, a GstVideoFilter subclass.
 */
#pragma once

#include <gst/video/gstvideofilter.h>

G_DECLARE_FINAL_TYPE(GstOxuGvaWatermark, gst_oxu_gva_watermark, GST, OXU_GVA_WATERMARK, GstVideoFilter)
#define GST_TYPE_OXU_GVA_WATERMARK (gst_oxu_gva_watermark_get_type())
