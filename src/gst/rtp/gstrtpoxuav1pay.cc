/**
 * SECTION:element-oxurtpav1pay
 *
 * Puts AV1 temporal units in RTP packets in a frame-level layout: the unit is
 * rewritten into one string (temporal delimiters, tile groups and padding
 * dropped, OBUs without size fields, all but the last counted OBU preceded by
 * a LEB128 length), cut at the MTU, and each piece is preceded by a one-byte
 * header:
 *
 *      0 1 2 3 4 5 6 7
 *     +-+-+-+-+-+-+-+-+
 *     |Z|Y| W |N|0 0 0|  Z: not the first packet of the unit
 *     +-+-+-+-+-+-+-+-+  Y: more packets of the unit follow
 *                        W: 2 after a key frame (sequence start), else 1
 *                        N: sequence start
 * oxurtpav1depay reverses it. Diagnostics are printed on standard output.
 *
 * Sends a test picture to port 5000 of this machine, where oxurtpav1depay's
 * example receives it:
 * |[
 * gst-launch-1.0 videotestsrc is-live=true ! av1enc cpu-used=10 usage-profile=realtime ! oxurtpav1pay ! \
 *     udpsink host=127.0.0.1 port=5000
 * ]|
 */
#include "gst/rtp/gstrtpoxuav1pay.h"

#include <gst/codecparsers/gstav1parser.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "oxuconfig.h"
#include "gst/rtp/gstrtpoxuutils.h"
#include "gst/rtp/reav1.h"

using namespace oxu::re;

namespace {

constexpr const char* kSourcePath = "src/gst/rtp/gstrtpoxuav1pay.cc";

} // namespace

struct _GstRtpOxuav1Pay {
    GstRTPBasePayload parent;
    guint32 sequence_start; // next packet starts a coded sequence (0 or 1)
    GstAV1Parser* parser;   // keeps reference-frame state from unit to unit
};

G_DEFINE_TYPE(GstRtpOxuav1Pay, gst_rtp_oxuav1_pay, GST_TYPE_RTP_BASE_PAYLOAD)

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-av1"));

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("application/x-rtp, payload = (int) [96, 127],clock-rate = (int) 90000, "
                                            "encoding-name = (string) { \"AV1\", \"AV1\" }"));

static void update_reference(GstAV1Parser* parser, GstAV1FrameHeaderOBU* fh)
{
    if (!(fh->show_existing_frame && fh->frame_type != GST_AV1_KEY_FRAME))
        gst_av1_parser_reference_frame_update(parser, fh);
}

// Counts the sequence headers and frames of the unit (E), keeping the
// parser's state current; a key frame marks a sequence start.
static guint walk_unit(GstRtpOxuav1Pay* self, const guint8* data, guint32 size)
{
    GstAV1Parser* parser = self->parser;
    guint e = 0;
    guint32 offset = 0;
    while (offset < size) {
        GstAV1OBU obu;
        guint32 consumed = 0;
        if (gst_av1_parser_identify_one_obu(parser, data + offset, size - offset, &obu, &consumed) !=
            GST_AV1_PARSER_OK)
            break;
        offset += consumed;
        // Parser results are only acted on when the parse succeeded: a failed
        // parse leaves the header half-filled.
        switch (obu.obu_type) {
        case GST_AV1_OBU_SEQUENCE_HEADER: {
            e++;
            GstAV1SequenceHeaderOBU seq;
            gst_av1_parser_parse_sequence_header_obu(parser, &obu, &seq);
            break;
        }
        case GST_AV1_OBU_TEMPORAL_DELIMITER:
            gst_av1_parser_parse_temporal_delimiter_obu(parser, &obu);
            break;
        case GST_AV1_OBU_FRAME_HEADER:
        case GST_AV1_OBU_REDUNDANT_FRAME_HEADER: {
            GstAV1FrameHeaderOBU fh;
            memset(&fh, 0, sizeof(fh));
            if (gst_av1_parser_parse_frame_header_obu(parser, &obu, &fh) == GST_AV1_PARSER_OK)
                update_reference(parser, &fh);
            break;
        }
        case GST_AV1_OBU_TILE_GROUP: {
            GstAV1TileGroupOBU tg;
            gst_av1_parser_parse_tile_group_obu(parser, &obu, &tg);
            break;
        }
        case GST_AV1_OBU_METADATA: {
            GstAV1MetadataOBU md;
            gst_av1_parser_parse_metadata_obu(parser, &obu, &md);
            break;
        }
        case GST_AV1_OBU_FRAME: {
            e++;
            GstAV1FrameOBU frame;
            memset(&frame, 0, sizeof(frame));
            if (gst_av1_parser_parse_frame_obu(parser, &obu, &frame) == GST_AV1_PARSER_OK) {
                if (frame.frame_header.frame_type == GST_AV1_KEY_FRAME)
                    self->sequence_start = 1;
                update_reference(parser, &frame.frame_header);
            }
            break;
        }
        case GST_AV1_OBU_TILE_LIST: {
            GstAV1TileListOBU tl;
            gst_av1_parser_parse_tile_list_obu(parser, &obu, &tl);
            break;
        }
        case GST_AV1_OBU_PADDING:
            break;
        default:
            printf("av2 parser an unrecognized obu type %d", int(obu.obu_type));
            break;
        }
    }
    return e;
}

// The unit's OBUs without temporal delimiters, tile groups and padding, each
// without its size field; the first e - 1 preceded by their LEB128 length.
static bool rewrite_obus(struct mbuf* out, struct mbuf* frame, guint e)
{
    guint kept = 0;
    while (frame->end - frame->pos >= 2) {
        struct av1_obu_hdr hdr;
        int err = av1_obu_decode(&hdr, frame);
        if (err) {
            printf("av1: encode: hdr dec error (%d)\n", err);
            return false;
        }
        if (hdr.type == kObuTemporalDelimiter || hdr.type == kObuTileGroup || hdr.type == kObuPadding) {
            frame->pos += hdr.size;
            continue;
        }
        kept++;
        if (kept < e && av1_leb128_encode(out, 1 + uint64_t(hdr.size))) {
            printf("%s--%d error\n", kSourcePath, 207);
            return false;
        }
        if (av1_obu_encode(out, hdr.type, false, hdr.size, mbuf_buf(frame)))
            return false;
        frame->pos += hdr.size;
    }
    return true;
}

// The TU string of `input` in a new buffer with its flags, times and metas.
static GstBuffer* rewrite_unit(GstRtpOxuav1Pay* self, GstBuffer* input)
{
    GstMapInfo in;
    if (gst_buffer_get_size(input) < 3 || !gst_buffer_map(input, &in, GST_MAP_READ))
        return nullptr;
    if (!in.data) {
        gst_buffer_unmap(input, &in);
        return nullptr;
    }
    if (!self->parser) {
        self->parser = gst_av1_parser_new();
        gst_av1_parser_reset(self->parser, FALSE);
    }
    const guint e = walk_unit(self, in.data, guint32(in.size));

    GstBuffer* tu = nullptr;
    struct mbuf* out = mbuf_alloc(1024);
    struct mbuf frame = MbufWrap(in.data, in.size);
    if (out && rewrite_obus(out, &frame, e)) {
        tu = gst_buffer_new_allocate(nullptr, out->end, nullptr);
        if (tu) {
            gst_buffer_copy_into(tu, input,
                                 GstBufferCopyFlags(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS |
                                                    GST_BUFFER_COPY_META),
                                 0, 0);
            // An empty string (a unit of only a temporal delimiter) needs no bytes.
            if (out->end && gst_buffer_fill(tu, 0, out->buf, out->end) != out->end)
                gst_clear_buffer(&tu);
        }
    }
    mem_deref(out);
    gst_buffer_unmap(input, &in);
    return tu;
}

static GstBuffer* build_packet(GstRtpOxuav1Pay* self, GstBuffer* tu, guint32 offset, guint32 s, guint32 p,
                               guint32* chunk_len)
{
    const guint32 remaining = s - offset;
    const guint32 chunk = std::min(remaining, p);
    const gboolean last = remaining <= p;

    GstBuffer* packet = gst_rtp_base_payload_allocate_output_buffer(GST_RTP_BASE_PAYLOAD(self), 1, 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(packet, GST_MAP_READWRITE, &rtp);
    guint8* hdr = static_cast<guint8*>(gst_rtp_buffer_get_payload(&rtp));
    hdr[0] = (offset != 0 ? 0x80 : 0) | (remaining > p ? 0x40 : 0) | (self->sequence_start ? 0x20 : 0x10) |
             (self->sequence_start ? 0x08 : 0);
    self->sequence_start = 0;
    gst_rtp_buffer_set_marker(&rtp, last);
    gst_rtp_buffer_unmap(&rtp);

    GST_BUFFER_PTS(packet) = GST_BUFFER_PTS(tu);
    GST_BUFFER_DURATION(packet) = GST_BUFFER_DURATION(tu);
    oxu::gst_rtp_copy_video_meta(self, packet, tu);
    // Appending takes only a piece's memory, so share that straight in.
    gst_buffer_copy_into(packet, tu, GST_BUFFER_COPY_MEMORY, offset, chunk);
    *chunk_len = chunk;
    return packet;
}

static GstFlowReturn gst_rtp_oxuav1_pay_handle_buffer(GstRTPBasePayload* payload, GstBuffer* buffer)
{
    GstRtpOxuav1Pay* self = GST_RTP_OXUAV1_PAY(payload);

    GstBuffer* tu = rewrite_unit(self, buffer);
    if (!tu) {
        printf("Failed to parse frame");
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }
    const guint32 s = guint32(gst_buffer_get_size(tu));
    // The base payloader's smallest MTU (28) still leaves payload room.
    const guint32 p = gst_rtp_buffer_calc_payload_len(GST_RTP_BASE_PAYLOAD_MTU(payload) - 1, 0, 0);
    GstBufferList* list = gst_buffer_list_new_sized(s / p + 1);
    for (guint32 offset = 0; offset < s;) {
        guint32 chunk = 0;
        gst_buffer_list_add(list, build_packet(self, tu, offset, s, p, &chunk));
        offset += chunk;
    }
    GstFlowReturn ret = gst_rtp_base_payload_push_list(payload, list);
    gst_buffer_unref(tu);
    gst_buffer_unref(buffer);
    return ret;
}

static gboolean gst_rtp_oxuav1_pay_set_caps(GstRTPBasePayload* payload, GstCaps*)
{
    gst_rtp_base_payload_set_options(payload, "video", TRUE, "AV1", 90000);
    return gst_rtp_base_payload_set_outcaps(payload, nullptr);
}

static gboolean gst_rtp_oxuav1_pay_sink_event(GstRTPBasePayload* payload, GstEvent* event)
{
    return GST_RTP_BASE_PAYLOAD_CLASS(gst_rtp_oxuav1_pay_parent_class)->sink_event(payload, event);
}

static void gst_rtp_oxuav1_pay_set_property(GObject* object, guint prop_id, const GValue*, GParamSpec* pspec)
{
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
}

static void gst_rtp_oxuav1_pay_get_property(GObject* object, guint prop_id, GValue*, GParamSpec* pspec)
{
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
}

static void gst_rtp_oxuav1_pay_finalize(GObject* object)
{
    GstRtpOxuav1Pay* self = GST_RTP_OXUAV1_PAY(object);
    if (self->parser)
        gst_av1_parser_free(self->parser);
    G_OBJECT_CLASS(gst_rtp_oxuav1_pay_parent_class)->finalize(object);
}

static void gst_rtp_oxuav1_pay_class_init(GstRtpOxuav1PayClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstRTPBasePayloadClass* pay_class = GST_RTP_BASE_PAYLOAD_CLASS(klass);

    gobject_class->set_property = gst_rtp_oxuav1_pay_set_property;
    gobject_class->get_property = gst_rtp_oxuav1_pay_get_property;
    gobject_class->finalize = gst_rtp_oxuav1_pay_finalize;
    pay_class->set_caps = gst_rtp_oxuav1_pay_set_caps;
    pay_class->handle_buffer = gst_rtp_oxuav1_pay_handle_buffer;
    pay_class->sink_event = gst_rtp_oxuav1_pay_sink_event;

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "RTP AV1 payloader", "Codec/Payloader/Network/RTP",
                                          "Puts AV1 video in RTP packets)", OXU_ELEMENT_AUTHOR);
}

static void gst_rtp_oxuav1_pay_init(GstRtpOxuav1Pay* self)
{
    self->sequence_start = 1;
    self->parser = nullptr;
}
