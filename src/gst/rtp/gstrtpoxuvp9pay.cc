/**
 * SECTION:element-oxurtpvp9pay
 *
 * Puts VP9 frames in RTP packets with the VP9 payload descriptor
 * (draft-ietf-payload-vp9), one frame split over as many packets as the MTU
 * needs. The first packet of a key frame carries the scalability structure
 * with the frame size; no picture ID is written.
 *
 * Sends a test picture to port 5000 of this machine, where oxurtpvp9depay's
 * example receives it:
 * |[
 * gst-launch-1.0 videotestsrc is-live=true ! vp9enc deadline=1 ! oxurtpvp9pay ! udpsink host=127.0.0.1 port=5000
 * ]|
 */
#include "gst/rtp/gstrtpoxuvp9pay.h"

#include <gst/base/gstbitreader.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <algorithm>

#include "oxuconfig.h"
#include "gst/rtp/gstrtpoxuutils.h"

GST_DEBUG_CATEGORY_STATIC(gst_rtp_oxuvp9_pay_debug);
#define GST_CAT_DEFAULT gst_rtp_oxuvp9_pay_debug

namespace {

// One flags byte, two bytes each for width and height, and three for a group of one picture: 1 + 2
// + 2 + 3 = 8. write_descriptor() fills them as d[1] to d[8].
constexpr guint kSsBytes = 8;
constexpr guint kKeyDescriptorBytes = 1 + kSsBytes;

} // namespace

// The parent must stay first, because GObject casts treat a pointer to the instance as a pointer
// to its base class. parse_frame_header() sets the other fields, and the packet loop reads them
// for the same frame, so parsing has to come first.
struct _GstRtpOxuvp9Pay {
    GstRTPBasePayload parent;
    guint32 is_keyframe; // the last parsed frame was a key frame
    guint32 width;       // size of the last parsed key frame
    guint32 height;
};

G_DEFINE_TYPE(GstRtpOxuvp9Pay, gst_rtp_oxuvp9_pay, GST_TYPE_RTP_BASE_PAYLOAD)

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-vp9"));

// Both encoding names are offered here and set_caps settles on one. The clock rate has to agree
// with the one passed to gst_rtp_base_payload_set_options().
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("application/x-rtp, payload = (int) [96, 127],clock-rate = (int) 90000, "
                    "encoding-name = (string) { \"VP9\", \"VP9-DRAFT-IETF-01\" }"));

// Reads the uncompressed header far enough to learn the frame type and, for
// a key frame, its size.
static gboolean parse_frame_header(GstRtpOxuvp9Pay* self, const guint8* data, gsize size)
{
    // Also turns away an empty buffer, so the packet loop in handle_buffer has at least three
    // bytes to split.
    if (size < 3)
        return FALSE;
    GstBitReader br;
    gst_bit_reader_init(&br, data, size);
    guint32 v;
// Both macros return FALSE from the enclosing function when the data runs out. READ overwrites the
// shared v, so a value needed later must be copied out first. The do/while wrapper makes each a
// single statement, which the unbraced ifs below rely on.
#define READ(n)                                                                                                        \
    do {                                                                                                               \
        if (!gst_bit_reader_get_bits_uint32(&br, &v, (n)))                                                             \
            return FALSE;                                                                                              \
    } while (0)
#define SKIP(n)                                                                                                        \
    do {                                                                                                               \
        if (!gst_bit_reader_skip(&br, (n)))                                                                            \
            return FALSE;                                                                                              \
    } while (0)

    READ(2); // frame_marker
    if (v != 2)
        return FALSE;
    READ(1);
    // The low bit of the profile comes first: bits 1, 0 give profile 1 and bits 0, 1 give profile
    // 2.
    guint profile = v;
    READ(1);
    profile |= v << 1;
    if (profile == 3)
        SKIP(1); // reserved_zero
    READ(1);     // show_existing_frame
    if (v) {
        SKIP(3); // frame_to_show_map_idx
        return TRUE;
    }
    READ(1); // frame_type
    self->is_keyframe = (v == 0);
    SKIP(2); // show_frame, error_resilient_mode
    // The descriptor of an inter frame holds no size, so the rest of its header can stay unread.
    if (!self->is_keyframe)
        return TRUE;

    READ(24);
    // A key frame must have this fixed value here; without it, the bits read below as a size would
    // be meaningless.
    if (v != 0x498342)
        return FALSE;
    if (profile >= 2)
        SKIP(1); // ten_or_twelve_bit
    READ(3);     // color_space
    // The number of bits skipped must be exact, or the size fields are read from the wrong place.
    // With color_space 2, profile 0 skips 1 bit and profile 1 skips 1 + 3 = 4.
    if (v != 7) {
        SKIP(1); // color_range
        if (profile == 1 || profile == 3)
            SKIP(3); // subsampling_x, subsampling_y, reserved_zero
    } else if (profile == 1 || profile == 3) {
        SKIP(1); // reserved_zero
    }
    READ(16);
    // The header stores each dimension less one, so 639 here means a width of 640.
    self->width = v + 1;
    READ(16);
    self->height = v + 1;
    READ(1); // render_and_frame_size_different
    if (v)
        SKIP(32);
#undef READ
#undef SKIP
    GST_INFO_OBJECT(self, "parsed width=%d height=%d", self->width, self->height);
    return TRUE;
}

/*
 *       0 1 2 3 4 5 6 7
 *      +-+-+-+-+-+-+-+-+
 *      |I|P|L|F|B|E|V|-|  I, L, F always 0
 *      +-+-+-+-+-+-+-+-+
 * V:   |N_S=0|Y|G|-|-|-|  0x18
 *      |     WIDTH     |  (16 bits)
 *      |     HEIGHT    |  (16 bits)
 *      |   N_G = 1     |
 *      |T=0|U|R=1|-|-| |  0x04
 *      |  P_DIFF = 1   |
 *      +-+-+-+-+-+-+-+-+
 */
static guint write_descriptor(const GstRtpOxuvp9Pay* self, guint8* d, gboolean start, gboolean end)
{
    const gboolean with_ss = self->is_keyframe && start;
    // A key frame in a single packet gives 0x08 | 0x04 | 0x02 = 0x0e, an inter frame in a single
    // packet 0x4c, and a middle packet of an inter frame 0x40.
    d[0] = (self->is_keyframe ? 0 : 0x40) | (start ? 0x08 : 0) | (end ? 0x04 : 0) | (with_ss ? 0x02 : 0);
    if (!with_ss)
        return 1;
    d[1] = 0x18;
    // Network byte order: a width of 640 is written as 0x02 0x80.
    GST_WRITE_UINT16_BE(d + 2, self->width);
    GST_WRITE_UINT16_BE(d + 4, self->height);
    d[6] = 0x01;
    d[7] = 0x04;
    d[8] = 0x01;
    return kKeyDescriptorBytes;
}

// Owns the buffer it is given, so both ways out unref it. The frame is parsed first, since the
// frame type decides the descriptor size and with it the room for data; then the frame is cut into
// packets that go downstream as one list.
static GstFlowReturn gst_rtp_oxuvp9_pay_handle_buffer(GstRTPBasePayload* payload, GstBuffer* buffer)
{
    GstRtpOxuvp9Pay* self = GST_RTP_OXUVP9_PAY(payload);

    GstMapInfo map;
    gboolean parsed = FALSE;
    // If mapping fails, parsed stays FALSE and the frame ends in the same error path as a bad
    // header.
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        parsed = map.data && parse_frame_header(self, map.data, map.size);
        gst_buffer_unmap(buffer, &map);
    }
    if (!parsed) {
        GST_DEBUG_OBJECT(self, "Failed to parse frame");
        GST_ELEMENT_ERROR(self, STREAM, ENCODE, (nullptr), ("Failed to parse VP9 frame"));
        gst_buffer_unref(buffer);
        return GST_FLOW_ERROR;
    }

    const guint32 size = guint32(gst_buffer_get_size(buffer));
    const guint mtu = GST_RTP_BASE_PAYLOAD_MTU(payload);
    // Every piece of a key frame leaves room for the SS, not only the first.
    // The base payloader's smallest MTU (28) still leaves payload room.
    const guint d = self->is_keyframe ? kKeyDescriptorBytes : 1;
    // With an MTU of 1400 and the 12-byte RTP header, a key frame gets pieces of 1400 - 9 - 12 =
    // 1379 bytes and an inter frame 1387.
    const guint32 max_piece = gst_rtp_buffer_calc_payload_len(mtu - d, 0, 0);

    // The size is only a preallocation: 3000 bytes in pieces of 1379 give 2 + 1 = 3 packets, of
    // 1379, 1379 and 242 bytes.
    GstBufferList* list = gst_buffer_list_new_sized(size / max_piece + 1);
    guint32 offset = 0;
    do {
        const guint32 remaining = size - offset;
        const guint32 piece = std::min(max_piece, remaining);
        const gboolean start = offset == 0;
        // Comparing with >= makes a piece that exactly uses up the frame the last one, so no empty
        // packet follows: 2758 bytes give two packets of 1379.
        const gboolean end = max_piece >= remaining;
        // Must match the with_ss condition in write_descriptor(), which writes this many bytes
        // into the payload allocated next.
        const guint hdr_len = (self->is_keyframe && start) ? kKeyDescriptorBytes : 1;

        // Only the descriptor is allocated as payload; the frame data is appended behind it as
        // separate memory, so the descriptor must be written first.
        GstBuffer* packet = gst_rtp_base_payload_allocate_output_buffer(payload, hdr_len, 0, 0);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        gst_rtp_buffer_map(packet, GST_MAP_WRITE, &rtp);
        write_descriptor(self, static_cast<guint8*>(gst_rtp_buffer_get_payload(&rtp)), start, end);
        gst_rtp_buffer_set_marker(&rtp, end);
        gst_rtp_buffer_unmap(&rtp);
        GST_BUFFER_PTS(packet) = GST_BUFFER_PTS(buffer);
        GST_BUFFER_DURATION(packet) = GST_BUFFER_DURATION(buffer);

        oxu::gst_rtp_copy_video_meta(self, packet, buffer);
        // Appending takes only a piece's memory, so share that straight in.
        gst_buffer_copy_into(packet, buffer, GST_BUFFER_COPY_MEMORY, offset, piece);
        gst_buffer_list_add(list, packet);
        offset += piece;
    } while (offset < size);

    // The push takes over the list. The packets hold their own references to the frame's memory,
    // so the input buffer can be released here.
    GstFlowReturn ret = gst_rtp_base_payload_push_list(payload, list);
    gst_buffer_unref(buffer);
    return ret;
}

// Chooses the encoding name from what downstream accepts. "VP9" is kept when nothing is linked,
// the caps are empty or no name is given; the draft name is used only if the first caps structure
// rules out "VP9".
static gboolean gst_rtp_oxuvp9_pay_set_caps(GstRTPBasePayload* payload, GstCaps*)
{
    const char* name = "VP9";
    GstCaps* allowed = gst_pad_get_allowed_caps(GST_RTP_BASE_PAYLOAD_SRCPAD(payload));
    if (allowed) {
        if (!gst_caps_is_empty(allowed)) {
            GstStructure* s = gst_caps_get_structure(allowed, 0);
            const GValue* enc = gst_structure_get_value(s, "encoding-name");
            if (enc) {
                GValue vp9 = G_VALUE_INIT;
                g_value_init(&vp9, G_TYPE_STRING);
                g_value_set_static_string(&vp9, "VP9");
                // With no destination this only tests for overlap, and it works whether enc is one
                // string or a list. A list holding both names overlaps, so "VP9" wins.
                if (!gst_value_intersect(nullptr, enc, &vp9))
                    name = "VP9-DRAFT-IETF-01";
                g_value_unset(&vp9);
            }
        }
        // s and enc point into these caps, so they are released only now; name points to a literal
        // and stays valid.
        gst_caps_unref(allowed);
    }
    gst_rtp_base_payload_set_options(payload, "video", TRUE, name, 90000);
    return gst_rtp_base_payload_set_outcaps(payload, nullptr);
}

// Passes events to the base class unchanged.
static gboolean gst_rtp_oxuvp9_pay_sink_event(GstRTPBasePayload* payload, GstEvent* event)
{
    return GST_RTP_BASE_PAYLOAD_CLASS(gst_rtp_oxuvp9_pay_parent_class)->sink_event(payload, event);
}

// The class installs no properties, so any ID that arrives here or in the getter is invalid.
static void gst_rtp_oxuvp9_pay_set_property(GObject* object, guint prop_id, const GValue*, GParamSpec* pspec)
{
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
}

static void gst_rtp_oxuvp9_pay_get_property(GObject* object, guint prop_id, GValue*, GParamSpec* pspec)
{
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
}

// Runs once, before the first instance exists, so the debug category and the base class hooks are
// ready when data arrives.
static void gst_rtp_oxuvp9_pay_class_init(GstRtpOxuvp9PayClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstRTPBasePayloadClass* pay_class = GST_RTP_BASE_PAYLOAD_CLASS(klass);

    GST_DEBUG_CATEGORY_INIT(gst_rtp_oxuvp9_pay_debug, "oxurtpvp9pay", 0, "VP9 Video RTP Payloader");

    gobject_class->set_property = gst_rtp_oxuvp9_pay_set_property;
    gobject_class->get_property = gst_rtp_oxuvp9_pay_get_property;
    pay_class->set_caps = gst_rtp_oxuvp9_pay_set_caps;
    pay_class->handle_buffer = gst_rtp_oxuvp9_pay_handle_buffer;
    pay_class->sink_event = gst_rtp_oxuvp9_pay_sink_event;

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "RTP VP9 payloader", "Codec/Payloader/Network/RTP",
                                          "Puts VP9 video in RTP packets)", OXU_ELEMENT_AUTHOR);
}

// G_DEFINE_TYPE needs this function to exist. GObject zero-fills new instances, so is_keyframe
// starts FALSE and the size 0.
static void gst_rtp_oxuvp9_pay_init(GstRtpOxuvp9Pay*)
{
}
