/*
 * Reads and writes AV1 OBU headers and LEB128 numbers, and reads the aggregation header of an RTP
 * payload. The functions work at the mbuf's current position and return 0 or an error number. The
 * OBU functions use the LEB128 pair for their size field.
 */
#include "gst/rtp/reav1.h"

#include <cerrno>

namespace oxu::re {

static_assert(EBADMSG == kErrBadMsg && EOPNOTSUPP == kErrNotSup && EPROTO == kErrProto && EINVAL == kErrInval,
              "error numbers are part of the element's messages");

int av1_leb128_encode(struct mbuf* mb, uint64_t value)
{
    if (!mb)
        return kErrInval;
    // Seven bits go in each byte, so a 64-bit value needs at most ten. 300 becomes 0xac 0x02, low
    // bits first.
    uint8_t bytes[10];
    size_t n = 0;
    do {
        uint8_t b = value & 0x7f;
        value >>= 7;
        if (value)
            b |= 0x80;
        bytes[n++] = b;
    } while (value);
    return mbuf_write_mem(mb, bytes, n);
}

int av1_leb128_decode(struct mbuf* mb, uint64_t* value)
{
    if (!mb || !value)
        return kErrInval;
    uint64_t v = 0;
    // Reads at most eight bytes, or 56 bits. On an error the position stays past the bytes already
    // read, so av1_obu_decode() restores it itself.
    for (unsigned i = 0; i < 8; ++i) {
        if (mbuf_get_left(mb) < 1)
            return kErrBadMsg;
        const uint8_t b = mb->buf[mb->pos++];
        v |= uint64_t(b & 0x7f) << (i * 7);
        if (!(b & 0x80))
            break;
    }
    *value = v;
    return 0;
}

int av1_obu_encode(struct mbuf* mb, uint8_t type, bool has_size, size_t len, const uint8_t* payload)
{
    if (!mb || (len && !payload))
        return kErrInval;
    // Type 1 with a size gives 1 << 3 | 0x02 = 0x0a.
    int err = mbuf_write_u8(mb, uint8_t((type & 0x0f) << 3 | (has_size ? 0x02 : 0)));
    if (!err && has_size)
        err = av1_leb128_encode(mb, len);
    if (!err && len)
        err = mbuf_write_mem(mb, payload, len);
    return err;
}

int av1_obu_decode(struct av1_obu_hdr* hdr, struct mbuf* mb)
{
    if (!hdr || !mb)
        return kErrInval;
    if (mbuf_get_left(mb) < 1)
        return kErrBadMsg;
    /*  0 1 2 3 4 5 6 7
     * +-+-+-+-+-+-+-+-+
     * |F| type  |X|S|R|
     * +-+-+-+-+-+-+-+-+  */
    const uint8_t b = mb->buf[mb->pos];
    const bool forbidden = b & 0x80;
    const uint8_t type = (b >> 3) & 0x0f;
    const bool x = b & 0x04;
    const bool s = b & 0x02;
    if (forbidden || type == 0)
        return kErrBadMsg;
    if (x)
        return kErrNotSup;
    const size_t start = mb->pos;
    // From here on, failures put the position back to start. On success it rests on the first
    // payload byte, and hdr is filled only then.
    mb->pos++;
    size_t size;
    if (s) {
        uint64_t v;
        int err = av1_leb128_decode(mb, &v);
        if (err) {
            mb->pos = start;
            return err;
        }
        if (v > mbuf_get_left(mb)) {
            mb->pos = start;
            return kErrBadMsg;
        }
        size = size_t(v);
    } else {
        // Without a size field, the OBU takes up the rest of the buffer.
        size = mbuf_get_left(mb);
    }
    hdr->type = type;
    hdr->x = x;
    hdr->s = s;
    hdr->size = size;
    return 0;
}

int av1_aggr_hdr_decode(struct av1_aggr_hdr* hdr, struct mbuf* mb)
{
    if (!hdr || !mb)
        return kErrInval;
    if (mbuf_get_left(mb) < 1)
        return kErrBadMsg;
    /*  0 1 2 3 4 5 6 7
     * +-+-+-+-+-+-+-+-+
     * |Z|Y| W |N|-|-|-|
     * +-+-+-+-+-+-+-+-+  */
    const uint8_t b = mb->buf[mb->pos++];
    // For example, 0x50 gives z = 0, y = 1, w = 1 and n = 0.
    hdr->z = (b >> 7) & 1;
    hdr->y = (b >> 6) & 1;
    hdr->w = (b >> 4) & 3;
    hdr->n = (b >> 3) & 1;
    return 0;
}

} // namespace oxu::re
