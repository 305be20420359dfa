// rtpav1pay and rtpav1depay: the OBU-level AV1 RTP layout on the wire, hostile
// packets, and a real encoder-to-decoder round trip.
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <random>

#include "gst/rtp/gstrtpav1common.h"
#include "gst/rtp/gstrtpav1depay.h"
#include "gst/rtp/gstrtpav1pay.h"
#include "gst/rtp/rtplimits.h"
#include "tests/common/rtpclip.h"
#include "tests/common/rtpframes.h"

using namespace oxutest;

namespace {

// Checks rtpav1pay and rtpav1depay separately against hand-written packets, then joined back to
// back, and finally between a real encoder and decoder. Payload turns temporal units into packets
// and Depayload turns packets into OBUs, so the round-trip test is the one fed into the other.
// Expected packets start with the aggregation header, whose bits are Z 0x80, Y 0x40, W 0x30 and N
// 0x08. Unlike the frame-level layout, OBUs keep their own size fields on the wire, and the
// depayloader pushes single OBUs instead of whole units.
constexpr const char* kRtpCaps =
    "application/x-rtp, media=(string)video, clock-rate=(int)90000, encoding-name=(string)AV1, payload=(int)96";

class Av1Obu : public ::testing::Test {
protected:
    // gst_harness_new finds elements by name, so both must be registered before the first test
    // runs. Once for the suite is enough, since registration lasts for the process.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(gst_element_register_rtpav1pay(nullptr));
        ASSERT_TRUE(gst_element_register_rtpav1depay(nullptr));
    }
};

struct Packet {
    Bytes payload;
    bool marker;
};

// Pushes each unit through rtpav1pay and returns the packets it sent.
std::vector<Packet> Payload(const char* mode, guint mtu, const std::vector<Bytes>& units,
                            GstFlowReturn* result = nullptr)
{
    GstHarness* h = gst_harness_new("rtpav1pay");
    // Sets the enum property from its text name, which lets the tests loop over "none" and "tu".
    gst_util_set_object_arg(G_OBJECT(h->element), "aggregate-mode", mode);
    g_object_set(h->element, "mtu", mtu, nullptr);
    gst_harness_set_src_caps_str(h, "video/x-av1, alignment=(string)tu");
    GstFlowReturn ret = GST_FLOW_OK;
    for (const Bytes& u : units) {
        GstBuffer* b = BufferOf(u);
        GST_BUFFER_PTS(b) = 0;
        // The result of the last push overwrites earlier ones, so a test that looks at it should
        // send a single unit.
        ret = gst_harness_push(h, b);
    }
    if (result)
        *result = ret;
    std::vector<Packet> out;
    while (GstBuffer* p = gst_harness_try_pull(h)) {
        // The limit covers the complete RTP packet with its headers, not just the payload.
        EXPECT_LE(gst_buffer_get_size(p), mtu);
        out.push_back({RtpPayload(p), RtpMarker(p)});
        gst_buffer_unref(p);
    }
    gst_harness_teardown(h);
    return out;
}

struct RtpIn {
    uint16_t seq;
    Bytes payload;
};

// Pushes packets into rtpav1depay and returns the OBUs it pushed.
std::vector<Bytes> Depayload(const std::vector<RtpIn>& packets)
{
    GstHarness* h = gst_harness_new("rtpav1depay");
    gst_harness_set_src_caps_str(h, kRtpCaps);
    // The marker is false throughout, so the OBUs must come out without it. Flow results are not
    // checked here because some tests push malformed packets.
    for (const RtpIn& p : packets)
        gst_harness_push(h, RtpPacket(p.seq, false, p.payload));
    std::vector<Bytes> out;
    while (GstBuffer* b = gst_harness_try_pull(h)) {
        out.push_back(BytesOf(b));
        gst_buffer_unref(b);
    }
    gst_harness_teardown(h);
    return out;
}

const Bytes kTd = Obu(2, {});
const Bytes kSeq = Obu(1, Filler(10, 3));    // 12 bytes
// 197 needs a two-byte size, so the total is 1 + 2 + 197. Offsets such as 74 and 161 and the
// length bytes 0xc8, 0x01 (200) in the tests below depend on this size.
const Bytes kFrame = Obu(6, Filler(197, 5)); // 200 bytes

TEST_F(Av1Obu, Leb128)
{
    // Seven bits go in each byte, lowest first, with 0x80 on all but the last. 300 is 2 * 128 +
    // 44, which gives 0x2c | 0x80 = 0xac and then 0x02.
    const struct {
        uint64_t value;
        Bytes bytes;
    } cases[] = {
        {0, {0x00}},
        {127, {0x7f}},
        {128, {0x80, 0x01}},
        {300, {0xac, 0x02}},
        {0xffffffff, {0xff, 0xff, 0xff, 0xff, 0x0f}},
    };
    for (const auto& c : cases) {
        guint8 n = 0;
        // The encoded bytes come back packed in one integer with the first byte in the lowest
        // eight bits; n says how many of them count.
        const guint64 word = gst_rtp_av1_write_leb128(c.value, &n);
        ASSERT_EQ(c.bytes.size(), n) << c.value;
        for (guint8 i = 0; i < n; ++i)
            EXPECT_EQ(c.bytes[i], guint8(word >> (8 * i))) << c.value;
        guint8 len = 0;
        EXPECT_EQ(c.value, gst_rtp_av1_read_leb128(c.bytes.data(), &len, guint(c.bytes.size())));
        EXPECT_EQ(c.bytes.size(), len);
    }
    // Never more than 8 bytes, nor more than allowed.
    const Bytes run(9, 0x80);
    guint8 len = 0;
    // No byte in the run ends the number, so reading stops at 8 although 9 are allowed.
    EXPECT_EQ(0u, gst_rtp_av1_read_leb128(run.data(), &len, 9));
    EXPECT_EQ(8, len);
    gst_rtp_av1_read_leb128(run.data(), &len, 3);
    EXPECT_EQ(3, len);
    // Above 2^32 - 1 is refused.
    const Bytes big = {0x80, 0x80, 0x80, 0x80, 0x10};
    // 0x10 in the fifth byte is 16 << 28 = 2^32, one above the largest value accepted. A length of
    // 0 tells this refusal from a real zero, which takes one byte.
    EXPECT_EQ(0u, gst_rtp_av1_read_leb128(big.data(), &len, 5));
    EXPECT_EQ(0, len);
}

TEST_F(Av1Obu, PayloaderWireLayout)
{
    const Bytes big = Obu(6, Filler(2997, 7)); // 3000 bytes
    const Bytes meta = Obu(5, Filler(3, 9));
    // W has two bits and cannot count five elements, hence W = 0 with a length on each. With W
    // set, the last element has no length: 0x28, 0x0c announces two elements and gives the size of
    // kSeq alone.
    const struct {
        const char* what;
        const char* mode;
        guint mtu;
        Bytes unit;
        // With an MTU of 100, 12 bytes of RTP header and 1 of aggregation header leave 87. The
        // first packet takes 1 + 12 + 74, the second frame bytes 74 to 160, and the third the
        // remaining 39. The headers are 0x68 (Y, W = 2, N), 0xd0 (Z, Y, W = 1) and 0x90 (Z, W =
        // 1).
        std::vector<Packet> packets;
    } cases[] = {
        {"mode none: one element a packet, the delimiter dropped",
         "none",
         1400,
         Cat({kTd, kSeq, kFrame}),
         {{Cat({{0x18}, kSeq}), false}, {Cat({{0x10}, kFrame}), true}}},
        {"mode tu: one packet, W = 2",
         "tu",
         1400,
         Cat({kTd, kSeq, kFrame}),
         {{Cat({{0x28, 0x0c}, kSeq, kFrame}), true}}},
        // 1400 bytes a packet: RTP header, aggregation header, 1387 OBU bytes.
        {"fragments at the MTU",
         "none",
         1400,
         big,
         {{Cat({{0x58}, Bytes(big.begin(), big.begin() + 1387)}), false},
          {Cat({{0xd0}, Bytes(big.begin() + 1387, big.begin() + 2774)}), false},
          {Cat({{0x90}, Bytes(big.begin() + 2774, big.end())}), true}}},
        {"five elements: W = 0, every element has a length",
         "tu",
         1400,
         Cat({meta, meta, meta, meta, meta}),
         {{Cat({{0x08}, {5}, meta, {5}, meta, {5}, meta, {5}, meta, {5}, meta}), true}}},
        {"mode tu over the MTU: the packet is filled and the rest fragmented",
         "tu",
         100,
         Cat({kSeq, kFrame}),
         // 87 bytes: length 12, sequence header, 74 frame bytes as the W-th element.
         {{Cat({{0x68, 0x0c}, kSeq, Bytes(kFrame.begin(), kFrame.begin() + 74)}), false},
          {Cat({{0xd0}, Bytes(kFrame.begin() + 74, kFrame.begin() + 161)}), false},
          {Cat({{0x90}, Bytes(kFrame.begin() + 161, kFrame.end())}), true}}},
        {"an OBU without a size field is the rest of the unit",
         "none",
         1400,
         Cat({kSeq, Obu(6, Filler(20), false)}),
         {{Cat({{0x18}, kSeq}), false}, {Cat({{0x10}, Obu(6, Filler(20), false)}), true}}},
        {"a size past the end: what came before is sent as the whole unit",
         "tu",
         1400,
         Cat({kSeq, Bytes{0x32, 0x40, 1, 2}}),
         {{Cat({{0x18}, kSeq}), true}}},
        {"a trailing OBU of a dropped type still ends the unit",
         "tu",
         1400,
         Cat({kSeq, kFrame, Obu(8, {1, 2})}),
         {{Cat({{0x28, 0x0c}, kSeq, kFrame}), true}}},
    };
    for (const auto& c : cases) {
        const std::vector<Packet> got = Payload(c.mode, c.mtu, {c.unit});
        // Asserts instead of expecting, since the loop below indexes both lists with the same i.
        ASSERT_EQ(c.packets.size(), got.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(c.packets[i].payload, got[i].payload) << c.what << ", packet " << i;
            EXPECT_EQ(c.packets[i].marker, got[i].marker) << c.what << ", packet " << i;
        }
    }
}

TEST_F(Av1Obu, PayloaderFlagsAcrossUnits)
{
    // N only on the element's first packet; Y of a unit's last fragment never leaks into the next unit.
    const Bytes big = Obu(6, Filler(2997, 7));
    const std::vector<Packet> got = Payload("none", 1400, {big, kFrame});
    // The 3000-byte OBU takes three packets and kFrame one, so got[3] is the first packet of the
    // second unit.
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ(0x58, got[0].payload[0]);
    EXPECT_EQ(0x10, got[3].payload[0]);
    EXPECT_TRUE(got[3].marker);
}

TEST_F(Av1Obu, PayloaderRefusesForbiddenBit)
{
    GstFlowReturn ret = GST_FLOW_OK;
    // 0x80 | 0x32 is a frame header with the forbidden bit set. The push must fail with an error
    // and no packet may leave, where oxurtpav1pay drops such a unit and returns GST_FLOW_OK.
    const std::vector<Packet> got = Payload("none", 1400, {Cat({{0x80 | 0x32, 0x01, 0x00}})}, &ret);
    EXPECT_EQ(GST_FLOW_ERROR, ret);
    EXPECT_TRUE(got.empty());
}

TEST_F(Av1Obu, DepayloaderElements)
{
    const Bytes frag1(kFrame.begin(), kFrame.begin() + 50);
    const Bytes frag2(kFrame.begin() + 50, kFrame.end());
    // 0xa0 is Z with W = 2, so a continuation is followed by a complete kSeq. When the
    // continuation has no matching start, its length is still needed to step over it and reach
    // kSeq. In the lost-packet case the jump from sequence number 1 to 3 is what makes the pending
    // 50 bytes unusable.
    const struct {
        const char* what;
        std::vector<RtpIn> packets;
        // What must come out, in order. The last case expects nothing: it has zero-length
        // elements, a W = 1 packet with no data, a length byte 0x80 that never ends, and a length
        // of 5 with one byte behind it.
        std::vector<Bytes> obus;
    } cases[] = {
        {"W = 2: a length-prefixed sequence header and a frame",
         {{1, Cat({{0x20, 0x0c}, kSeq, kFrame})}},
         {kSeq, kFrame}},
        {"W = 0: a length past the end keeps the elements before it",
         {{1, Cat({{0x00, 0x0c}, kSeq, {0xc8, 0x01}, Bytes(kFrame.begin(), kFrame.begin() + 100)})}},
         {kSeq}},
        {"Y = 1 then Z = 1: one OBU of both pieces", {{1, Cat({{0x50}, frag1})}, {2, Cat({{0x90}, frag2})}}, {kFrame}},
        {"Z = 1 without a pending fragment drops the first element",
         {{1, Cat({{0xa0, 0xc8, 0x01}, kFrame, kSeq})}},
         {kSeq}},
        {"a lost packet between fragments drops the fragment",
         {{1, Cat({{0x50}, frag1})}, {3, Cat({{0xa0}, Leb128(frag2.size()), frag2, kSeq})}},
         {kSeq}},
        {"temporal delimiters and tile lists are dropped",
         {{1, Cat({{0x30}, {2}, kTd, {3}, Obu(8, {1}), kFrame})}},
         {kFrame}},
        {"empty and truncated elements",
         {{1, {0x00, 0x00, 0x00}}, {2, {0x10}}, {3, {0x00, 0x80}}, {4, {0x00, 0x05, 0x30}}},
         {}},
    };
    for (const auto& c : cases) {
        const std::vector<Bytes> got = Depayload(c.packets);
        EXPECT_EQ(c.obus, got) << c.what;
    }
}

TEST_F(Av1Obu, DepayloadedObusCarryNoPacketFlagsOrMetas)
{
    // The first packet after the network is DISCONT: only the first OBU may say so, or av1parse
    // ends the temporal unit at the frame whose fragment came in that packet.
    GstHarness* h = gst_harness_new("rtpav1depay");
    gst_harness_set_src_caps_str(h, kRtpCaps);
    const Bytes frag1(kFrame.begin(), kFrame.begin() + 50);
    const Bytes frag2(kFrame.begin() + 50, kFrame.end());
    // 0x68 puts a complete kSeq and the first 50 bytes of kFrame in one packet, so two OBUs have a
    // claim to that packet's flag and meta.
    GstBuffer* first = RtpPacket(1, false, Cat({{0x68, 0x0c}, kSeq, frag1}));
    // Flag and meta have to be set before the push, which gives the buffer away.
    GST_BUFFER_FLAG_SET(first, GST_BUFFER_FLAG_DISCONT);
    GstCaps* ref = gst_caps_new_empty_simple("timestamp/x-test");
    gst_buffer_add_reference_timestamp_meta(first, ref, 1, GST_CLOCK_TIME_NONE);
    // The meta holds its own reference to the caps, so this one can go.
    gst_caps_unref(ref);
    gst_harness_push(h, first);
    gst_harness_push(h, RtpPacket(2, true, Cat({{0x90}, frag2})));
    const struct {
        Bytes obu;
        // Neither OBU may keep the timestamp meta, but the first must keep DISCONT so that a real
        // break in the stream is still seen downstream.
        bool discont;
    } expect[] = {{kSeq, true}, {kFrame, false}};
    for (const auto& e : expect) {
        GstBuffer* b = gst_harness_try_pull(h);
        ASSERT_NE(nullptr, b);
        EXPECT_EQ(e.obu, BytesOf(b));
        EXPECT_EQ(e.discont, GST_BUFFER_IS_DISCONT(b));
        EXPECT_EQ(nullptr, gst_buffer_get_meta(b, GST_REFERENCE_TIMESTAMP_META_API_TYPE));
        gst_buffer_unref(b);
    }
    EXPECT_EQ(nullptr, gst_harness_try_pull(h));
    gst_harness_teardown(h);
}

TEST_F(Av1Obu, DepayloaderBoundsAFragmentThatNeverEnds)
{
    GstHarness* h = gst_harness_new("rtpav1depay");
    gst_harness_set_src_caps_str(h, kRtpCaps);
    const Bytes chunk = Filler(60000, 11);
    // 0x50 opens a fragment, and 0x30 is the frame header of the OBU that keeps growing.
    gst_harness_push(h, RtpPacket(0, false, Cat({{0x50, 0x30}, chunk})));
    // The quotient plus one chunk is already above the limit whatever the rounding, and the
    // opening chunk comes on top. The bound is thus passed well before the packet with the end
    // arrives.
    const size_t packets = kOxuRtpMaxFrameBytes / chunk.size() + 2;
    for (size_t i = 1; i <= packets; ++i)
        gst_harness_push(h, RtpPacket(uint16_t(i), false, Cat({{0xd0}, chunk})));
    // The over-long OBU was dropped: its end starts nothing.
    gst_harness_push(h, RtpPacket(uint16_t(packets + 1), false, Cat({{0x90}, chunk})));
    // A complete OBU right after the dropped one must come through, and it must be the single
    // output.
    gst_harness_push(h, RtpPacket(uint16_t(packets + 2), false, Cat({{0x10}, kFrame})));
    GstBuffer* out = gst_harness_try_pull(h);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(kFrame, BytesOf(out));
    gst_buffer_unref(out);
    EXPECT_EQ(nullptr, gst_harness_try_pull(h));
    gst_harness_teardown(h);
}

TEST_F(Av1Obu, DepayloaderSurvivesHostilePackets)
{
    // Every cut of real packets, then random bytes: nothing may crash or read out of bounds.
    const std::vector<Packet> sent = Payload("tu", 120, {Cat({kTd, kSeq, kFrame, kSeq, kFrame})});
    ASSERT_GT(sent.size(), 2u);
    GstHarness* h = gst_harness_new("rtpav1depay");
    gst_harness_set_src_caps_str(h, kRtpCaps);
    uint16_t seq = 0;
    for (const Packet& p : sent)
        for (size_t cut = 0; cut <= p.payload.size(); ++cut)
            gst_harness_push(h, RtpPacket(seq++, false, Bytes(p.payload.begin(), p.payload.begin() + cut)));
    // The fixed seed makes a failure repeatable. Adding or removing a call to rng changes the
    // inputs that follow it.
    std::mt19937 rng(1234);
    for (int i = 0; i < 20000; ++i) {
        Bytes payload(rng() % 64);
        for (uint8_t& b : payload)
            b = uint8_t(rng());
        // Mostly consecutive, sometimes a gap or a repeat.
        seq = uint16_t(seq + (rng() % 8 == 0 ? rng() % 5 : 1));
        gst_harness_push(h, RtpPacket(seq, rng() % 2, payload));
        // Drained in each round so that output does not pile up. The content is not compared, as
        // random bytes may well form OBUs.
        while (GstBuffer* b = gst_harness_try_pull(h))
            gst_buffer_unref(b);
    }
    gst_harness_teardown(h);
}

TEST_F(Av1Obu, PayDepayRoundTripOfHandMadeUnits)
{
    const std::vector<Bytes> units = {Cat({kTd, kSeq, kFrame}), Cat({kTd, Obu(6, Filler(5000, 2))}),
                                      Cat({kTd, Obu(5, Filler(4)), kFrame, Obu(15, Filler(30))})};
    for (const char* mode : {"none", "tu"}) {
        std::vector<RtpIn> packets;
        uint16_t seq = 0;
        // At this MTU 287 OBU bytes fit in a packet, so the 5003-byte frame needs at least 18 and
        // tests long fragment chains in both modes.
        for (const Packet& p : Payload(mode, 300, units))
            packets.push_back({seq++, p.payload});
        // The delimiters of the three units are missing here because the payloader drops them. The
        // rest must come back byte for byte and in order.
        const std::vector<Bytes> expect = {
            kSeq, kFrame, Obu(6, Filler(5000, 2)), Obu(5, Filler(4)), kFrame, Obu(15, Filler(30))};
        EXPECT_EQ(expect, Depayload(packets)) << mode;
    }
}

// Real encoder and decoder; av1parse gathers the OBUs into temporal units again.
RtpRun Av1Run()
{
    RtpRun run;
    run.encoder = kAv1Encoder;
    // The small MTU makes the key frame span several packets, which both tests below rely on.
    run.pay = "rtpav1pay mtu=400";
    run.depay = "rtpav1depay";
    run.decoder = "av1parse ! video/x-av1,alignment=tu ! av1dec";
    run.frames = 12;
    return run;
}

TEST_F(Av1Obu, EveryFrameDecodes)
{
    for (const char* mode : {"none", "tu"}) {
        RtpRun run = Av1Run();
        run.pay += std::string(" aggregate-mode=") + mode;
        const RtpResult r = RunRtp(run);
        EXPECT_TRUE(r.eos) << mode << ": " << r.error;
        // Ensures that the encoder delivered the full clip, so that the decoded count below is
        // compared with real input.
        EXPECT_EQ(size_t(run.frames), r.encoded.size()) << mode;
        EXPECT_EQ(run.frames, r.decoded) << mode;
        ASSERT_FALSE(r.packets.empty()) << mode;
        EXPECT_GT(r.packets[0], 1) << mode; // the key frame is fragmented
    }
}

TEST_F(Av1Obu, LostMiddlePacket)
{
    RtpRun run = Av1Run();
    run.damaged_frame = 5; // a key frame: several packets
    run.damaged_packet = 1;
    const RtpResult r = RunRtp(run);
    EXPECT_TRUE(r.eos) << r.error;
    // Confirms that the damage reached frame 5; without it the counts below would prove nothing
    // about loss.
    ASSERT_EQ(5, r.damaged);
    // Frames before the loss decode; the next key frame recovers the stream.
    EXPECT_GE(r.decoded, 7);
    EXPECT_LT(r.decoded, run.frames);
}

} // namespace
