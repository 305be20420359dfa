#pragma once

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

#include <chrono>

G_BEGIN_DECLS

#define GST_TYPE_OXU_VESK_SRC (gst_oxu_vesk_src_get_type())
G_DECLARE_FINAL_TYPE(GstOxuVeskSrc, gst_oxu_vesk_src, GST, OXU_VESK_SRC, GstPushSrc)

G_END_DECLS

// The server silence after which the connection is replaced, from the next
// start on (10.01 s unless changed; tests shorten it).
void gst_oxu_vesk_src_set_check_interval(GstOxuVeskSrc* src, std::chrono::milliseconds interval);
// The longest one connect attempt may take, from the next start on (5 s
// unless changed; tests change it).
void gst_oxu_vesk_src_set_connect_timeout(GstOxuVeskSrc* src, std::chrono::milliseconds timeout);
