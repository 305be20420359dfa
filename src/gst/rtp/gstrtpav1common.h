#pragma once
// LEB128 lengths of the AV1 RTP aggregation elements, shared by rtpav1pay and
// rtpav1depay.

#include <glib.h>

G_BEGIN_DECLS

// Reads one unsigned LEB128 value of at most 8 and at most `max` bytes and
// sets `length` to the bytes read. A value above 2^32 - 1 is refused: the
// result is 0 and `length` is 0, as it is when `max` is 0.
guint32 gst_rtp_av1_read_leb128(const guint8* data, guint8* length, guint max);

// The LEB128 form of `value` (below 2^56), first byte in the lowest 8 bits of
// the result; `length` is set to its byte count.
guint64 gst_rtp_av1_write_leb128(guint64 value, guint8* length);

G_END_DECLS
