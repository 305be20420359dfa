/*
 * Builds video frames, OBUs and RTP packets byte by byte, and takes packets apart again. The VP9
 * functions write header bits through BitWriter and pad them with Filler; the AV1 ones assemble
 * byte vectors that Cat can join. BufferOf and RtpPacket turn bytes into GstBuffers that the
 * caller must unref, and BytesOf, RtpPayload and RtpMarker read them back without taking
 * ownership.
 */
#include "tests/common/rtpframes.h"

#include <gst/rtp/gstrtpbuffer.h>

#include <cstring>

namespace oxutest {

namespace {

// Most significant bit first, as the VP9 uncompressed header is read.
class BitWriter {
public:
    void Put(uint32_t value, unsigned bits)
    {
        // Starts a new zero byte at each multiple of eight bits, so fields may straddle bytes and
        // unused trailing bits stay 0. Put(2, 2) on an empty writer sets the top bit and leaves
        // 0x80.
        for (unsigned i = bits; i-- > 0;) {
            if (n_ % 8 == 0)
                bytes_.push_back(0);
            if ((value >> i) & 1)
                bytes_.back() |= uint8_t(0x80 >> (n_ % 8));
            n_++;
        }
    }
    Bytes Take() { return bytes_; }

private:
    Bytes bytes_;
    size_t n_ = 0;
};

GstBuffer* Padded(Bytes bytes, size_t size)
{
    // A header longer than `size` is kept whole, so the buffer can exceed the requested size.
    if (bytes.size() < size) {
        Bytes fill = Filler(size - bytes.size());
        bytes.insert(bytes.end(), fill.begin(), fill.end());
    }
    return BufferOf(bytes);
}

} // namespace

GstBuffer* Vp9KeyFrame(unsigned width, unsigned height, size_t size)
{
    BitWriter w;
    // The six fields up to error_resilient_mode fill exactly one byte, 10 00 0 0 1 0, which is
    // 0x82.
    w.Put(2, 2);        // frame_marker
    w.Put(0, 2);        // profile 0
    w.Put(0, 1);        // show_existing_frame
    w.Put(0, 1);        // frame_type: key
    w.Put(1, 1);        // show_frame
    w.Put(0, 1);        // error_resilient_mode
    w.Put(0x498342, 24);
    w.Put(2, 3);        // color_space (BT.709)
    w.Put(0, 1);        // color_range
    // Sizes are stored minus one in 16 bits: a width of 96 is written as 95. Zero would wrap to
    // 65535.
    w.Put(width - 1, 16);
    w.Put(height - 1, 16);
    w.Put(0, 1);        // render_and_frame_size_different
    return Padded(w.Take(), size);
}

GstBuffer* Vp9InterFrame(size_t size)
{
    BitWriter w;
    // Same field order as in Vp9KeyFrame; with the frame type set to 1 the byte becomes 0x86.
    w.Put(2, 2);
    w.Put(0, 2);
    w.Put(0, 1);
    w.Put(1, 1);        // frame_type: inter
    w.Put(1, 1);
    w.Put(0, 1);
    return Padded(w.Take(), size);
}

Bytes Leb128(uint64_t value)
{
    Bytes out;
    // Low seven bits go first, and the top bit says that more follow: 300 becomes 0xAC 0x02. The
    // do-while makes 0 yield one zero byte instead of none.
    do {
        uint8_t b = value & 0x7f;
        value >>= 7;
        out.push_back(value ? (b | 0x80) : b);
    } while (value);
    return out;
}

Bytes Obu(uint8_t type, const Bytes& payload, bool sized)
{
    // The type sits above bit 3 and 0x02 announces the size field, so a sized OBU of type 6 starts
    // with 0x32.
    Bytes out = {uint8_t(type << 3 | (sized ? 0x02 : 0))};
    if (sized) {
        Bytes len = Leb128(payload.size());
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes Filler(size_t n, uint8_t seed)
{
    Bytes out(n);
    // Steps by 7 modulo 256, so seed 1 gives 1, 8, 15; the content is repeatable and differs
    // between neighbouring bytes.
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t(seed + i * 7);
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

GstBuffer* BufferOf(const Bytes& bytes)
{
    return gst_buffer_new_memdup(bytes.data(), bytes.size());
}

Bytes BytesOf(GstBuffer* buffer)
{
    Bytes out(gst_buffer_get_size(buffer));
    gst_buffer_extract(buffer, 0, out.data(), out.size());
    return out;
}

GstBuffer* RtpPacket(uint16_t seq, bool marker, const Bytes& payload, uint32_t ts)
{
    GstBuffer* b = gst_rtp_buffer_new_allocate(payload.size(), 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(b, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_payload_type(&rtp, 96);
    gst_rtp_buffer_set_seq(&rtp, seq);
    gst_rtp_buffer_set_timestamp(&rtp, ts);
    gst_rtp_buffer_set_ssrc(&rtp, 0x11223344);
    gst_rtp_buffer_set_marker(&rtp, marker);
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!payload.empty())
        memcpy(gst_rtp_buffer_get_payload(&rtp), payload.data(), payload.size());
    gst_rtp_buffer_unmap(&rtp);
    return b;
}

Bytes RtpPayload(GstBuffer* packet)
{
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    Bytes out;
    // A buffer that cannot be mapped as RTP gives an empty result, the same as a packet without
    // payload.
    if (gst_rtp_buffer_map(packet, GST_MAP_READ, &rtp)) {
        const uint8_t* p = static_cast<const uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
        out.assign(p, p + gst_rtp_buffer_get_payload_len(&rtp));
        gst_rtp_buffer_unmap(&rtp);
    }
    return out;
}

bool RtpMarker(GstBuffer* packet)
{
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    bool marker = false;
    if (gst_rtp_buffer_map(packet, GST_MAP_READ, &rtp)) {
        marker = gst_rtp_buffer_get_marker(&rtp);
        gst_rtp_buffer_unmap(&rtp);
    }
    return marker;
}

} // namespace oxutest
