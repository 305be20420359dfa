// The frame-level AV1 layout as oxurtpav1pay writes it.
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/common/rtpclip.h"
#include "tests/common/rtpframes.h"

using namespace oxutest;

namespace {

// Pushes temporal units through oxurtpav1pay and compares the packets byte for byte, using
// hand-made OBUs and a real encoder. Start builds the element and Send pushes one unit and
// collects its packets. The first packet an element sends is marked as a sequence start, so tests
// of ordinary units call ConsumeSequenceStart after Start. The payloader strips delimiters and
// size fields, joins the remaining OBUs into one string and cuts it to the MTU. The aggregation
// header in front has the bits Z 0x80, Y 0x40, W 0x30 and N 0x08.
constexpr uint8_t kTd = 2, kSeq = 1, kFrame = 6, kMetadata = 5, kPadding = 15, kTileGroup = 4;
const Bytes kTdObu = {0x12, 0x00};

struct Packet {
    Bytes payload;
    bool marker;
};

class Av1Pay : public ::testing::Test {
protected:
    // Can be called again within a test: the old harness is replaced, and the new element has its
    // sequence start still to come.
    void Start(unsigned mtu = 1400)
    {
        if (h)
            gst_harness_teardown(h);
        h = gst_harness_new("oxurtpav1pay");
        g_object_set(h->element, "mtu", mtu, nullptr);
        gst_harness_set_src_caps_str(h, "video/x-av1, stream-format=(string)obu-stream, alignment=(string)tu");
    }
    void TearDown() override
    {
        // h is still null when a test fails an assertion before it calls Start.
        if (h)
            gst_harness_teardown(h);
    }
    std::vector<Packet> Send(GstBuffer* unit)
    {
        // The push takes over the buffer, so callers must read what they need from the unit
        // beforehand.
        EXPECT_EQ(GST_FLOW_OK, gst_harness_push(h, unit));
        std::vector<Packet> packets;
        while (GstBuffer* p = gst_harness_try_pull(h)) {
            packets.push_back({RtpPayload(p), RtpMarker(p)});
            gst_buffer_unref(p);
        }
        return packets;
    }
    // Uses up the element's first-packet sequence start.
    void ConsumeSequenceStart() { Send(BufferOf(Cat({kTdObu, Obu(kFrame, Filler(10))}))); }

    GstHarness* h = nullptr;
};

// The OBUs of a temporal unit: type and payload, for units with size fields.
std::vector<std::pair<uint8_t, Bytes>> SplitUnit(const Bytes& tu)
{
    std::vector<std::pair<uint8_t, Bytes>> obus;
    size_t i = 0;
    while (i < tu.size()) {
        const uint8_t type = (tu[i] >> 3) & 0x0f;
        EXPECT_TRUE(tu[i] & 0x02) << "encoder OBUs carry sizes";
        EXPECT_FALSE(tu[i] & 0x04) << "no extension headers";
        i++;
        uint64_t len = 0;
        // The size comes seven bits at a time, lowest first, until a byte without 0x80.
        for (unsigned shift = 0;; shift += 7) {
            len |= uint64_t(tu[i] & 0x7f) << shift;
            if (!(tu[i++] & 0x80))
                break;
        }
        obus.emplace_back(type, Bytes(tu.begin() + i, tu.begin() + i + len));
        i += len;
    }
    return obus;
}

TEST_F(Av1Pay, KeyUnitInOnePacket)
{
    std::vector<GstBuffer*> clip = EncodeClip(kAv1Encoder, 1, 64, 64);
    ASSERT_EQ(1u, clip.size());
    // Copied before Send gives the buffer away; clip.clear() later drops the stale pointer.
    const Bytes tu = BytesOf(clip[0]);
    auto obus = SplitUnit(tu);
    ASSERT_EQ(3u, obus.size());
    ASSERT_EQ(kTd, obus[0].first);
    ASSERT_EQ(kSeq, obus[1].first);
    ASSERT_EQ(kFrame, obus[2].first);

    Start();
    auto packets = Send(clip[0]);
    clip.clear();
    ASSERT_EQ(1u, packets.size());
    EXPECT_TRUE(packets[0].marker);
    const Bytes& seq = obus[1].second;
    const Bytes& frame = obus[2].second;
    // The length counts the OBU header too, hence 1 + seq.size(). Without the size bit the headers
    // are 0x08 and 0x30, and the frame has no length as the last element.
    const Bytes expected =
        Cat({{0x28}, Leb128(1 + seq.size()), {0x08}, seq, {0x30}, frame});
    EXPECT_EQ(expected, packets[0].payload);
}

TEST_F(Av1Pay, InterUnitInThreePackets)
{
    Start(100); // 87 bytes a packet
    ConsumeSequenceStart();
    // With its header byte the string is 201 bytes, cut into 87, 87 and 27.
    const Bytes frame = Filler(200);
    auto packets = Send(BufferOf(Cat({kTdObu, Obu(kFrame, frame)})));
    ASSERT_EQ(3u, packets.size());
    const uint8_t headers[] = {0x50, 0xD0, 0x90};
    Bytes joined;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(headers[i], packets[i].payload[0]) << i;
        EXPECT_EQ(i == 2, packets[i].marker) << i;
        EXPECT_LE(packets[i].payload.size() + 12, 100u);
        joined.insert(joined.end(), packets[i].payload.begin() + 1, packets[i].payload.end());
    }
    EXPECT_EQ(Cat({{0x30}, frame}), joined);
}

TEST_F(Av1Pay, StringOfExactlyOnePayloadOrOneMore)
{
    // 13 is the 12-byte RTP header plus the aggregation header, so p is 87. A string of 87 must
    // not leave an empty second packet, and one of 88 sends a single byte there.
    const unsigned mtu = 100, p = mtu - 13;
    const struct {
        size_t string_size;
        std::vector<size_t> chunks;
        std::vector<uint8_t> headers;
    } cases[] = {
        {p, {p}, {0x10}},
        {p + 1, {p, 1}, {0x50, 0x90}},
    };
    for (const auto& c : cases) {
        Start(mtu);
        ConsumeSequenceStart();
        // One less than string_size, because the OBU header supplies the remaining byte.
        auto packets = Send(BufferOf(Cat({kTdObu, Obu(kFrame, Filler(c.string_size - 1))})));
        ASSERT_EQ(c.chunks.size(), packets.size()) << c.string_size;
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(c.chunks[i] + 1, packets[i].payload.size());
            EXPECT_EQ(c.headers[i], packets[i].payload[0]);
            EXPECT_EQ(i + 1 == packets.size(), packets[i].marker);
        }
    }
}

TEST_F(Av1Pay, FirstPacketStartsASequenceEvenWithoutKeyFrame)
{
    Start();
    auto packets = Send(BufferOf(Cat({kTdObu, Obu(kFrame, Filler(30))})));
    ASSERT_EQ(1u, packets.size());
    // 0x28 is W = 2 with N = 1 although the unit has just one OBU besides the delimiter. The
    // second unit, built alike, gets 0x10.
    EXPECT_EQ(0x28, packets[0].payload[0]);
    packets = Send(BufferOf(Cat({kTdObu, Obu(kFrame, Filler(30))})));
    ASSERT_EQ(1u, packets.size());
    EXPECT_EQ(0x10, packets[0].payload[0]);
}

TEST_F(Av1Pay, DelimiterOnlyUnitSendsNothingAndKeepsTheSequenceStart)
{
    Start();
    // Nothing was sent, so the start mark must pass to the next unit instead of being used up.
    EXPECT_TRUE(Send(BufferOf(kTdObu)).empty());
    auto packets = Send(BufferOf(Cat({kTdObu, Obu(kFrame, Filler(30))})));
    ASSERT_EQ(1u, packets.size());
    EXPECT_EQ(0x28, packets[0].payload[0]);
}

TEST_F(Av1Pay, RewriteDropsDelimitersTileGroupsPaddingAndLastSingleByte)
{
    Start();
    ConsumeSequenceStart();
    const Bytes md = Filler(5, 3), frame = Filler(9, 4);
    // One frame counted: no length fields at all.
    auto packets = Send(BufferOf(Cat({kTdObu, Obu(kMetadata, md), Obu(kTileGroup, Filler(4)),
                                      Obu(kPadding, Filler(3)), Obu(kFrame, frame), {0x55}})));
    ASSERT_EQ(1u, packets.size());
    // The second byte, 0x28, is the metadata header (5 << 3) and not another aggregation header. W
    // = 1 gives no length, so the frame simply follows the metadata bytes.
    EXPECT_EQ(Cat({{0x10}, {0x28}, md, {0x30}, frame}), packets[0].payload);
}

TEST_F(Av1Pay, UnparseableUnitsAreDroppedWithFlowOk)
{
    // 0xB2 is 0x32 with the forbidden bit, 0x36 is 0x32 with the extension bit 0x04, and 0x40
    // claims 64 bytes where one is left. The two-line messages must be printed directly after each
    // other to match.
    const struct {
        const char* what;
        Bytes unit;
        const char* message;
    } cases[] = {
        {"two bytes", {0x12, 0x00}, "Failed to parse frame"},
        {"forbidden bit", Cat({kTdObu, {0xB2, 0x01, 0x00}}), "av1: encode: hdr dec error (74)\nFailed to parse frame"},
        {"extension header", Cat({kTdObu, {0x36, 0x00, 0x01, 0x00}}),
         "av1: encode: hdr dec error (95)\nFailed to parse frame"},
        {"size beyond the unit", Cat({kTdObu, {0x32, 0x40, 0x00}}),
         "av1: encode: hdr dec error (74)\nFailed to parse frame"},
    };
    for (const auto& c : cases) {
        Start();
        testing::internal::CaptureStdout();
        EXPECT_EQ(GST_FLOW_OK, gst_harness_push(h, BufferOf(c.unit))) << c.what;
        fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string::npos, out.find(c.message)) << c.what << ": " << out;
        EXPECT_EQ(nullptr, gst_harness_try_pull(h)) << c.what;
    }
}

TEST_F(Av1Pay, KeyFramesOfARealStreamStartSequences)
{
    std::vector<GstBuffer*> clip = EncodeClip(kAv1Encoder, 12, 64, 64);
    ASSERT_EQ(12u, clip.size());
    Start();
    int keys = 0;
    for (size_t i = 0; i < clip.size(); ++i) {
        // Read before Send, which gives the buffer away. A unit without the DELTA_UNIT flag is a
        // key frame.
        const bool key = !GST_BUFFER_FLAG_IS_SET(clip[i], GST_BUFFER_FLAG_DELTA_UNIT);
        keys += key;
        auto packets = Send(clip[i]);
        ASSERT_FALSE(packets.empty()) << i;
        EXPECT_EQ(key ? 0x28 : 0x10, packets[0].payload[0]) << "unit " << i;
        // The mask 0xB8 leaves out Y, which differs between middle and last fragments. Later
        // packets must have Z set, W = 1 and N clear.
        for (size_t j = 1; j < packets.size(); ++j)
            EXPECT_EQ(0x90, packets[j].payload[0] & 0xB8) << "unit " << i;
    }
    clip.clear();
    // The first unit starts a sequence in any case, so a second key frame is needed to show that
    // key frames do so too.
    EXPECT_GE(keys, 2);
}

} // namespace
