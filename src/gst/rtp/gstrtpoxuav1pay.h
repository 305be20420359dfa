/*
 * Declares the AV1 payloader's GObject type as a final class derived from GstRTPBasePayload.
 */
#pragma once

#include <gst/rtp/gstrtpbasepayload.h>

G_BEGIN_DECLS

#define GST_TYPE_RTP_OXUAV1_PAY (gst_rtp_oxuav1_pay_get_type())
G_DECLARE_FINAL_TYPE(GstRtpOxuav1Pay, gst_rtp_oxuav1_pay, GST, RTP_OXUAV1_PAY, GstRTPBasePayload)

G_END_DECLS
