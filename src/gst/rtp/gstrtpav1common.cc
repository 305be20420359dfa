/*
 * Converts integers to and from LEB128, seven bits per byte with the lowest group first; the
 * writer packs its bytes into one 64-bit word, and neither direction goes past eight bytes.
 */
#include "gst/rtp/gstrtpav1common.h"

namespace {
constexpr guint kMaxLeb128Bytes = 8;
} // namespace

guint32 gst_rtp_av1_read_leb128(const guint8* data, guint8* length, guint max)
{
    guint64 value = 0;
    guint8 n = 0;
    const guint limit = MIN(max, kMaxLeb128Bytes);
    while (n < limit) {
        const guint8 byte = data[n];
        // Bytes 0xAC 0x02 give 44 + (2 << 7) = 300.
        value |= guint64(byte & 0x7f) << (7 * n);
        ++n;
        if (!(byte & 0x80))
            break;
    }
    // Lengths are 32-bit in the payload format; anything larger is malformed.
    if (value > (1ull << 32) - 1) {
        *length = 0;
        return 0;
    }
    *length = n;
    return guint32(value);
}

guint64 gst_rtp_av1_write_leb128(guint64 value, guint8* length)
{
    guint64 out = 0;
    guint8 n = 0;
    // The body runs before the test, so zero still yields one byte.
    do {
        guint64 byte = value & 0x7f;
        value >>= 7;
        if (value && guint(n) + 1 < kMaxLeb128Bytes)
            byte |= 0x80;
        out |= byte << (8 * n);
        ++n;
    } while (value && n < kMaxLeb128Bytes);
    *length = n;
    return out;
}
