/*
 * Declares the final GstVideoFilter subclass that assigns tracking ids.
 */
#pragma once

#include <gst/video/gstvideofilter.h>

G_DECLARE_FINAL_TYPE(GstOxuGvaTrack, gst_oxu_gva_track, GST, OXU_GVA_TRACK, GstVideoFilter)
#define GST_TYPE_OXU_GVA_TRACK (gst_oxu_gva_track_get_type())
