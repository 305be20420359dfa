/**
 * SECTION:element-oxurtpvp9depay
 *
 * Extracts VP9 frames from RTP packets carrying the VP9 payload descriptor
 * (draft-ietf-payload-vp9). Output waits for a first key frame; inter frames
 * before it are dropped and answered with an upstream key-unit request. The
 * scalability structure of a key frame gives the output caps.
 *
 * Shows what oxurtpvp9pay's example sends (a key-unit request does not cross
 * UDP: a receiver that starts after the sender shows the stream from the
 * sender's next key frame):
 * |[
 * gst-launch-1.0 udpsrc port=5000 caps="application/x-rtp,media=video,clock-rate=90000,encoding-name=VP9" ! \
 *     rtpjitterbuffer ! oxurtpvp9depay ! vp9dec ! videoconvert ! autovideosink
 * ]|
 */
#include "gst/rtp/gstrtpoxuvp9depay.h"

#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video.h>

#include <algorithm>

#include "oxuconfig.h"
#include "gst/rtp/gstrtpoxudepaystate.h"
#include "gst/rtp/gstrtpoxuutils.h"
#include "gst/rtp/rtplimits.h"

GST_DEBUG_CATEGORY_STATIC(gst_rtp_oxuvp9_depay_debug);
#define GST_CAT_DEFAULT gst_rtp_oxuvp9_depay_debug

namespace {

struct OxuVp9DepayPri {
    OxuVp9DepayPri() : state(gst_rtp_oxuvp9_depay_debug), adapter(gst_adapter_new()) {}
    ~OxuVp9DepayPri() { g_clear_object(&adapter); }

    OxuRtpDepayState state;
    GstAdapter* adapter;
    gboolean started = FALSE;
    gint ss_width = 0;
    gint ss_height = 0;
    gboolean inter_picture = FALSE;
};

} // namespace

struct _GstRtpOxuvp9Depay {
    GstRTPBaseDepayload parent;
    OxuVp9DepayPri* pri;
};

G_DEFINE_TYPE(GstRtpOxuvp9Depay, gst_rtp_oxuvp9_depay, GST_TYPE_RTP_BASE_DEPAYLOAD)

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("application/x-rtp, clock-rate = (int) 90000,media = (string) \"video\","
                    "encoding-name = (string) { \"VP9\", \"VP9-DRAFT-IETF-01\" }"));

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-vp9"));

static gboolean forward_packet_lost(GstRTPBaseDepayload* depay, GstEvent* event)
{
    return GST_RTP_BASE_DEPAYLOAD_CLASS(gst_rtp_oxuvp9_depay_parent_class)->packet_lost(depay, event);
}

static void flush_frame(OxuVp9DepayPri* pri)
{
    gst_adapter_clear(pri->adapter);
    pri->started = FALSE;
}

/*
 * VP9 payload descriptor (flexible and non-flexible mode):
 *
 *       0 1 2 3 4 5 6 7
 *      +-+-+-+-+-+-+-+-+
 *      |I|P|L|F|B|E|V|-| (REQUIRED)
 *      +-+-+-+-+-+-+-+-+
 * I:   |M| PICTURE ID  | (7 or 15 bits)
 *      +-+-+-+-+-+-+-+-+
 * M:   | EXTENDED PID  |
 *      +-+-+-+-+-+-+-+-+
 * L:   |  T  |U|  S  |D| (layer indices)
 *      +-+-+-+-+-+-+-+-+
 *      |   TL0PICIDX   | (non-flexible mode only)
 *      +-+-+-+-+-+-+-+-+           -\
 * P,F: | P_DIFF      |N| up to 3    | flexible mode only
 *      +-+-+-+-+-+-+-+-+           -/
 * V:   | SS            | scalability structure
 *      | ..            |
 *      +-+-+-+-+-+-+-+-+
 */
static GstBuffer* gst_rtp_oxuvp9_depay_process_rtp_packet(GstRTPBaseDepayload* depay, GstRTPBuffer* rtp)
{
    GstRtpOxuvp9Depay* self = GST_RTP_OXUVP9_DEPAY(depay);
    OxuVp9DepayPri* pri = self->pri;

    if (GST_BUFFER_IS_DISCONT(rtp->buffer)) {
        GST_LOG_OBJECT(self, "Discontinuity, flushing adapter");
        flush_frame(pri);
    }

    const guint size = gst_rtp_buffer_get_payload_len(rtp);
    const guint8* data = static_cast<const guint8*>(gst_rtp_buffer_get_payload(rtp));
    guint hdrsize = 1;
    guint32 picture_id = OxuRtpDepayState::kNoPictureId;
    gboolean i_bit, p_bit, l_bit, f_bit, b_bit, e_bit, v_bit, d_bit = FALSE;

    if (size < 2)
        goto too_small;

    i_bit = (data[0] & 0x80) != 0;
    p_bit = (data[0] & 0x40) != 0;
    l_bit = (data[0] & 0x20) != 0;
    f_bit = (data[0] & 0x10) != 0;
    b_bit = (data[0] & 0x08) != 0;
    e_bit = (data[0] & 0x04) != 0;
    v_bit = (data[0] & 0x02) != 0;
    GST_TRACE_OBJECT(self, "IPLFBEV : %d%d%d%d%d%d%d", i_bit, p_bit, l_bit, f_bit, b_bit, e_bit, v_bit);

    if (i_bit) {
        if (size < 3)
            goto too_small;
        picture_id = data[1];
        hdrsize = 2;
        if (data[1] & 0x80) {
            if (size < 4)
                goto too_small;
            picture_id = data[1] << 8 | data[2];
            hdrsize = 3;
        }
    }

    // hdrsize < size holds here, so the layer byte is inside the payload.
    if (l_bit) {
        const guint8 layer = data[hdrsize];
        const guint tid = layer >> 5, u = (layer >> 4) & 1, sid = (layer >> 1) & 7;
        d_bit = layer & 1;
        GST_TRACE_OBJECT(self, "TID=%d, U=%d, SID=%d, D=%d", tid, u, sid, d_bit);
        if (sid == 0 && d_bit)
            GST_LOG_OBJECT(self, "Invalid inter-layer dependency for base layer");
        hdrsize += f_bit ? 1 : 2;
    }

    if (p_bit && f_bit) {
        for (guint i = 0; i < 3; ++i) {
            if (hdrsize >= size)
                goto too_small;
            const guint8 ref = data[hdrsize];
            GST_TRACE_OBJECT(self, "P_DIFF[%d]=%d", i, ref >> 1);
            hdrsize++;
            if (!(ref & 1))
                break;
        }
    }

    if (v_bit) {
        /*      +-+-+-+-+-+-+-+-+
         * V:   | N_S |Y|G|-|-|-|
         *      +-+-+-+-+-+-+-+-+              -\
         * Y:   |     WIDTH     | (16 bits)     |
         *      |     HEIGHT    | (16 bits)     | N_S + 1 times
         *      +-+-+-+-+-+-+-+-+              -/
         * G:   |      N_G      |
         *      +-+-+-+-+-+-+-+-+              -\
         * N_G: |  T  |U| R |-|-| (OPTIONAL)    |
         *      +-+-+-+-+-+-+-+-+  -\           | N_G times
         *      |    P_DIFF     |   | R times   |
         *      +-+-+-+-+-+-+-+-+  -/          -/
         */
        if (hdrsize + 2 > size)
            goto too_small;
        const guint8* ss = data + hdrsize;
        const guint n_s = ss[0] >> 5, y = (ss[0] >> 4) & 1, g = (ss[0] >> 3) & 1;
        GST_TRACE_OBJECT(self, "SS header: N_S=%u, Y=%u, G=%u", n_s, y, g);
        guint ss_len = 1;
        if (y) {
            if (hdrsize + 4 * (n_s + 1) + 2 > size)
                goto too_small;
            for (guint i = 0; i <= n_s; ++i) {
                pri->ss_width = ss[1 + 4 * i] << 8 | ss[2 + 4 * i];
                pri->ss_height = ss[3 + 4 * i] << 8 | ss[4 + 4 * i];
                GST_TRACE_OBJECT(self, "N_S[%d]: WIDTH=%u, HEIGHT=%u", i, pri->ss_width, pri->ss_height);
            }
            ss_len += 4 * (n_s + 1);
        }
        if (g) {
            if (hdrsize + 1 + ss_len + 1 > size)
                goto too_small;
            const guint n_g = ss[ss_len];
            ss_len++;
            for (guint i = 0; i < n_g; ++i) {
                // The description byte is inside: the check before it left one byte to spare.
                const guint8 desc = ss[ss_len];
                const guint t = desc >> 5, u = (desc >> 4) & 1, r = (desc >> 2) & 3;
                if (hdrsize + 1 + ss_len + 1 + r > size)
                    goto too_small;
                GST_TRACE_OBJECT(self, "N_G[%u]: 0x%02x -> T=%u, U=%u, R=%u", i, desc, t, u, r);
                for (guint j = 0; j < r; ++j)
                    GST_TRACE_OBJECT(self, "  R[%u]: P_DIFF=%u", j, ss[ss_len + 1 + j]);
                ss_len += 1 + r;
            }
        }
        hdrsize += ss_len;
    }

    GST_DEBUG_OBJECT(self, "hdrsize %u, size %u, picture id 0x%x", hdrsize, size, picture_id);
    if (hdrsize >= size)
        goto too_small;

    if (b_bit && !(l_bit && d_bit)) {
        if (pri->started) {
            GST_DEBUG_OBJECT(self, "Incomplete frame, flushing adapter");
            flush_frame(pri);
        }
    } else if (!pri->started) {
        if (!b_bit) {
            GST_DEBUG_OBJECT(self, "The layer is missing the first packets, ignoring the packet");
            if (pri->state.stop) {
                pri->state.SendLastLostEvent(depay, forward_packet_lost);
                pri->state.stop = FALSE;
            }
            return nullptr;
        }
    }

    if (!pri->started) {
        GST_DEBUG_OBJECT(self, "Found the start of the layer");
        if (pri->state.stop) {
            pri->state.SendLastLostEventIfNeeded(depay, picture_id, forward_packet_lost);
            pri->state.stop = FALSE;
        }
        pri->started = TRUE;
        pri->inter_picture = FALSE;
    }

    // A frame that never ends must not hold memory without bound.
    if (gst_adapter_available(pri->adapter) + (size - hdrsize) > kOxuRtpMaxFrameBytes) {
        GST_WARNING_OBJECT(self, "Frame exceeds %u bytes, dropping it", kOxuRtpMaxFrameBytes);
        flush_frame(pri);
        return nullptr;
    }

    GST_MEMDUMP_OBJECT(self, "vp9 payload", data + hdrsize, std::min(16u, size - hdrsize));
    gst_adapter_push(pri->adapter, gst_rtp_buffer_get_payload_subbuffer(rtp, hdrsize, -1));
    pri->state.last_picture_id = picture_id;
    pri->inter_picture |= p_bit;

    if (!gst_rtp_buffer_get_marker(rtp))
        return nullptr;

    {
        const gsize avail = gst_adapter_available(pri->adapter);
        GST_DEBUG_OBJECT(self, "Found the end of the frame (%" G_GSIZE_FORMAT " bytes)", avail);
        if (avail < 10)
            goto too_small;
        GstBuffer* out = gst_adapter_take_buffer(pri->adapter, avail);
        pri->started = FALSE;
        out = gst_buffer_make_writable(out);
        oxu::gst_rtp_drop_non_video_meta(self, out);

        if (pri->inter_picture) {
            GST_BUFFER_FLAG_SET(out, GST_BUFFER_FLAG_DELTA_UNIT);
            if (!pri->state.caps_sent) {
                gst_buffer_unref(out);
                out = nullptr;
                GST_INFO_OBJECT(self, "Dropping inter-frame before intra-frame");
                gst_pad_push_event(GST_RTP_BASE_DEPAYLOAD_SINKPAD(depay),
                                   gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
            }
        } else {
            GST_BUFFER_FLAG_UNSET(out, GST_BUFFER_FLAG_DELTA_UNIT);
            if (pri->ss_width != pri->state.last_width || pri->ss_height != pri->state.last_height) {
                GstCaps* caps = gst_caps_new_simple("video/x-vp9", "framerate", GST_TYPE_FRACTION, 0, 1, nullptr);
                if (pri->ss_width && pri->ss_height)
                    gst_caps_set_simple(caps, "width", G_TYPE_INT, pri->ss_width, "height", G_TYPE_INT,
                                        pri->ss_height, nullptr);
                gst_pad_set_caps(GST_RTP_BASE_DEPAYLOAD_SRCPAD(depay), caps);
                gst_caps_unref(caps);
                pri->state.caps_sent = TRUE;
                pri->state.last_width = pri->ss_width;
                pri->state.last_height = pri->ss_height;
                pri->ss_width = 0;
                pri->ss_height = 0;
            }
        }
        if (picture_id != OxuRtpDepayState::kNoPictureId)
            pri->state.stop = TRUE;
        return out;
    }

too_small:
    GST_LOG_OBJECT(self, "Invalid rtp packet (too small), ignoring");
    flush_frame(pri);
    return nullptr;
}

static gboolean gst_rtp_oxuvp9_depay_packet_lost(GstRTPBaseDepayload* depay, GstEvent* event)
{
    return GST_RTP_OXUVP9_DEPAY(depay)->pri->state.PacketLost(depay, event, forward_packet_lost);
}

static gboolean gst_rtp_oxuvp9_depay_handle_event(GstRTPBaseDepayload* depay, GstEvent* event)
{
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP)
        GST_RTP_OXUVP9_DEPAY(depay)->pri->state.OnFlushStop();
    return GST_RTP_BASE_DEPAYLOAD_CLASS(gst_rtp_oxuvp9_depay_parent_class)->handle_event(depay, event);
}

static GstStateChangeReturn gst_rtp_oxuvp9_depay_change_state(GstElement* element, GstStateChange transition)
{
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED)
        GST_RTP_OXUVP9_DEPAY(element)->pri->state.OnReadyToPaused();
    return GST_ELEMENT_CLASS(gst_rtp_oxuvp9_depay_parent_class)->change_state(element, transition);
}

static void gst_rtp_oxuvp9_depay_dispose(GObject* object)
{
    g_clear_object(&GST_RTP_OXUVP9_DEPAY(object)->pri->adapter);
    G_OBJECT_CLASS(gst_rtp_oxuvp9_depay_parent_class)->dispose(object);
}

static void gst_rtp_oxuvp9_depay_finalize(GObject* object)
{
    delete GST_RTP_OXUVP9_DEPAY(object)->pri;
    G_OBJECT_CLASS(gst_rtp_oxuvp9_depay_parent_class)->finalize(object);
}

static void gst_rtp_oxuvp9_depay_class_init(GstRtpOxuvp9DepayClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstRTPBaseDepayloadClass* depay_class = GST_RTP_BASE_DEPAYLOAD_CLASS(klass);

    GST_DEBUG_CATEGORY_INIT(gst_rtp_oxuvp9_depay_debug, "rtpvp9depay", 0, "VP9 Video RTP Depayloader");

    gobject_class->dispose = gst_rtp_oxuvp9_depay_dispose;
    gobject_class->finalize = gst_rtp_oxuvp9_depay_finalize;
    element_class->change_state = gst_rtp_oxuvp9_depay_change_state;
    depay_class->process_rtp_packet = gst_rtp_oxuvp9_depay_process_rtp_packet;
    depay_class->packet_lost = gst_rtp_oxuvp9_depay_packet_lost;
    depay_class->handle_event = gst_rtp_oxuvp9_depay_handle_event;

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "RTP VP9 depayloader", "Codec/Depayloader/Network/RTP",
                                          "Extracts VP9 video from RTP packets)", OXU_ELEMENT_AUTHOR);
}

static void gst_rtp_oxuvp9_depay_init(GstRtpOxuvp9Depay* self)
{
    self->pri = new OxuVp9DepayPri();
}
