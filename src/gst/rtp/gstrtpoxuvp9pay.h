/*
 * Declares the cast macros and type function of a final payloader class.
 */
#pragma once

#include <gst/rtp/gstrtpbasepayload.h>

G_BEGIN_DECLS

#define GST_TYPE_RTP_OXUVP9_PAY (gst_rtp_oxuvp9_pay_get_type())
G_DECLARE_FINAL_TYPE(GstRtpOxuvp9Pay, gst_rtp_oxuvp9_pay, GST, RTP_OXUVP9_PAY, GstRTPBasePayload)

G_END_DECLS
