#pragma once

#include <gst/rtp/gstrtpbasedepayload.h>

G_BEGIN_DECLS

#define GST_TYPE_RTP_AV1_DEPAY (gst_rtp_av1_depay_get_type())
G_DECLARE_FINAL_TYPE(GstRtpAv1Depay, gst_rtp_av1_depay, GST, RTP_AV1_DEPAY, GstRTPBaseDepayload)

// Registers "rtpav1depay" at secondary rank; the plug-in entry does not call it.
gboolean gst_element_register_rtpav1depay(GstPlugin* plugin);

G_END_DECLS
