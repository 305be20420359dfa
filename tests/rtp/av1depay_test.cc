// Reassembly of the frame-level AV1 layout by oxurtpav1depay.
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/common/rtpframes.h"

using namespace oxutest;

namespace {

// Feeds hand-built RTP packets to an oxurtpav1depay element in a GstHarness and checks both the
// rebuilt temporal units and the text printed on stdout. A test hands the packets of a unit to
// Push, which gives them a shared timestamp and returns the captured text, then collects the
// output with PullAll. The first payload byte is the aggregation header: 0x80 is Z (continues a
// fragment), 0x40 is Y (the fragment goes on), 0x30 is W (element count) and 0x08 is N (new
// sequence). Several failure tests push a good unit afterwards to show that the element recovers.
const char* const kErrorLine = "src/gst/rtp/gstrtpoxuav1depay.cc--388 error\n";

// The search resumes one character after a hit, so overlapping matches count separately. Tests
// compare exact counts because a lost unit must give one error line, not one per packet.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class Av1Depay : public ::testing::Test {
protected:
    void SetUp() override
    {
        h = gst_harness_new("oxurtpav1depay");
        gst_harness_set_src_caps_str(h, "application/x-rtp, media=(string)video, clock-rate=(int)90000, "
                                        "encoding-name=(string)AV1");
    }
    void TearDown() override { gst_harness_teardown(h); }

    // Pushes packets (seq, marker, payload) with stdout captured; returns what was printed.
    struct In {
        uint16_t seq;
        bool marker;
        Bytes payload;
    };
    std::string Push(const std::vector<In>& packets)
    {
        testing::internal::CaptureStdout();
        for (const In& p : packets)
            EXPECT_EQ(GST_FLOW_OK, gst_harness_push(h, RtpPacket(p.seq, p.marker, p.payload, ts)));
        // Packets of one call share a timestamp, as those of one unit do. The step of 3000 is 1/30
        // s on the 90000 Hz clock and sets the next call's unit apart.
        ts += 3000;
        // Text still in the stdio buffer has to reach the capture before it is read back.
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    std::vector<Bytes> PullAll()
    {
        std::vector<Bytes> out;
        while (GstBuffer* b = gst_harness_try_pull(h)) {
            out.push_back(BytesOf(b));
            gst_buffer_unref(b);
        }
        return out;
    }

    GstHarness* h = nullptr;
    uint32_t ts = 0;
};

TEST_F(Av1Depay, KeyUnitInOnePacket)
{
    const Bytes seq = Filler(11, 1), frame = Filler(40, 2);
    // 0x28 is W = 2, N = 1: the first element has a length, 12 for the header 0x08 plus 11 bytes,
    // and the last runs to the end. The log's 54 bytes are 1 + 12 + 41, without the aggregation
    // header.
    const std::string out = Push({{10, true, Cat({{0x28}, Leb128(12), {0x08}, seq, {0x30}, frame})}});
    auto units = PullAll();
    ASSERT_EQ(1u, units.size());
    // A delimiter is put in front, and both OBUs gain the size bit 0x02 and a size: 0x08 becomes
    // 0x0A, 11 and 0x30 becomes 0x32, 40.
    EXPECT_EQ(Cat({{0x12, 0x00}, {0x0A, 11}, seq, {0x32, 40}, frame}), units[0]);
    EXPECT_NE(std::string::npos, out.find("av1: decode: header:  [M]  [seq=10,   54 bytes]  z=0  y=0  w=2  n=1\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("src/gst/rtp/gstrtpoxuav1depay.cc--364 " + std::to_string(units[0].size())))
        << out;
}

TEST_F(Av1Depay, UnitAcrossSequenceNumberWrap)
{
    const Bytes frame = Filler(90);
    const Bytes string = Cat({{0x30}, frame});
    // The 91-byte string is cut into 30, 30 and 31 bytes. 0 after 65535 must count as consecutive,
    // or the unit would be lost as with a real gap.
    Push({{65535, false, Cat({{0x50}, Bytes(string.begin(), string.begin() + 30)})},
          {0, false, Cat({{0xD0}, Bytes(string.begin() + 30, string.begin() + 60)})},
          {1, true, Cat({{0x90}, Bytes(string.begin() + 60, string.end())})}});
    auto units = PullAll();
    ASSERT_EQ(1u, units.size());
    EXPECT_EQ(Cat({{0x12, 0x00, 0x32, 90}, frame}), units[0]);
}

TEST_F(Av1Depay, LostMiddlePacketLosesTheUnitOnly)
{
    // Sequence number 21 is absent. Packets after the gap still have their headers printed, but
    // the error is reported once for the unit.
    const std::string out = Push({{20, false, Cat({{0x50, 0x30}, Filler(20)})},
                                  {22, false, Cat({{0xD0}, Filler(20)})},
                                  {23, true, Cat({{0x90}, Filler(20)})}});
    EXPECT_TRUE(PullAll().empty());
    EXPECT_EQ(1u, Count(out, kErrorLine)) << out;
    EXPECT_EQ(3u, Count(out, "av1: decode: header:")) << out;

    Push({{24, true, Cat({{0x10, 0x30}, Filler(20)})}});
    EXPECT_EQ(1u, PullAll().size());
}

TEST_F(Av1Depay, OneBytePayloadIsAnError)
{
    // An aggregation header with nothing behind it is refused before the header is printed.
    const std::string out = Push({{5, true, {0x10}}});
    EXPECT_TRUE(PullAll().empty());
    EXPECT_EQ(1u, Count(out, kErrorLine));
    EXPECT_EQ(0u, Count(out, "av1: decode: header:"));
}

TEST_F(Av1Depay, LastElementRunsToTheEndOfTheUnit)
{
    // {metadata, frame} with W = 1 and no length field: one metadata OBU.
    const Bytes md = Filler(6, 5), frame = Filler(20, 6);
    Push({{7, true, Cat({{0x10, 0x28}, md, {0x30}, frame})}});
    auto units = PullAll();
    ASSERT_EQ(1u, units.size());
    EXPECT_EQ(Cat({{0x12, 0x00, 0x2A, uint8_t(6 + 1 + 20)}, md, {0x30}, frame}), units[0]);
}

TEST_F(Av1Depay, LengthPrefixedElementsWithWZero)
{
    const Bytes a = Filler(5, 1), b = Filler(7, 2);
    // With W = 0 each element has a length: 6 is 0x08 plus 5 bytes, 8 is 0x30 plus 7. The final
    // 0x77 has no data behind it and leaves no trace in the output.
    Push({{9, true, Cat({{0x00}, {6, 0x08}, a, {8, 0x30}, b, {0x77}})}});
    auto units = PullAll();
    ASSERT_EQ(1u, units.size());
    EXPECT_EQ(Cat({{0x12, 0x00, 0x0A, 5}, a, {0x32, 7}, b}), units[0]);
}

TEST_F(Av1Depay, UnitsThatCannotBeRebuiltAreDropped)
{
    // The OBU type sits in bits 3 to 6, so 0x40 is type 8 and 0x48 type 9; 0xB0 is 0x30 with the
    // top bit set. 0x7F claims 127 bytes where 9 remain, and 0x80, 0x80 is a length that never
    // ends.
    const struct {
        const char* what;
        Bytes payload;
        const char* message;
    } cases[] = {
        {"tile list", Cat({{0x10, 0x40}, Filler(8)}), "av1: decode: copy: unexpected obu type 8 [x=0, s=0, size=8]\n"},
        {"reserved type", Cat({{0x10, 0x48}, Filler(8)}), "av1: decode: copy: unexpected obu type 9"},
        {"forbidden bit", Cat({{0x10, 0xB0}, Filler(8)}), "av1: decode: could not decode OBU [9 bytes]: 74\n"},
        {"length beyond the unit", Cat({{0x20, 0x7F, 0x08}, Filler(8)}), "could not decode OBU"},
        {"broken length", {0x20, 0x80, 0x80}, kErrorLine},
    };
    // Numbers run on from case to case, so a drop comes from the payload and not from a gap.
    uint16_t seq = 100;
    for (const auto& c : cases) {
        const std::string out = Push({{seq++, true, c.payload}});
        EXPECT_TRUE(PullAll().empty()) << c.what;
        EXPECT_NE(std::string::npos, out.find(c.message)) << c.what << ": " << out;
        EXPECT_EQ(1u, Count(out, kErrorLine)) << c.what << ": " << out;
    }
    // The next unit comes out as usual.
    Push({{seq++, true, Cat({{0x10, 0x30}, Filler(20)})}});
    EXPECT_EQ(1u, PullAll().size());
}

TEST_F(Av1Depay, LongUnitWarnsPastHalfAMegabyteAndStillComesOut)
{
    // total must stay a multiple of chunk, because the slices below end at off + chunk.
    const size_t chunk = 60000, total = 600000;
    const Bytes string = Cat({{0x30}, Filler(total - 1)});
    std::vector<In> packets;
    uint16_t seq = 1;
    size_t warned = 0;
    for (size_t off = 0; off < total; off += chunk) {
        const bool first = off == 0, last = off + chunk >= total;
        const uint8_t hdr = (first ? 0 : 0x80) | (last ? 0 : 0x40) | 0x10;
        packets.push_back({seq++, last, Cat({{hdr}, Bytes(string.begin() + off, string.begin() + off + chunk)})});
        // Only the ninth packet qualifies: it brings the unit to 540000 bytes and leaves it open.
        // The tenth ends the unit, so warned is 1.
        if (!last && off + chunk > 524288)
            warned++;
    }
    const std::string out = Push(packets);
    EXPECT_EQ(warned, Count(out, "av1: decode buffer size exceeded\n"));
    auto units = PullAll();
    ASSERT_EQ(1u, units.size());
    EXPECT_EQ(Cat({{0x12, 0x00, 0x32}, Leb128(total - 1), Bytes(string.begin() + 1, string.end())}), units[0]);
}

TEST_F(Av1Depay, UnitWithoutEndIsBoundedAndDiscarded)
{
    // 300 packets of 60000 bytes without a marker exceed the bound.
    const Bytes body = Filler(60000);
    std::vector<In> packets = {{0, false, Cat({{0x50}, body})}};
    for (uint16_t seq = 1; seq < 300; ++seq)
        packets.push_back({seq, false, Cat({{0xD0}, body})});
    // This end follows without a gap, so the empty output comes from the bound and not from a
    // loss.
    packets.push_back({300, true, Cat({{0x90}, body})});
    Push(packets);
    EXPECT_TRUE(PullAll().empty());
    Push({{301, true, Cat({{0x10, 0x30}, Filler(20)})}});
    EXPECT_EQ(1u, PullAll().size());
}

} // namespace
