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
#include <vector>

#include "oxuconfig.h"
#include "gst/rtp/gstrtpoxudepaystate.h"
#include "gst/rtp/gstrtpoxuutils.h"
#include "gst/rtp/rtplimits.h"

GST_DEBUG_CATEGORY_STATIC(gst_rtp_oxuvp9_depay_debug);
#define GST_CAT_DEFAULT gst_rtp_oxuvp9_depay_debug

namespace {

// Part of a memory of a packet that holds payload of the frame being assembled. The memory is
// held, not the packet, so that an upstream buffer pool gets its buffers back; it is locked as a
// shared memory's parent is, so that the pool does not reuse it meanwhile.
struct Chunk {
    GstMemory* memory;
    gsize offset;
    gsize size;
};

struct OxuVp9DepayPri {
    OxuVp9DepayPri() : state(gst_rtp_oxuvp9_depay_debug) {}
    ~OxuVp9DepayPri() { ClearFrame(); }

    void ClearFrame()
    {
        for (Chunk& c : chunks) {
            gst_memory_unlock(c.memory, GST_LOCK_FLAG_EXCLUSIVE);
            gst_memory_unref(c.memory);
        }
        chunks.clear();
        gst_clear_buffer(&frame);
        frame_bytes = 0;
    }

    OxuRtpDepayState state;
    // The payloads are copied once, into one memory, when the frame is complete; until then
    // `frame` carries the metas of its packets and becomes the output buffer.
    std::vector<Chunk> chunks;
    GstBuffer* frame = nullptr;
    gsize frame_bytes = 0;
    gboolean started = FALSE;
    gint ss_width = 0;
    gint ss_height = 0;
    gboolean inter_picture = FALSE;
};

// Enough for every descriptor but one with a large scalability structure.
constexpr guint kDescriptorPeekBytes = 32;

// What the descriptor parse found; kNeedMore: it reads past the bytes at hand.
enum class Parse { kOk, kTooSmall, kNeedMore };

struct Descriptor {
    guint hdrsize = 1;
    guint32 picture_id = OxuRtpDepayState::kNoPictureId;
    gboolean p_bit = FALSE, l_bit = FALSE, b_bit = FALSE, d_bit = FALSE;
};

} // namespace

struct _GstRtpOxuvp9Depay {
    GstRTPBaseDepayload parent;
    OxuVp9DepayPri* pri;
};

G_DEFINE_TYPE(GstRtpOxuvp9Depay, gst_rtp_oxuvp9_depay, GST_TYPE_RTP_BASE_DEPAYLOAD)

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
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
    pri->ClearFrame();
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
 *
 * `size` is the payload length; only its first `avail` bytes are at `data`. The bounds are
 * those of the whole payload; a read past `avail` asks for the whole payload instead.
 */
static Parse parse_descriptor(GstRtpOxuvp9Depay* self, const guint8* data, guint avail, guint size, Descriptor* d)
{
    // Whether the first n bytes are not all at hand.
    auto beyond = [avail](guint n) { return n > avail; };
    OxuVp9DepayPri* pri = self->pri;
    if (size < 2)
        return Parse::kTooSmall;
    if (beyond(1))
        return Parse::kNeedMore;
    const gboolean i_bit = (data[0] & 0x80) != 0;
    d->p_bit = (data[0] & 0x40) != 0;
    d->l_bit = (data[0] & 0x20) != 0;
    const gboolean f_bit = (data[0] & 0x10) != 0;
    d->b_bit = (data[0] & 0x08) != 0;
    const gboolean e_bit = (data[0] & 0x04) != 0;
    const gboolean v_bit = (data[0] & 0x02) != 0;
    GST_TRACE_OBJECT(self, "IPLFBEV : %d%d%d%d%d%d%d", i_bit, d->p_bit, d->l_bit, f_bit, d->b_bit, e_bit, v_bit);

    guint hdrsize = 1;
    if (i_bit) {
        if (size < 3)
            return Parse::kTooSmall;
        if (beyond(2))
            return Parse::kNeedMore;
        d->picture_id = data[1];
        hdrsize = 2;
        if (data[1] & 0x80) {
            if (size < 4)
                return Parse::kTooSmall;
            if (beyond(3))
                return Parse::kNeedMore;
            d->picture_id = data[1] << 8 | data[2];
            hdrsize = 3;
        }
    }

    // hdrsize < size holds here, so the layer byte is inside the payload.
    if (d->l_bit) {
        if (beyond(hdrsize + 1))
            return Parse::kNeedMore;
        const guint8 layer = data[hdrsize];
        const guint tid = layer >> 5, u = (layer >> 4) & 1, sid = (layer >> 1) & 7;
        d->d_bit = layer & 1;
        GST_TRACE_OBJECT(self, "TID=%d, U=%d, SID=%d, D=%d", tid, u, sid, d->d_bit);
        if (sid == 0 && d->d_bit)
            GST_LOG_OBJECT(self, "Invalid inter-layer dependency for base layer");
        hdrsize += f_bit ? 1 : 2;
    }

    if (d->p_bit && f_bit) {
        for (guint i = 0; i < 3; ++i) {
            if (hdrsize >= size)
                return Parse::kTooSmall;
            if (beyond(hdrsize + 1))
                return Parse::kNeedMore;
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
            return Parse::kTooSmall;
        if (beyond(hdrsize + 1))
            return Parse::kNeedMore;
        const guint8* ss = data + hdrsize;
        const guint n_s = ss[0] >> 5, y = (ss[0] >> 4) & 1, g = (ss[0] >> 3) & 1;
        GST_TRACE_OBJECT(self, "SS header: N_S=%u, Y=%u, G=%u", n_s, y, g);
        guint ss_len = 1;
        if (y) {
            if (hdrsize + 4 * (n_s + 1) + 2 > size)
                return Parse::kTooSmall;
            if (beyond(hdrsize + 4 * (n_s + 1) + 1))
                return Parse::kNeedMore;
            for (guint i = 0; i <= n_s; ++i) {
                pri->ss_width = ss[1 + 4 * i] << 8 | ss[2 + 4 * i];
                pri->ss_height = ss[3 + 4 * i] << 8 | ss[4 + 4 * i];
                GST_TRACE_OBJECT(self, "N_S[%d]: WIDTH=%u, HEIGHT=%u", i, pri->ss_width, pri->ss_height);
            }
            ss_len += 4 * (n_s + 1);
        }
        if (g) {
            if (hdrsize + 1 + ss_len + 1 > size)
                return Parse::kTooSmall;
            if (beyond(hdrsize + ss_len + 1))
                return Parse::kNeedMore;
            const guint n_g = ss[ss_len];
            ss_len++;
            for (guint i = 0; i < n_g; ++i) {
                // The description byte is inside: the check before it left one byte to spare.
                if (beyond(hdrsize + ss_len + 1))
                    return Parse::kNeedMore;
                const guint8 desc = ss[ss_len];
                const guint t = desc >> 5, u = (desc >> 4) & 1, r = (desc >> 2) & 3;
                if (hdrsize + 1 + ss_len + 1 + r > size)
                    return Parse::kTooSmall;
                if (beyond(hdrsize + ss_len + 1 + r))
                    return Parse::kNeedMore;
                GST_TRACE_OBJECT(self, "N_G[%u]: 0x%02x -> T=%u, U=%u, R=%u", i, desc, t, u, r);
                for (guint j = 0; j < r; ++j)
                    GST_TRACE_OBJECT(self, "  R[%u]: P_DIFF=%u", j, ss[ss_len + 1 + j]);
                ss_len += 1 + r;
            }
        }
        hdrsize += ss_len;
    }

    GST_DEBUG_OBJECT(self, "hdrsize %u, size %u, picture id 0x%x", hdrsize, size, d->picture_id);
    d->hdrsize = hdrsize;
    return hdrsize >= size ? Parse::kTooSmall : Parse::kOk;
}

// The metas of a packet's payload go onto the frame as cutting the payload out of the packet
// and gathering the pieces in an adapter carried them: memory metas stay behind.
struct MetaCopy {
    GstBuffer* frame;
    gsize offset;
    gsize size;
};

static gboolean copy_piece_meta(GstBuffer* packet, GstMeta** meta, gpointer data)
{
    static const GQuark memory_tag = g_quark_from_static_string(GST_META_TAG_MEMORY_STR);
    const auto* c = static_cast<const MetaCopy*>(data);
    const GstMetaInfo* info = (*meta)->info;
    if (info->transform_func && !gst_meta_api_type_has_tag(info->api, memory_tag)) {
        GstMetaTransformCopy copy = {TRUE, c->offset, c->size};
        info->transform_func(c->frame, *meta, packet, _gst_meta_transform_copy, &copy);
    }
    return TRUE;
}

// Adds `size` payload bytes at `offset` of `packet` to the frame being assembled.
static void add_piece(OxuVp9DepayPri* pri, GstBuffer* packet, gsize offset, gsize size)
{
    guint idx, n;
    gsize skip;
    if (!gst_buffer_find_memory(packet, offset, size, &idx, &n, &skip))
        return;
    gsize left = size;
    for (guint i = idx; i < idx + n && left; ++i) {
        GstMemory* memory = gst_buffer_peek_memory(packet, i);
        const gsize take = std::min(memory->size - skip, left);
        gst_memory_lock(gst_memory_ref(memory), GST_LOCK_FLAG_EXCLUSIVE);
        pri->chunks.push_back({memory, skip, take});
        left -= take;
        skip = 0;
    }
    gpointer state = nullptr;
    if (gst_buffer_iterate_meta(packet, &state)) {
        if (!pri->frame)
            pri->frame = gst_buffer_new();
        MetaCopy c = {pri->frame, offset, size};
        gst_buffer_foreach_meta(packet, copy_piece_meta, &c);
    }
    pri->frame_bytes += size;
}

// The frame of several pieces: its payloads copied into one memory; null when a packet's
// memory cannot be read.
static GstBuffer* take_frame(OxuVp9DepayPri* pri)
{
    GstMemory* memory = gst_allocator_alloc(nullptr, pri->frame_bytes, nullptr);
    GstMapInfo dst;
    bool copied = gst_memory_map(memory, &dst, GST_MAP_WRITE);
    if (copied) {
        gsize at = 0;
        for (const Chunk& c : pri->chunks) {
            GstMapInfo src;
            copied = gst_memory_map(c.memory, &src, GST_MAP_READ);
            if (!copied)
                break;
            memcpy(dst.data + at, src.data + c.offset, c.size);
            gst_memory_unmap(c.memory, &src);
            at += c.size;
        }
        gst_memory_unmap(memory, &dst);
    }
    GstBuffer* out = nullptr;
    if (copied) {
        out = pri->frame ? pri->frame : gst_buffer_new();
        pri->frame = nullptr;
        gst_buffer_append_memory(out, memory);
    } else {
        gst_memory_unref(memory);
    }
    pri->ClearFrame();
    return out;
}

static GstBuffer* gst_rtp_oxuvp9_depay_process_rtp_packet(GstRTPBaseDepayload* depay, GstRTPBuffer* rtp)
{
    GstRtpOxuvp9Depay* self = GST_RTP_OXUVP9_DEPAY(depay);
    OxuVp9DepayPri* pri = self->pri;

    if (GST_BUFFER_IS_DISCONT(rtp->buffer)) {
        GST_LOG_OBJECT(self, "Discontinuity, flushing adapter");
        flush_frame(pri);
    }

    // The descriptor is read where the RTP header is mapped already, or from a copy of the
    // payload's first bytes: mapping the whole payload would merge (copy) the memories of a
    // packet built in pieces, as payloaders build them.
    const guint hlen = gst_rtp_buffer_get_header_len(rtp);
    const guint size = gst_rtp_buffer_get_payload_len(rtp);
    const guint8* data = static_cast<const guint8*>(rtp->data[0]) + hlen;
    guint avail = rtp->map[0].size > hlen ? guint(std::min<gsize>(size, rtp->map[0].size - hlen)) : 0;
    guint8 head[kDescriptorPeekBytes];
    if (avail < std::min(size, kDescriptorPeekBytes)) {
        avail = guint(gst_buffer_extract(rtp->buffer, hlen, head, std::min(size, kDescriptorPeekBytes)));
        data = head;
    }
    Descriptor d;
    bool whole = false;
    Parse parse = parse_descriptor(self, data, avail, size, &d);
    if (parse == Parse::kNeedMore) {
        data = static_cast<const guint8*>(gst_rtp_buffer_get_payload(rtp));
        avail = data ? size : 0;
        d = Descriptor();
        parse = parse_descriptor(self, data, avail, size, &d);
    }
    if (parse != Parse::kOk)
        goto too_small;

    if (d.b_bit && !(d.l_bit && d.d_bit)) {
        if (pri->started) {
            GST_DEBUG_OBJECT(self, "Incomplete frame, flushing adapter");
            flush_frame(pri);
        }
    } else if (!pri->started) {
        if (!d.b_bit) {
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
            pri->state.SendLastLostEventIfNeeded(depay, d.picture_id, forward_packet_lost);
            pri->state.stop = FALSE;
        }
        pri->started = TRUE;
        pri->inter_picture = FALSE;
    }

    {
        const gsize piece = size - d.hdrsize;
        // A frame that never ends must not hold memory without bound.
        if (pri->frame_bytes + piece > kOxuRtpMaxFrameBytes) {
            GST_WARNING_OBJECT(self, "Frame exceeds %u bytes, dropping it", kOxuRtpMaxFrameBytes);
            flush_frame(pri);
            return nullptr;
        }
        // A frame of one packet is cut out of it when it is taken.
        whole = pri->frame_bytes == 0 && gst_rtp_buffer_get_marker(rtp);
        if (d.hdrsize < avail)
            GST_MEMDUMP_OBJECT(self, "vp9 payload", data + d.hdrsize, std::min(16u, avail - d.hdrsize));
        if (whole)
            pri->frame_bytes = piece;
        else
            add_piece(pri, rtp->buffer, hlen + d.hdrsize, piece);
    }
    pri->state.last_picture_id = d.picture_id;
    pri->inter_picture |= d.p_bit;

    if (!gst_rtp_buffer_get_marker(rtp))
        return nullptr;

    {
        GST_DEBUG_OBJECT(self, "Found the end of the frame (%" G_GSIZE_FORMAT " bytes)", pri->frame_bytes);
        if (pri->frame_bytes < 10)
            goto too_small;
        GstBuffer* out;
        if (whole) {
            out = gst_buffer_copy_region(rtp->buffer, GST_BUFFER_COPY_ALL, hlen + d.hdrsize, pri->frame_bytes);
            pri->ClearFrame();
        } else {
            out = take_frame(pri);
        }
        pri->started = FALSE;
        if (!out) {
            GST_WARNING_OBJECT(self, "Cannot read the packets of a frame, dropping it");
            return nullptr;
        }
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
                    gst_caps_set_simple(caps, "width", G_TYPE_INT, pri->ss_width, "height", G_TYPE_INT, pri->ss_height,
                                        nullptr);
                gst_pad_set_caps(GST_RTP_BASE_DEPAYLOAD_SRCPAD(depay), caps);
                gst_caps_unref(caps);
                pri->state.caps_sent = TRUE;
                pri->state.last_width = pri->ss_width;
                pri->state.last_height = pri->ss_height;
                pri->ss_width = 0;
                pri->ss_height = 0;
            }
        }
        if (d.picture_id != OxuRtpDepayState::kNoPictureId)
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
    GST_RTP_OXUVP9_DEPAY(object)->pri->ClearFrame();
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
