/*
 * Declares the AV1 depayloader's GObject type as a final class derived from GstRTPBaseDepayload.
 */
#pragma once

#include <gst/rtp/gstrtpbasedepayload.h>

G_BEGIN_DECLS

#define GST_TYPE_RTP_OXUAV1_DEPAY (gst_rtp_oxuav1_depay_get_type())
G_DECLARE_FINAL_TYPE(GstRtpOxuav1Depay, gst_rtp_oxuav1_depay, GST, RTP_OXUAV1_DEPAY, GstRTPBaseDepayload)

G_END_DECLS
