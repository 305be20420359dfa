// The VP9 payload descriptor as oxurtpvp9pay writes it.
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include "tests/common/rtpframes.h"

using namespace oxutest;

namespace {

// The scalability structure expected for a 1920x1080 key frame. Width and height follow its first
// byte as big-endian 16-bit values: 0x0780 = 1920, 0x0438 = 1080. With the descriptor byte in
// front, that makes 9 bytes before the VP9 data.
const Bytes kSs1920x1080 = {0x18, 0x07, 0x80, 0x04, 0x38, 0x01, 0x04, 0x01};

// Holds one payloader in a harness at a time. Tests that loop over cases tear the harness down and
// null h at the end of each round, so TearDown() frees only one that is left over, for instance
// after a failed ASSERT.
class Vp9Pay : public ::testing::Test {
protected:
    void Start(unsigned mtu)
    {
        h = gst_harness_new("oxurtpvp9pay");
        g_object_set(h->element, "mtu", mtu, nullptr);
        gst_harness_set_src_caps_str(h, "video/x-vp9");
    }
    void TearDown() override
    {
        if (h)
            gst_harness_teardown(h);
    }
    // Pushes one frame and returns its packets' payloads and markers.
    std::vector<std::pair<Bytes, bool>> Send(GstBuffer* frame)
    {
        // The push takes over the frame, so a caller that needs its bytes must copy them first.
        // EXPECT is used because ASSERT cannot leave a function that returns a value.
        EXPECT_EQ(GST_FLOW_OK, gst_harness_push(h, frame));
        std::vector<std::pair<Bytes, bool>> packets;
        // try_pull does not wait: the packets must be there by the time the push returns.
        while (GstBuffer* p = gst_harness_try_pull(h)) {
            packets.emplace_back(RtpPayload(p), RtpMarker(p));
            gst_buffer_unref(p);
        }
        return packets;
    }
    GstHarness* h = nullptr;
};

TEST_F(Vp9Pay, SmallKeyFrameIsOnePacketWithScalabilityStructure)
{
    Start(1400);
    auto packets = Send(Vp9KeyFrame(1920, 1080, 1000));
    ASSERT_EQ(1u, packets.size());
    const Bytes& p = packets[0].first;
    ASSERT_EQ(9u + 1000u, p.size());
    EXPECT_EQ(0x0E, p[0]);
    EXPECT_EQ(kSs1920x1080, Bytes(p.begin() + 1, p.begin() + 9));
    EXPECT_TRUE(packets[0].second);
}

// Splits frames at a small mtu and joins the pieces again. In the first byte 0x40 marks an inter
// frame, 0x08 the start of a frame, 0x04 its end and 0x02 a scalability structure: 0x0A opens a
// key frame, 0x00 is a middle piece, 0x4C a whole inter frame. An inter frame piece has room for
// 100 - 12 - 1 = 87 bytes, so 120 bytes need two packets.
TEST_F(Vp9Pay, FragmentsCarryDescriptorsOfTheirPosition)
{
    const struct {
        const char* what;
        bool key;
        size_t size;
        unsigned mtu;
        std::vector<uint8_t> descriptors;
    } cases[] = {
        // Key frame pieces leave room for the SS: 100 - 9 - 12 = 79 bytes each.
        {"key frame in three packets", true, 3 * 79 - 10, 100, {0x0A, 0x00, 0x04}},
        {"inter frame in two packets", false, 120, 100, {0x48, 0x44}},
        {"inter frame in one packet", false, 50, 100, {0x4C}},
    };
    for (const auto& c : cases) {
        Start(c.mtu);
        GstBuffer* frame = c.key ? Vp9KeyFrame(1920, 1080, c.size) : Vp9InterFrame(c.size);
        Bytes sent = BytesOf(frame);
        auto packets = Send(frame);
        ASSERT_EQ(c.descriptors.size(), packets.size()) << c.what;
        Bytes joined;
        size_t first_piece = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            const Bytes& p = packets[i].first;
            EXPECT_EQ(c.descriptors[i], p[0]) << c.what << " packet " << i;
            EXPECT_EQ(i + 1 == packets.size(), packets[i].second) << c.what << " marker " << i;
            const size_t d = (p[0] & 0x02) ? 9 : 1;
            if (d == 9) {
                EXPECT_EQ(kSs1920x1080, Bytes(p.begin() + 1, p.begin() + 9)) << c.what;
            }
            const size_t piece = p.size() - d;
            if (i == 0)
                first_piece = piece;
            // Later key frame packets have a one-byte descriptor and room for 87 bytes, but must
            // not outgrow the first piece: 227 bytes fit as 79 + 79 + 69.
            EXPECT_LE(piece, first_piece) << c.what;
            // The 12 bytes are the RTP header, which counts towards the mtu but is not in the
            // payload.
            EXPECT_LE(p.size() + 12, c.mtu) << c.what;
            joined.insert(joined.end(), p.begin() + d, p.end());
        }
        EXPECT_EQ(sent, joined) << c.what;
        gst_harness_teardown(h);
        h = nullptr;
    }
}

TEST_F(Vp9Pay, UnparseableFrameIsAnElementError)
{
    const Bytes key = BytesOf(Vp9KeyFrame(64, 64, 40));
    // The frame marker is the top two bits of the first byte: 2 in 0x82, 0 in 0x02. The sync code
    // case differs from a valid 0x49 0x83 0x42 in its last byte only.
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"two bytes", {0x82, 0x49}},
        {"frame marker 0", {0x02, 0x49, 0x83, 0x42, 0, 0, 0, 0}},
        {"wrong sync code", {0x82, 0x49, 0x83, 0x43, 0, 0, 0, 0, 0, 0}},
        {"header cut after the sync code", Bytes(key.begin(), key.begin() + 5)},
    };
    for (const auto& c : cases) {
        Start(1400);
        EXPECT_EQ(GST_FLOW_ERROR, gst_harness_push(h, BufferOf(c.bytes))) << c.what;
        EXPECT_EQ(nullptr, gst_harness_try_pull(h)) << c.what;
        gst_harness_teardown(h);
        h = nullptr;
    }
}

// Such a frame only names a stored frame and has no type or size of its own. After a key frame it
// is therefore still described as one, with the size last seen: 0x0140 = 320 and 0x00F0 = 240.
TEST_F(Vp9Pay, ShowExistingFrameKeepsThePreviousFrameType)
{
    Start(1400);
    Send(Vp9KeyFrame(320, 240, 100));
    // frame_marker 2, profile 0, show_existing_frame 1, index 0.
    auto packets = Send(BufferOf(Cat({{0x88, 0x00, 0x00}, Filler(20)})));
    ASSERT_EQ(1u, packets.size());
    EXPECT_EQ(0x0E, packets[0].first[0]);
    EXPECT_EQ((Bytes{0x18, 0x01, 0x40, 0x00, 0xF0}), Bytes(packets[0].first.begin() + 1, packets[0].first.begin() + 6));
}

TEST_F(Vp9Pay, EncodingNameFollowsDownstream)
{
    const struct {
        const char* downstream;
        const char* name;
    } cases[] = {
        {"application/x-rtp", "VP9"},
        {"application/x-rtp, encoding-name=(string)VP9", "VP9"},
        {"application/x-rtp, encoding-name=(string)VP9-DRAFT-IETF-01", "VP9-DRAFT-IETF-01"},
    };
    for (const auto& c : cases) {
        const std::string desc = std::string("oxurtpvp9pay ! capsfilter caps=\"") + c.downstream + "\"";
        h = gst_harness_new_parse(desc.c_str());
        gst_harness_set_src_caps_str(h, "video/x-vp9");
        ASSERT_EQ(GST_FLOW_OK, gst_harness_push(h, Vp9KeyFrame(64, 64, 50)));
        // Read after the push, when the caps have reached the harness. The call returns a
        // reference to release, and the encoding name belongs to the caps, so it is compared
        // before the unref.
        GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
        ASSERT_NE(nullptr, caps);
        EXPECT_STREQ(c.name, gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name"))
            << c.downstream;
        gst_caps_unref(caps);
        gst_harness_teardown(h);
        h = nullptr;
    }
}

} // namespace
