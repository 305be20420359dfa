// AV1 OBU, LEB128 and aggregation-header helpers as pure functions.
#include <gtest/gtest.h>

#include <vector>

#include "gst/rtp/reav1.h"

using namespace oxu::re;

namespace {

using Bytes = std::vector<uint8_t>;

// An mbuf that owns its bytes for the length of a test.
struct OwnedMbuf {
    // The 16 bytes are a starting size; the longest output written in these tests is five bytes.
    OwnedMbuf() : mb(mbuf_alloc(16)) {}
    ~OwnedMbuf() { mem_deref(mb); }
    // Copies from the start of the buffer up to `end`, not from `pos`, because encoding leaves
    // `pos` behind the last byte written.
    Bytes Written() const { return Bytes(mb->buf, mb->buf + mb->end); }
    struct mbuf* mb;
};

TEST(Leb128, EncodesTable)
{
    // The rows sit on both sides of the seven-bit boundaries. 300 is 2 * 128 + 44, so the low
    // group goes out first as 0x2C with the continuation bit, 0xAC, followed by 0x02. 16383 is the
    // last value to fit in two bytes.
    const struct {
        uint64_t value;
        Bytes bytes;
    } cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {0xFFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    };
    for (const auto& c : cases) {
        OwnedMbuf out;
        ASSERT_EQ(0, av1_leb128_encode(out.mb, c.value));
        EXPECT_EQ(c.bytes, out.Written()) << c.value;

        // Decodes the expected bytes rather than the encoder's output, so a mistake shared by both
        // directions can't cancel itself out.
        struct mbuf in = MbufWrap(c.bytes.data(), c.bytes.size());
        uint64_t v = 0;
        ASSERT_EQ(0, av1_leb128_decode(&in, &v));
        EXPECT_EQ(c.value, v);
        // The position must end just behind the value, because the caller goes on to read the data
        // that follows it.
        EXPECT_EQ(c.bytes.size(), in.pos);
    }
}

TEST(Leb128, DecodeStopsAtEightBytesAndFailsWhenBytesRunOut)
{
    // The first seven bytes carry zero bits; the eighth, 0x81, carries a 1 at shift 7 * 7 = 49.
    // Its continuation bit is set as well, yet reading stops there and the ninth byte stays
    // unread.
    const Bytes nine = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x01};
    struct mbuf in = MbufWrap(nine.data(), nine.size());
    uint64_t v = 0;
    EXPECT_EQ(0, av1_leb128_decode(&in, &v));
    EXPECT_EQ(8u, in.pos);
    EXPECT_EQ(uint64_t(1) << 49, v);

    // Input that ends while the continuation bit is still set is an error, and so is input with no
    // byte at all.
    for (const Bytes& truncated : {Bytes{}, Bytes{0x80}, Bytes{0xFF, 0xFF}}) {
        struct mbuf t = MbufWrap(truncated.data(), truncated.size());
        EXPECT_EQ(74, av1_leb128_decode(&t, &v));
    }
}

TEST(ObuEncode, WritesHeaderSizeAndPayload)
{
    const Bytes payload = {1, 2, 3};
    OwnedMbuf sized;
    ASSERT_EQ(0, av1_obu_encode(sized.mb, kObuFrame, true, payload.size(), payload.data()));
    // The header byte is the type shifted left by three, plus 0x02 when a size follows: 6 << 3 | 2
    // = 0x32. Without the size, type 1 gives 0x08 and the payload comes next.
    EXPECT_EQ((Bytes{0x32, 0x03, 1, 2, 3}), sized.Written());

    OwnedMbuf bare;
    ASSERT_EQ(0, av1_obu_encode(bare.mb, kObuSequenceHeader, false, payload.size(), payload.data()));
    EXPECT_EQ((Bytes{0x08, 1, 2, 3}), bare.Written());

    OwnedMbuf delimiter;
    // With a size of 0 there is no payload to read, so nullptr will do; the size byte is still
    // written.
    ASSERT_EQ(0, av1_obu_encode(delimiter.mb, kObuTemporalDelimiter, true, 0, nullptr));
    EXPECT_EQ((Bytes{0x12, 0x00}), delimiter.Written());
}

TEST(ObuDecode, Table)
{
    // In the header byte 0x80 is the forbidden bit, 0x78 the type, 0x04 the extension flag and
    // 0x02 the size flag. So 0x36 is the good 0x32 plus an extension, which has an error code of
    // its own, 95 instead of 74.
    const struct {
        const char* what;
        Bytes bytes;
        int err;
        unsigned type;
        bool s;
        size_t size;
        size_t pos; // position of the payload
    } cases[] = {
        {"sized frame", {0x32, 0x02, 0xAA, 0xBB, 0xCC}, 0, 6, true, 2, 2},
        {"no size field takes the rest", {0x30, 0xAA, 0xBB}, 0, 6, false, 2, 1},
        {"sized, empty", {0x12, 0x00}, 0, 2, true, 0, 2},
        {"two-byte size beyond end", {0x0A, 0x80, 0x01}, 74, 0, false, 0, 0},
        {"forbidden bit", {0xB2, 0x00}, 74, 0, false, 0, 0},
        {"type 0", {0x02, 0x00}, 74, 0, false, 0, 0},
        {"no data", {}, 74, 0, false, 0, 0},
        {"size beyond end", {0x32, 0x05, 0xAA}, 74, 0, false, 0, 0},
        {"broken size", {0x32, 0x80}, 74, 0, false, 0, 0},
        {"extension flag", {0x36, 0x00, 0x01}, 95, 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        struct mbuf in = MbufWrap(c.bytes.data(), c.bytes.size());
        struct av1_obu_hdr hdr = {};
        EXPECT_EQ(c.err, av1_obu_decode(&hdr, &in)) << c.what;
        // For failing rows the error code is the whole check; their zero fields are fillers.
        if (c.err)
            continue;
        EXPECT_EQ(c.type, unsigned(hdr.type)) << c.what;
        EXPECT_FALSE(hdr.x) << c.what;
        EXPECT_EQ(c.s, hdr.s) << c.what;
        EXPECT_EQ(c.size, hdr.size) << c.what;
        EXPECT_EQ(c.pos, in.pos) << c.what;
    }
}

TEST(AggrHdr, DecodesFieldsAndFailsOnEmpty)
{
    // Seen from the top bit, z takes one bit, y one, w two and n one. 0x28 is 0010 1000, hence w =
    // 2 and n = 1. 0x07 sets just the low three bits, which must not leak into a field.
    const struct {
        uint8_t byte;
        unsigned z, y, w, n;
    } cases[] = {
        {0x28, 0, 0, 2, 1},
        {0x50, 0, 1, 1, 0},
        {0xD0, 1, 1, 1, 0},
        {0x90, 1, 0, 1, 0},
        {0xFF, 1, 1, 3, 1},
        {0x07, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        struct mbuf in = MbufWrap(&c.byte, 1);
        struct av1_aggr_hdr hdr = {};
        ASSERT_EQ(0, av1_aggr_hdr_decode(&hdr, &in));
        EXPECT_EQ(c.z, unsigned(hdr.z));
        EXPECT_EQ(c.y, unsigned(hdr.y));
        EXPECT_EQ(c.w, unsigned(hdr.w));
        EXPECT_EQ(c.n, unsigned(hdr.n));
        EXPECT_EQ(1u, in.pos);
    }
    struct mbuf empty = MbufWrap(nullptr, 0);
    struct av1_aggr_hdr hdr = {};
    EXPECT_EQ(74, av1_aggr_hdr_decode(&hdr, &empty));
}

} // namespace
