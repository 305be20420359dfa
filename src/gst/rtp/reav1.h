#pragma once
// AV1 bitstream helpers over libre's mbuf: OBU headers, LEB128 and the
// one-byte RTP aggregation header. libre 1.1.0 has mbuf but not these; they
// live in a C++ namespace so that a libre that ships its own av1_* symbols
// never clashes with them.

#include <cstddef>
#include <cstdint>

extern "C" {
#include <re_types.h>
#include <re_mbuf.h>
#include <re_mem.h>
}

namespace oxu::re {

// Error numbers returned to callers (Linux errno values).
constexpr int kErrBadMsg = 74;     // EBADMSG: malformed or truncated input
constexpr int kErrNotSup = 95;     // EOPNOTSUPP: OBU extension header
constexpr int kErrProto = 71;      // EPROTO: an OBU type that cannot be carried
constexpr int kErrInval = 22;      // EINVAL: missing argument

// OBU types the RTP elements act on.
enum : uint8_t {
    kObuSequenceHeader = 1,
    kObuTemporalDelimiter = 2,
    kObuFrameHeader = 3,
    kObuTileGroup = 4,
    kObuMetadata = 5,
    kObuFrame = 6,
    kObuRedundantFrameHeader = 7,
    kObuTileList = 8,
    kObuPadding = 15,
};

struct av1_obu_hdr {
    unsigned type : 4; // OBU type
    bool x;            // extension flag
    bool s;            // has-size flag
    size_t size;       // payload bytes behind the header and size field
};

struct av1_aggr_hdr {
    unsigned z : 1;
    unsigned y : 1;
    unsigned w : 2;
    unsigned n : 1;
};

// Appends `value` as unsigned LEB128; 0 or an errno value.
int av1_leb128_encode(struct mbuf* mb, uint64_t value);

// Reads at most 8 LEB128 bytes at pos; kErrBadMsg when the bytes run out.
int av1_leb128_decode(struct mbuf* mb, uint64_t* value);

// Appends header byte type << 3 | has_size << 1, the LEB128 size when
// has_size, then `len` payload bytes; 0 or an errno value.
int av1_obu_encode(struct mbuf* mb, uint8_t type, bool has_size, size_t len, const uint8_t* payload);

// Reads one OBU header (and its size field) at pos. On success pos stands at
// the payload and hdr->size is the payload length, which never reaches past
// end. kErrBadMsg for a forbidden bit, type 0, no data, a broken or too large
// size; kErrNotSup for an extension header.
int av1_obu_decode(struct av1_obu_hdr* hdr, struct mbuf* mb);

// Reads the aggregation header byte at pos; kErrBadMsg when none is left.
int av1_aggr_hdr_decode(struct av1_aggr_hdr* hdr, struct mbuf* mb);

// A read-only mbuf record over bytes owned elsewhere (never mem_deref it).
inline struct mbuf MbufWrap(const uint8_t* data, size_t size)
{
    struct mbuf mb;
    mb.buf = const_cast<uint8_t*>(data);
    mb.size = size;
    mb.pos = 0;
    mb.end = size;
    return mb;
}

} // namespace oxu::re
