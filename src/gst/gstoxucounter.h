#pragma once
#include <gst/gst.h>
static inline GType gst_oxu_counter_get_type() { return GST_TYPE_BIN; }
