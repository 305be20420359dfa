/*
 * Declares the MP4 source as a final GstPushSrc type, keeping its instance struct opaque to
 * includers.
 */
#pragma once

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_OXU_VESK_MP4SRC (gst_oxu_vesk_mp4src_get_type())
G_DECLARE_FINAL_TYPE(GstOxuVeskMP4Src, gst_oxu_vesk_mp4src, GST, OXU_VESK_MP4SRC, GstPushSrc)

G_END_DECLS
