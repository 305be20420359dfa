/*
 * Declares the cast macros and type function of a final depayloader element class.
 */
#pragma once

#include <gst/rtp/gstrtpbasedepayload.h>

G_BEGIN_DECLS

#define GST_TYPE_RTP_OXUVP9_DEPAY (gst_rtp_oxuvp9_depay_get_type())
G_DECLARE_FINAL_TYPE(GstRtpOxuvp9Depay, gst_rtp_oxuvp9_depay, GST, RTP_OXUVP9_DEPAY, GstRTPBaseDepayload)

G_END_DECLS
