/**
 * SECTION:element-rtpav1pay
 *
 * Payload-encodes AV1 temporal units into RTP packets OBU by OBU, after the
 * AV1 RTP payload format: a one-byte aggregation header (Z, Y, W, N), then
 * OBU elements, LEB128 length-prefixed unless W names the last one, split
 * into fragments at the MTU. Temporal delimiters, tile lists and reserved OBU
 * types are not sent. With "aggregate-mode" "tu" the OBUs of a temporal unit
 * share packets as far as the MTU allows.
 *
 * The plug-in entry does not register the factory, so gst-launch-1.0 cannot
 * make the element. A host registers it once after gst_init() (or from its
 * own plug-in's init function, passing that plug-in) and can then name it in
 * pipelines. This one sends a test picture to port 5000 of this machine, where
 * rtpav1depay's example receives it:
 * |[<!-- language="C" -->
 * gst_element_register_rtpav1pay (NULL);
 * GstElement *pipeline = gst_parse_launch (
 *     "videotestsrc is-live=true ! av1enc cpu-used=10 usage-profile=realtime ! "
 *     "rtpav1pay aggregate-mode=tu ! udpsink host=127.0.0.1 port=5000", NULL);
 * gst_element_set_state (pipeline, GST_STATE_PLAYING);
 * ]|
 */
#include "gst/rtp/gstrtpav1pay.h"

#include <gst/rtp/gstrtpbuffer.h>

#include <vector>

#include "oxuconfig.h"
#include "gst/rtp/gstrtpav1common.h"

GST_DEBUG_CATEGORY_STATIC(gst_rtp_av1_pay_debug);
#define GST_CAT_DEFAULT gst_rtp_av1_pay_debug

#define DEFAULT_AGGREGATE_MODE GST_RTP_AV1_AGGREGATE_NONE

enum {
    PROP_0,
    PROP_AGGREGATE_MODE,
};

namespace {

constexpr guint kRtpHeaderBytes = 12;
constexpr guint kAggregationHeaderBytes = 1;

struct RtpAv1PayPri {
    GstBufferList* pending = nullptr; // OBU elements for the next packet
    guint64 pending_size = 0;         // their bytes plus one LEB128 length each
    GstRtpAv1AggregateMode aggregate_mode = DEFAULT_AGGREGATE_MODE;
    guint32 first_packet = 1; // N on the very first packet only
    guint32 continuation = 0; // the last packet ended in a fragment (Y = 1)
};

// One element of a packet being built.
struct Piece {
    GstBuffer* buffer;
    gsize length;
};

guint8 Leb128Length(guint64 value)
{
    guint8 n;
    gst_rtp_av1_write_leb128(value, &n);
    return n;
}

bool DroppedType(guint type)
{
    return type == 0 || type == 2 || type == 8 || (type >= 9 && type <= 14);
}

GstBuffer* Leb128Buffer(guint64 value)
{
    guint8 n;
    guint64 word = gst_rtp_av1_write_leb128(value, &n);
    guint8 bytes[8];
    for (guint8 i = 0; i < n; ++i)
        bytes[i] = guint8(word >> (8 * i));
    return gst_buffer_new_memdup(bytes, n);
}

} // namespace

struct _GstRtpAv1Pay {
    GstRTPBasePayload parent;
    RtpAv1PayPri* pri;
};

G_DEFINE_TYPE(GstRtpAv1Pay, gst_rtp_av1_pay, GST_TYPE_RTP_BASE_PAYLOAD)

GType gst_rtp_av1_aggregate_mode_get_type(void)
{
    static gsize type = 0;
    static const GEnumValue values[] = {
        {GST_RTP_AV1_AGGREGATE_NONE, "No aggregation of OBUs", "none"},
        {GST_RTP_AV1_AGGREGATE_TU, "Aggregate temporal units into a single RTP packet", "tu"},
        {0, nullptr, nullptr},
    };
    if (g_once_init_enter(&type))
        g_once_init_leave(&type, g_enum_register_static("GstRtpAv1AggregateMode", values));
    return GType(type);
}

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("application/x-rtp, media = (string) \"video\", payload = (int) [96, 127], "
                                            "clock-rate = (int) 90000, encoding-name = (string) \"AV1\""));

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-av1,alignment = (string) tu"));

// The aggregation header byte counts against the MTU like the RTP header.
static bool fits_one_packet(GstRtpAv1Pay* self, guint64 payload)
{
    return kRtpHeaderBytes + kAggregationHeaderBytes + payload <= GST_RTP_BASE_PAYLOAD_MTU(self);
}

static void clear_pending(RtpAv1PayPri* pri)
{
    if (pri->pending)
        gst_buffer_list_unref(pri->pending);
    pri->pending = nullptr;
    pri->pending_size = 0;
}

static void append_pending(RtpAv1PayPri* pri, GstBuffer* element)
{
    if (!pri->pending)
        pri->pending = gst_buffer_list_new();
    const gsize len = gst_buffer_get_size(element);
    pri->pending_size += len + Leb128Length(len);
    gst_buffer_list_add(pri->pending, element);
}

// Takes the header fields and the elements (with or without length fields).
static GstFlowReturn gst_rtp_av1_pay_push_packet(GstRtpAv1Pay* self, std::vector<Piece>& pieces, guint w, gboolean z,
                                                 gboolean y, gboolean marker, GstClockTime pts, GstClockTime dts)
{
    RtpAv1PayPri* pri = self->pri;
    GstBuffer* packet = gst_rtp_base_payload_allocate_output_buffer(GST_RTP_BASE_PAYLOAD(self), 0, 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!packet || !gst_rtp_buffer_map(packet, GST_MAP_WRITE, &rtp)) {
        if (packet)
            gst_buffer_unref(packet);
        for (Piece& p : pieces)
            gst_buffer_unref(p.buffer);
        pieces.clear();
        return GST_FLOW_ERROR;
    }
    GST_BUFFER_PTS(packet) = pts;
    GST_BUFFER_DTS(packet) = dts;
    gst_rtp_buffer_set_marker(&rtp, marker);
    if (marker)
        GST_BUFFER_FLAG_SET(packet, GST_BUFFER_FLAG_MARKER);
    gst_rtp_buffer_unmap(&rtp);

    const guint8 header = guint8((z ? 0x80 : 0) | (y ? 0x40 : 0) | (w << 4) | (pri->first_packet ? 0x08 : 0));
    packet = gst_buffer_append(packet, gst_buffer_new_memdup(&header, 1));
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (w == 0 || i + 1 != w)
            packet = gst_buffer_append(packet, Leb128Buffer(pieces[i].length));
        packet = gst_buffer_append(packet, pieces[i].buffer);
    }
    pieces.clear();
    pri->first_packet = 0;
    return gst_rtp_base_payload_push(GST_RTP_BASE_PAYLOAD(self), packet);
}

// Sends the pending elements, splitting at the MTU; what is carried over waits
// for more only when it fits one packet and the unit goes on.
static GstFlowReturn gst_rtp_av1_pay_packetize(GstRtpAv1Pay* self, GstClockTime pts, GstClockTime dts, gboolean last)
{
    RtpAv1PayPri* pri = self->pri;
    const guint64 budget = GST_RTP_BASE_PAYLOAD_MTU(self) - kRtpHeaderBytes - kAggregationHeaderBytes;
    do {
        const guint n = pri->pending ? gst_buffer_list_length(pri->pending) : 0;
        const guint w_all = n <= 3 ? n : 0;
        std::vector<Piece> pieces;
        GstBufferList* carried = nullptr;
        guint64 used = 0;
        gboolean split = FALSE;
        for (guint i = 0; i < n; ++i) {
            GstBuffer* e = gst_buffer_list_get(pri->pending, i);
            const gsize len = gst_buffer_get_size(e);
            if (carried) {
                gst_buffer_list_add(carried, gst_buffer_ref(e));
                continue;
            }
            const guint64 field = (w_all != 0 && i + 1 == w_all) ? 0 : Leb128Length(len);
            if (used + field + len <= budget) {
                pieces.push_back({gst_buffer_ref(e), len});
                used += field + len;
                continue;
            }
            carried = gst_buffer_list_new();
            const guint64 room = budget - used;
            if (field < room) {
                const gsize head = gsize(room - field);
                pieces.push_back({gst_buffer_copy_region(e, GST_BUFFER_COPY_MEMORY, 0, head), head});
                gst_buffer_list_add(carried, gst_buffer_copy_region(e, GST_BUFFER_COPY_MEMORY, head, len - head));
                split = TRUE;
            } else {
                // No room for even the length field: the element goes whole into the next packet.
                gst_buffer_list_add(carried, gst_buffer_ref(e));
            }
        }
        if (n && pieces.empty()) {
            gst_buffer_list_unref(carried);
            return GST_FLOW_ERROR;
        }
        // W tells how many elements the packet really holds, the last without a length field.
        const guint w = pieces.size() <= 3 ? guint(pieces.size()) : 0;
        clear_pending(pri);
        const gboolean marker = !carried && last;
        GstFlowReturn ret = gst_rtp_av1_pay_push_packet(self, pieces, w, pri->continuation, split, marker, pts, dts);
        pri->continuation = split;
        if (carried) {
            for (guint i = 0; i < gst_buffer_list_length(carried); ++i)
                append_pending(pri, gst_buffer_ref(gst_buffer_list_get(carried, i)));
            gst_buffer_list_unref(carried);
        }
        if (ret != GST_FLOW_OK)
            return ret;
    } while (pri->pending && (last || !fits_one_packet(self, pri->pending_size)));
    return GST_FLOW_OK;
}

// `element` is null when the unit ended in an OBU that runs past its end.
static GstFlowReturn gst_rtp_av1_pay_payload_obu_element(GstRtpAv1Pay* self, GstBuffer* element, guint type,
                                                         GstClockTime pts, GstClockTime dts, gboolean last)
{
    RtpAv1PayPri* pri = self->pri;
    if (element) {
        if (DroppedType(type)) {
            GST_DEBUG_OBJECT(self, "Ignoring OBU TYPE=%d", type);
            gst_buffer_unref(element);
            // Elements gathered so far still leave with their own unit.
            if (!last || !pri->pending)
                return GST_FLOW_OK;
            return gst_rtp_av1_pay_packetize(self, pts, dts, last);
        }
        append_pending(pri, element);
        if (!last && pri->aggregate_mode == GST_RTP_AV1_AGGREGATE_TU && fits_one_packet(self, pri->pending_size))
            return GST_FLOW_OK;
    }
    return gst_rtp_av1_pay_packetize(self, pts, dts, last);
}

static GstFlowReturn gst_rtp_av1_pay_payload_tu(GstRTPBasePayload* payload, GstBuffer* buffer)
{
    GstRtpAv1Pay* self = GST_RTP_AV1_PAY(payload);
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    const GstClockTime dts = GST_BUFFER_DTS(buffer);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        gst_buffer_unref(buffer);
        return GST_FLOW_ERROR;
    }
    const guint8* data = map.data;
    const gsize size = map.size;
    GstFlowReturn ret = GST_FLOW_OK;
    gsize offset = 0;
    while (offset < size && ret == GST_FLOW_OK) {
        const guint8 b = data[offset];
        const guint forbidden = b >> 7;
        const guint type = (b >> 3) & 0x0f;
        const guint extension = (b >> 2) & 1;
        const guint has_size = (b >> 1) & 1;
        GST_DEBUG_OBJECT(self, "forbidden: %d, type: %d, extension: %d, size: %d, reserved: %d", forbidden, type,
                         extension, has_size, b & 1);
        if (forbidden) {
            GST_WARNING_OBJECT(self, "Parsing failed (forbidden bit set)");
            ret = GST_FLOW_ERROR;
            break;
        }
        const gsize h = extension ? 2 : 1;
        if (!has_size) {
            GST_WARNING_OBJECT(self, "OBU didn't have a size field");
            GstBuffer* element = gst_buffer_copy_region(buffer, GST_BUFFER_COPY_MEMORY, offset, size - offset);
            ret = gst_rtp_av1_pay_payload_obu_element(self, element, type, pts, dts, TRUE);
            break;
        }
        const gsize left = offset + h < size ? size - offset - h : 0;
        guint8 field = 0;
        const guint64 value = left ? gst_rtp_av1_read_leb128(data + offset + h, &field, guint(MIN(left, 8))) : 0;
        const guint64 obu_len = h + field + value;
        if (field == 0 || offset + obu_len > size) {
            // A size that runs past the unit: send what came before it.
            ret = gst_rtp_av1_pay_payload_obu_element(self, nullptr, type, pts, dts, TRUE);
            break;
        }
        GST_DEBUG_OBJECT(self, "payload size: %ld, %ld", long(obu_len), long(field));
        GstBuffer* element = gst_buffer_copy_region(buffer, GST_BUFFER_COPY_MEMORY, offset, gsize(obu_len));
        ret = gst_rtp_av1_pay_payload_obu_element(self, element, type, pts, dts, offset + obu_len >= size);
        offset += gsize(obu_len);
    }
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
    return ret;
}

static void gst_rtp_av1_pay_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    GstRtpAv1Pay* self = GST_RTP_AV1_PAY(object);
    switch (prop_id) {
    case PROP_AGGREGATE_MODE:
        self->pri->aggregate_mode = GstRtpAv1AggregateMode(g_value_get_enum(value));
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void gst_rtp_av1_pay_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    GstRtpAv1Pay* self = GST_RTP_AV1_PAY(object);
    switch (prop_id) {
    case PROP_AGGREGATE_MODE:
        g_value_set_enum(value, self->pri->aggregate_mode);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void gst_rtp_av1_pay_finalize(GObject* object)
{
    GstRtpAv1Pay* self = GST_RTP_AV1_PAY(object);
    clear_pending(self->pri);
    delete self->pri;
    G_OBJECT_CLASS(gst_rtp_av1_pay_parent_class)->finalize(object);
}

static void gst_rtp_av1_pay_class_init(GstRtpAv1PayClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstRTPBasePayloadClass* payload_class = GST_RTP_BASE_PAYLOAD_CLASS(klass);

    GST_DEBUG_CATEGORY_INIT(gst_rtp_av1_pay_debug, "rtpav1pay", 0, "AV1 RTP Payloader");

    gobject_class->set_property = gst_rtp_av1_pay_set_property;
    gobject_class->get_property = gst_rtp_av1_pay_get_property;
    gobject_class->finalize = gst_rtp_av1_pay_finalize;
    payload_class->handle_buffer = gst_rtp_av1_pay_payload_tu;

    g_object_class_install_property(gobject_class, PROP_AGGREGATE_MODE,
                                    g_param_spec_enum("aggregate-mode", "Aggregate packets together",
                                                      "Bundle OBUs of a single TU into a single packet",
                                                      GST_TYPE_RTP_AV1_AGGREGATE_MODE, DEFAULT_AGGREGATE_MODE,
                                                      GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_set_static_metadata(element_class, "RTP AV1 payloader", "Codec/Payloader/Network/RTP",
                                          "Payload-encode AV1 video into RTP packets", OXU_ELEMENT_AUTHOR);
}

static void gst_rtp_av1_pay_init(GstRtpAv1Pay* self)
{
    GST_DEBUG_OBJECT(self, "init called \n");
    self->pri = new RtpAv1PayPri();
    gst_rtp_base_payload_set_options(GST_RTP_BASE_PAYLOAD(self), "video", TRUE, "AV1", 90000);
    gst_pad_set_query_function(GST_RTP_BASE_PAYLOAD_SINKPAD(self), gst_pad_query_default);
}

gboolean gst_element_register_rtpav1pay(GstPlugin* plugin)
{
    return gst_element_register(plugin, "rtpav1pay", GST_RANK_SECONDARY, GST_TYPE_RTP_AV1_PAY);
}
