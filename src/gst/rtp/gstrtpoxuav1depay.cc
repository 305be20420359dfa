/**
 * SECTION:element-oxurtpav1depay
 *
 * Reassembles AV1 temporal units sent by oxurtpav1pay in its frame-level
 * layout and outputs one temporal unit per buffer: a temporal delimiter
 * followed by the rebuilt OBUs, each with a size field. Progress and errors
 * are printed on standard output.
 *
 * Shows what oxurtpav1pay's example sends. Output does not wait for a key
 * frame; av1parse skips what comes before the first sequence header, so the
 * receiver may start after the sender:
 * |[
 * gst-launch-1.0 udpsrc port=5000 caps="application/x-rtp,media=video,clock-rate=90000,encoding-name=AV1" ! \
 *     rtpjitterbuffer ! oxurtpav1depay ! av1parse ! av1dec ! videoconvert ! autovideosink
 * ]|
 */
#include "gst/rtp/gstrtpoxuav1depay.h"

#include <gst/rtp/gstrtpbuffer.h>

#include <cerrno>
#include <cstdio>

#include "oxuconfig.h"
#include "gst/rtp/gstrtpoxudepaystate.h"
#include "gst/rtp/reav1.h"
#include "gst/rtp/rtplimits.h"

GST_DEBUG_CATEGORY_STATIC(gst_rtp_oxuav1_depay_debug);
#define GST_CAT_DEFAULT gst_rtp_oxuav1_depay_debug

using namespace oxu::re;

namespace {

constexpr const char* kSourcePath = "src/gst/rtp/gstrtpoxuav1depay.cc";
// Past this many bytes without a marker every packet reports the size.
constexpr size_t kSizeWarnBytes = 524288;

struct OxuAv1DepayPri {
    OxuAv1DepayPri() : state(gst_rtp_oxuav1_depay_debug), mb(mbuf_alloc(1024)) {}
    ~OxuAv1DepayPri() { mem_deref(mb); }

    OxuRtpDepayState state;
    struct mbuf* mb;     // reassembly of the temporal unit
    guint8 in_frame = 0;
    guint16 last_seq = 0;
    guint32 frame_w = 0; // W of the unit's first packet
    guint32 frame_n = 0; // N of the unit's first packet: a coded sequence starts
};

void PrintError(int line)
{
    printf("%s--%d error\n", kSourcePath, line);
}

void ResetUnit(OxuAv1DepayPri* pri)
{
    pri->mb->pos = 0;
    pri->mb->end = 0;
    pri->in_frame = 0;
}

bool Rebuildable(unsigned type)
{
    return type == kObuSequenceHeader || type == kObuFrameHeader || type == kObuMetadata || type == kObuFrame ||
           type == kObuRedundantFrameHeader;
}

// Copies the OBU of the next `len` bytes of `mb` to `out` with a size field.
int CopyElement(struct mbuf* out, struct mbuf* mb, size_t len)
{
    // A length from the wire that runs past the unit is malformed.
    if (len > mbuf_get_left(mb)) {
        printf("av1: decode: could not decode OBU [%zu bytes]: %d\n", len, kErrBadMsg);
        return kErrBadMsg;
    }
    const size_t end = mb->end;
    mb->end = mb->pos + len;
    struct av1_obu_hdr hdr;
    int err = av1_obu_decode(&hdr, mb);
    if (err) {
        printf("av1: decode: could not decode OBU [%zu bytes]: %d\n", len, err);
        mb->end = end;
        return err;
    }
    if (!Rebuildable(hdr.type)) {
        printf("av1: decode: copy: unexpected obu type %u [x=%d, s=%d, size=%zu]\n", unsigned(hdr.type), hdr.x,
               hdr.s, hdr.size);
        mb->end = end;
        return kErrProto;
    }
    err = av1_obu_encode(out, hdr.type, true, hdr.size, mbuf_buf(mb));
    mb->pos += hdr.size;
    mb->end = end;
    return err;
}

int CopyLengthPrefixed(struct mbuf* out, struct mbuf* mb)
{
    uint64_t len;
    int err = av1_leb128_decode(mb, &len);
    if (err)
        return err;
    if (len > mbuf_get_left(mb)) {
        printf("av1: decode: could not decode OBU [%zu bytes]: %d\n", size_t(len), kErrBadMsg);
        return kErrBadMsg;
    }
    return CopyElement(out, mb, size_t(len));
}

// The reassembled TU string back into a temporal unit of sized OBUs.
GstBuffer* RebuildUnit(OxuAv1DepayPri* pri)
{
    struct mbuf* mb = pri->mb;
    mb->pos = 0;
    struct mbuf* out = mbuf_alloc(1024);
    int err = out ? av1_obu_encode(out, kObuTemporalDelimiter, true, 0, nullptr) : ENOMEM;
    if (!err) {
        if (pri->frame_w == 0) {
            while (!err && mbuf_get_left(mb) > 1)
                err = CopyLengthPrefixed(out, mb);
        } else {
            for (guint32 i = 1; !err && i < pri->frame_w; ++i)
                err = CopyLengthPrefixed(out, mb);
            if (!err)
                err = CopyElement(out, mb, mbuf_get_left(mb));
        }
    }
    GstBuffer* buffer = nullptr;
    if (!err) {
        printf("%s--%d %d\n", kSourcePath, 364, int(out->end));
        buffer = gst_buffer_new_allocate(nullptr, out->end, nullptr);
        if (buffer) {
            gst_buffer_fill(buffer, 0, out->buf, out->end);
            // Only a unit that starts a sequence (a key frame) decodes on its own.
            if (!pri->frame_n)
                GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        }
    }
    if (!buffer)
        PrintError(388);
    mem_deref(out);
    // A failed unit is not kept: the next first packet starts afresh either way.
    ResetUnit(pri);
    return buffer;
}

} // namespace

struct _GstRtpOxuav1Depay {
    GstRTPBaseDepayload parent;
    OxuAv1DepayPri* pri;
};

G_DEFINE_TYPE(GstRtpOxuav1Depay, gst_rtp_oxuav1_depay, GST_TYPE_RTP_BASE_DEPAYLOAD)

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("application/x-rtp, clock-rate = (int) 90000,media = (string) \"video\","
                                            "encoding-name = (string) { \"AV1\", \"AV1\" }"));

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-av1"));

static gboolean forward_packet_lost(GstRTPBaseDepayload* depay, GstEvent* event)
{
    return GST_RTP_BASE_DEPAYLOAD_CLASS(gst_rtp_oxuav1_depay_parent_class)->packet_lost(depay, event);
}

static GstBuffer* gst_rtp_oxuav1_depay_process_rtp_packet(GstRTPBaseDepayload* depay, GstRTPBuffer* rtp)
{
    GstRtpOxuav1Depay* self = GST_RTP_OXUAV1_DEPAY(depay);
    OxuAv1DepayPri* pri = self->pri;

    // A gap shows in the sequence-number check below.
    if (GST_BUFFER_IS_DISCONT(rtp->buffer))
        GST_LOG_OBJECT(self, "Discontinuity, flushing adapter");

    const guint len = gst_rtp_buffer_get_payload_len(rtp);
    if (len < 2 || !pri->mb) {
        PrintError(388);
        return nullptr;
    }
    struct mbuf payload = MbufWrap(static_cast<const uint8_t*>(gst_rtp_buffer_get_payload(rtp)), len);
    struct av1_aggr_hdr hdr;
    if (av1_aggr_hdr_decode(&hdr, &payload)) {
        PrintError(388);
        return nullptr;
    }
    const gboolean marker = gst_rtp_buffer_get_marker(rtp);
    const guint16 seq = gst_rtp_buffer_get_seq(rtp);
    printf("av1: decode: header:  [%s]  [seq=%u, %4zu bytes]  z=%u  y=%u  w=%u  n=%u\n", marker ? "M" : " ",
           unsigned(seq), size_t(len - 1), unsigned(hdr.z), unsigned(hdr.y), unsigned(hdr.w), unsigned(hdr.n));

    if (hdr.z) {
        if (!pri->in_frame) {
            PrintError(388);
            return nullptr;
        }
        if (guint16(seq - pri->last_seq) != 1) {
            ResetUnit(pri);
            return nullptr;
        }
    } else {
        pri->frame_w = hdr.w;
        pri->frame_n = hdr.n;
        ResetUnit(pri);
        pri->in_frame = 1;
    }

    pri->last_seq = seq;
    // A unit that never ends must not hold memory without bound.
    if (pri->mb->end + (len - 1) > kOxuRtpMaxFrameBytes) {
        ResetUnit(pri);
        PrintError(388);
        return nullptr;
    }
    if (mbuf_write_mem(pri->mb, mbuf_buf(&payload), mbuf_get_left(&payload))) {
        PrintError(388);
        return nullptr;
    }

    if (!marker) {
        if (pri->mb->end > kSizeWarnBytes) {
            puts("av1: decode buffer size exceeded");
            PrintError(388);
        }
        return nullptr;
    }
    return RebuildUnit(pri);
}

// Without caps downstream refuses the units: say what they are.
static gboolean gst_rtp_oxuav1_depay_set_caps(GstRTPBaseDepayload* depay, GstCaps*)
{
    GstCaps* caps = gst_caps_new_simple("video/x-av1", "stream-format", G_TYPE_STRING, "obu-stream", "alignment",
                                        G_TYPE_STRING, "tu", nullptr);
    gboolean ret = gst_pad_set_caps(GST_RTP_BASE_DEPAYLOAD_SRCPAD(depay), caps);
    gst_caps_unref(caps);
    return ret;
}

static gboolean gst_rtp_oxuav1_depay_packet_lost(GstRTPBaseDepayload* depay, GstEvent* event)
{
    return GST_RTP_OXUAV1_DEPAY(depay)->pri->state.PacketLost(depay, event, forward_packet_lost);
}

static gboolean gst_rtp_oxuav1_depay_handle_event(GstRTPBaseDepayload* depay, GstEvent* event)
{
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP)
        GST_RTP_OXUAV1_DEPAY(depay)->pri->state.OnFlushStop();
    return GST_RTP_BASE_DEPAYLOAD_CLASS(gst_rtp_oxuav1_depay_parent_class)->handle_event(depay, event);
}

static GstStateChangeReturn gst_rtp_oxuav1_depay_change_state(GstElement* element, GstStateChange transition)
{
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED)
        GST_RTP_OXUAV1_DEPAY(element)->pri->state.OnReadyToPaused();
    return GST_ELEMENT_CLASS(gst_rtp_oxuav1_depay_parent_class)->change_state(element, transition);
}

static void gst_rtp_oxuav1_depay_finalize(GObject* object)
{
    delete GST_RTP_OXUAV1_DEPAY(object)->pri;
    G_OBJECT_CLASS(gst_rtp_oxuav1_depay_parent_class)->finalize(object);
}

static void gst_rtp_oxuav1_depay_class_init(GstRtpOxuav1DepayClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstRTPBaseDepayloadClass* depay_class = GST_RTP_BASE_DEPAYLOAD_CLASS(klass);

    GST_DEBUG_CATEGORY_INIT(gst_rtp_oxuav1_depay_debug, "rtpav1depay", 0, "AV1 Video RTP Depayloader");

    gobject_class->finalize = gst_rtp_oxuav1_depay_finalize;
    element_class->change_state = gst_rtp_oxuav1_depay_change_state;
    depay_class->set_caps = gst_rtp_oxuav1_depay_set_caps;
    depay_class->process_rtp_packet = gst_rtp_oxuav1_depay_process_rtp_packet;
    depay_class->packet_lost = gst_rtp_oxuav1_depay_packet_lost;
    depay_class->handle_event = gst_rtp_oxuav1_depay_handle_event;

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "RTP AV1 depayloader", "Codec/Depayloader/Network/RTP",
                                          "Extracts AV1 video from RTP packets)", OXU_ELEMENT_AUTHOR);
}

static void gst_rtp_oxuav1_depay_init(GstRtpOxuav1Depay* self)
{
    self->pri = new OxuAv1DepayPri();
}
