/*
 * Declares the classifier element's GObject type, derived from the shared inference element.
 */
#pragma once

#include "dlstreamer-standin/gvainference.h"

G_DECLARE_FINAL_TYPE(GstOxuGvaClassify, gst_oxu_gva_classify, GST, OXU_GVA_CLASSIFY, GstOxuGvaInference)
#define GST_TYPE_OXU_GVA_CLASSIFY (gst_oxu_gva_classify_get_type())
