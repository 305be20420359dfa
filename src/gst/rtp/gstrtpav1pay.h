#pragma once

#include <gst/rtp/gstrtpbasepayload.h>

G_BEGIN_DECLS

typedef enum {
    GST_RTP_AV1_AGGREGATE_NONE = 0,
    GST_RTP_AV1_AGGREGATE_TU = 1,
} GstRtpAv1AggregateMode;

#define GST_TYPE_RTP_AV1_AGGREGATE_MODE (gst_rtp_av1_aggregate_mode_get_type())
GType gst_rtp_av1_aggregate_mode_get_type(void);

#define GST_TYPE_RTP_AV1_PAY (gst_rtp_av1_pay_get_type())
G_DECLARE_FINAL_TYPE(GstRtpAv1Pay, gst_rtp_av1_pay, GST, RTP_AV1_PAY, GstRTPBasePayload)

// Registers "rtpav1pay" at secondary rank; the plug-in entry does not call it.
gboolean gst_element_register_rtpav1pay(GstPlugin* plugin);

G_END_DECLS
