/*
 * Declares the final GstVideoFilter subclass that attaches the JSON meta.
 */
#pragma once

#include <gst/video/gstvideofilter.h>

G_DECLARE_FINAL_TYPE(GstOxuGvaMetaConvert, gst_oxu_gva_meta_convert, GST, OXU_GVA_META_CONVERT, GstVideoFilter)
#define GST_TYPE_OXU_GVA_META_CONVERT (gst_oxu_gva_meta_convert_get_type())
