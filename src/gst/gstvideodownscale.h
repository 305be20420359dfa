#pragma once
// oxuvideodownscale: scales raw video to a requested height (or width), keeping the aspect ratio.

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_VIDEO_DOWNSCALE (gst_video_downscale_get_type())
G_DECLARE_FINAL_TYPE(GstVideoDownScale, gst_video_downscale, GST, VIDEO_DOWNSCALE, GstBin)

G_END_DECLS
