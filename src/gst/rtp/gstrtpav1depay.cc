/**
 * SECTION:element-rtpav1depay
 *
 * Depayloads AV1 RTP packets (aggregation header and OBU elements after the
 * AV1 RTP payload format) and pushes one OBU per buffer, as it was sent:
 * fragments are joined, temporal delimiters, tile lists and reserved OBU
 * types are dropped. A fragment whose continuation is lost (a gap in the
 * sequence numbers) is dropped, and so is the rest of its OBU.
 *
 * The plug-in entry does not register the factory, so gst-launch-1.0 cannot
 * make the element. A host registers it once after gst_init() (or from its
 * own plug-in's init function, passing that plug-in) and can then name it in
 * pipelines. This one shows what rtpav1pay's example sends; av1parse gathers
 * the OBUs into temporal units for the decoder and skips what comes before the
 * first sequence header, so either side may start first:
 * |[<!-- language="C" -->
 * gst_element_register_rtpav1depay (NULL);
 * GstElement *pipeline = gst_parse_launch (
 *     "udpsrc port=5000 caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=AV1\" ! "
 *     "rtpjitterbuffer ! rtpav1depay ! av1parse ! video/x-av1,alignment=tu ! av1dec ! "
 *     "videoconvert ! autovideosink", NULL);
 * gst_element_set_state (pipeline, GST_STATE_PLAYING);
 * ]|
 */
#include "gst/rtp/gstrtpav1depay.h"

#include <gst/rtp/gstrtpbuffer.h>

#include "oxuconfig.h"
#include "gst/rtp/gstrtpav1common.h"
#include "gst/rtp/rtplimits.h"

GST_DEBUG_CATEGORY_STATIC(gst_rtp_av1_depay_debug);
#define GST_CAT_DEFAULT gst_rtp_av1_depay_debug

namespace {

struct RtpAv1DepayPri {
    GstBuffer* pending = nullptr; // start of an OBU whose rest comes in the next packet
    bool have_seq = false;
    guint16 last_seq = 0;
};

void DropPending(RtpAv1DepayPri* pri)
{
    if (pri->pending)
        gst_buffer_unref(pri->pending);
    pri->pending = nullptr;
}

bool DroppedType(guint type)
{
    return type == 0 || type == 2 || type == 8 || (type >= 9 && type <= 14);
}

} // namespace

struct _GstRtpAv1Depay {
    GstRTPBaseDepayload parent;
    RtpAv1DepayPri* pri;
};

G_DEFINE_TYPE(GstRtpAv1Depay, gst_rtp_av1_depay, GST_TYPE_RTP_BASE_DEPAYLOAD)

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-av1,alignment = (string) obu"));

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("application/x-rtp, media = (string) \"video\", payload = (int) [96, 127], "
                                            "clock-rate = (int) 90000, encoding-name = (string) \"AV1\""));

static GstBuffer* gst_rtp_av1_depay_process(GstRTPBaseDepayload* depay, GstRTPBuffer* rtp)
{
    GstRtpAv1Depay* self = GST_RTP_AV1_DEPAY(depay);
    RtpAv1DepayPri* pri = self->pri;

    // A fragment can only be continued by the very next packet.
    const guint16 seq = gst_rtp_buffer_get_seq(rtp);
    if (pri->pending && (GST_BUFFER_IS_DISCONT(rtp->buffer) || !pri->have_seq || seq != guint16(pri->last_seq + 1))) {
        GST_DEBUG_OBJECT(self, "packet lost before seq %u, dropping the pending fragment", seq);
        DropPending(pri);
    }
    pri->have_seq = true;
    pri->last_seq = seq;

    const guint len = gst_rtp_buffer_get_payload_len(rtp);
    const guint8* data = static_cast<const guint8*>(gst_rtp_buffer_get_payload(rtp));
    const guint payload_offset = gst_rtp_buffer_get_header_len(rtp);
    if (len < 2)
        return nullptr;
    const guint z = data[0] >> 7;
    const guint y = (data[0] >> 6) & 1;
    const guint w = (data[0] >> 4) & 3;
    GST_DEBUG_OBJECT(self, "process packet: zbit=%d, ybit=%d, wbits=%d, size=%d", z, y, w, len);

    guint pos = 1;
    for (guint i = 0; pos < len; ++i) {
        guint left = len - pos;
        guint64 element_len = left;
        if (w == 0 || i != w - 1) {
            guint8 field;
            element_len = gst_rtp_av1_read_leb128(data + pos, &field, left);
            if (field == 0)
                break;
            pos += field;
            left -= field;
        }
        GST_DEBUG_OBJECT(self, "process packet obu: size=%d", guint(element_len));
        if (element_len > left)
            break;
        // An empty element carries no OBU header to look at.
        if (element_len == 0)
            continue;
        // The bytes alone: a packet's flags on every OBU (DISCONT above all) would make av1parse
        // end the temporal unit early. The base class stamps and flags what it pushes.
        GstBuffer* element =
            gst_buffer_copy_region(rtp->buffer, GST_BUFFER_COPY_MEMORY, payload_offset + pos, gsize(element_len));
        pos += guint(element_len);
        if (i == 0 && z) {
            if (!pri->pending) {
                gst_buffer_unref(element);
                continue;
            }
            element = gst_buffer_append(pri->pending, element);
            pri->pending = nullptr;
        }
        if (y && pos == len) {
            // An OBU that never ends must not hold memory without bound.
            if (gst_buffer_get_size(element) > kOxuRtpMaxFrameBytes) {
                GST_DEBUG_OBJECT(self, "fragmented OBU too large, dropping it");
                gst_buffer_unref(element);
            } else {
                DropPending(pri);
                pri->pending = element;
            }
            break;
        }
        guint8 obu_header;
        gst_buffer_extract(element, 0, &obu_header, 1);
        const guint type = (obu_header >> 3) & 0x0f;
        if (DroppedType(type)) {
            GST_DEBUG_OBJECT(self, "Ignoring OBU TYPE=%d", type);
            gst_buffer_unref(element);
            continue;
        }
        DropPending(pri);
        gst_rtp_base_depayload_push(depay, element);
    }
    return nullptr;
}

// Downstream needs caps before the first OBU.
static gboolean gst_rtp_av1_depay_set_caps(GstRTPBaseDepayload* depay, GstCaps*)
{
    GstCaps* caps = gst_caps_new_simple("video/x-av1", "stream-format", G_TYPE_STRING, "obu-stream", "alignment",
                                        G_TYPE_STRING, "obu", nullptr);
    const gboolean ret = gst_pad_set_caps(GST_RTP_BASE_DEPAYLOAD_SRCPAD(depay), caps);
    gst_caps_unref(caps);
    return ret;
}

static void gst_rtp_av1_depay_set_property(GObject* object, guint prop_id, const GValue*, GParamSpec* pspec)
{
    GST_DEBUG_OBJECT(object, "set property called \n");
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
}

static void gst_rtp_av1_depay_get_property(GObject* object, guint prop_id, GValue*, GParamSpec* pspec)
{
    GST_DEBUG_OBJECT(object, "get property called \n");
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
}

static void gst_rtp_av1_depay_finalize(GObject* object)
{
    GST_DEBUG_OBJECT(object, "finalize called \n");
    GstRtpAv1Depay* self = GST_RTP_AV1_DEPAY(object);
    DropPending(self->pri);
    delete self->pri;
    G_OBJECT_CLASS(gst_rtp_av1_depay_parent_class)->finalize(object);
}

static void gst_rtp_av1_depay_class_init(GstRtpAv1DepayClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstRTPBaseDepayloadClass* depay_class = GST_RTP_BASE_DEPAYLOAD_CLASS(klass);

    GST_DEBUG_CATEGORY_INIT(gst_rtp_av1_depay_debug, "rtpav1depay", 0, "AV1 RTP Depayloader");
    GST_DEBUG("class init called \n");

    gobject_class->set_property = gst_rtp_av1_depay_set_property;
    gobject_class->get_property = gst_rtp_av1_depay_get_property;
    gobject_class->finalize = gst_rtp_av1_depay_finalize;
    depay_class->set_caps = gst_rtp_av1_depay_set_caps;
    depay_class->process_rtp_packet = gst_rtp_av1_depay_process;

    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_set_static_metadata(element_class, "RTP AV1 depayloader", "Codec/Depayloader/Network/RTP",
                                          "Depayload-encode RTP packets into AV1 video", OXU_ELEMENT_AUTHOR);
}

static void gst_rtp_av1_depay_init(GstRtpAv1Depay* self)
{
    GST_DEBUG_OBJECT(self, "init called \n");
    self->pri = new RtpAv1DepayPri();
}

gboolean gst_element_register_rtpav1depay(GstPlugin* plugin)
{
    return gst_element_register(plugin, "rtpav1depay", GST_RANK_SECONDARY, GST_TYPE_RTP_AV1_DEPAY);
}
