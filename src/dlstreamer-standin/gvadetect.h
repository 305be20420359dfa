/*
 * Declares the final element type GstOxuGvaDetect on top of the shared inference base.
 */
#pragma once

#include "dlstreamer-standin/gvainference.h"

G_DECLARE_FINAL_TYPE(GstOxuGvaDetect, gst_oxu_gva_detect, GST, OXU_GVA_DETECT, GstOxuGvaInference)
#define GST_TYPE_OXU_GVA_DETECT (gst_oxu_gva_detect_get_type())
