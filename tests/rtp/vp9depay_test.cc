// The VP9 payload descriptor as oxurtpvp9depay reads it: fields, gating on a
// first key frame, caps from the scalability structure, held-back lost events.
#include <gst/check/gstharness.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/common/rtpframes.h"

using namespace oxutest;

namespace {

// 0x18 announces one layer, with its size and a picture group. The size is 0x0780 by 0x0438, that
// is 1920 by 1080. The group has one picture, whose byte 0x04 announces one reference, at distance
// 1.
const Bytes kSs1920x1080 = {0x18, 0x07, 0x80, 0x04, 0x38, 0x01, 0x04, 0x01};

class Vp9Depay : public ::testing::Test {
protected:
    // Also called by hand from the memory layout test, which needs a new depayloader for each
    // layout. `seq` and `ts` are not reset here.
    void SetUp() override
    {
        h = gst_harness_new("oxurtpvp9depay");
        gst_harness_set_src_caps_str(h, "application/x-rtp, media=(string)video, clock-rate=(int)90000, "
                                        "encoding-name=(string)VP9");
    }
    void TearDown() override { gst_harness_teardown(h); }

    // Sequence numbers run on without gaps, so a test shows loss through the descriptor flags or
    // an explicit lost event. The timestamp moves on after the marker, so packets of one frame
    // share it; 3000 ticks at 90000 Hz are 1/30 second.
    void Push(bool marker, const Bytes& payload)
    {
        ASSERT_EQ(GST_FLOW_OK, gst_harness_push(h, RtpPacket(seq++, marker, payload, ts)));
        if (marker)
            ts += 3000;
    }
    // The key frame of three packets the payloader sends for 1920 x 1080.
    void PushKeyFrame()
    {
        // In the first descriptor byte 0x08 marks the start of a frame, 0x04 its end, 0x02 a
        // scalability structure and 0x40 an inter-predicted picture. 0x0A is thus a start with a
        // structure, and the clear 0x40 in all three packets makes this a key frame.
        Push(false, Cat({{0x0A}, kSs1920x1080, Filler(20)}));
        Push(false, Cat({{0x00}, Filler(20, 2)}));
        Push(true, Cat({{0x04}, Filler(20, 3)}));
    }
    // The caller owns the buffers returned and gives them back with Unref.
    std::vector<GstBuffer*> PullAll()
    {
        std::vector<GstBuffer*> out;
        while (GstBuffer* b = gst_harness_try_pull(h))
            out.push_back(b);
        return out;
    }
    static void Unref(std::vector<GstBuffer*>& v)
    {
        for (GstBuffer* b : v)
            gst_buffer_unref(b);
        // Emptied so that the same vector can take the next PullAll without keeping dead pointers.
        v.clear();
    }
    // Downstream events of `type` that reached the harness so far.
    int CountEvents(GstEventType type, GstCaps** last_caps = nullptr)
    {
        int n = 0;
        // Takes every waiting event off the queue, including other types. A second call therefore
        // sees only what arrived since, and two types can't be counted one after the other over
        // the same stretch.
        while (GstEvent* e = gst_harness_try_pull_event(h)) {
            if (GST_EVENT_TYPE(e) == type) {
                n++;
                if (last_caps && type == GST_EVENT_CAPS) {
                    GstCaps* caps;
                    gst_event_parse_caps(e, &caps);
                    // The parsed caps belong to the event, which is released below, so a reference
                    // is taken here. The caller has to unref it.
                    gst_caps_replace(last_caps, caps);
                }
            }
            gst_event_unref(e);
        }
        return n;
    }
    int CountUpstreamKeyUnits()
    {
        int n = 0;
        // Works on the upstream queue, so it doesn't disturb CountEvents; it too empties what it
        // reads.
        while (GstEvent* e = gst_harness_try_pull_upstream_event(h)) {
            if (gst_video_event_is_force_key_unit(e))
                n++;
            gst_event_unref(e);
        }
        return n;
    }
    void PushLostEvent(bool might_have_been_fec)
    {
        // Uses the next sequence number without advancing it, so the packet pushed afterwards
        // follows its predecessor directly and the event is the one sign of loss.
        GstStructure* s =
            gst_structure_new("GstRTPPacketLost", "seqnum", G_TYPE_UINT, guint(seq), "timestamp", G_TYPE_UINT64,
                              guint64(GST_SECOND), "duration", G_TYPE_UINT64, guint64(GST_MSECOND),
                              "might-have-been-fec", G_TYPE_BOOLEAN, might_have_been_fec, nullptr);
        ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM, s)));
    }

    GstHarness* h = nullptr;
    uint16_t seq = 100;
    uint32_t ts = 0;
};

TEST_F(Vp9Depay, KeyFrameSetsCapsOnceAndIsNotDelta)
{
    PushKeyFrame();
    auto out = PullAll();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(Cat({Filler(20), Filler(20, 2), Filler(20, 3)}), BytesOf(out[0]));
    EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(out[0], GST_BUFFER_FLAG_DELTA_UNIT));
    GstCaps* caps = nullptr;
    EXPECT_EQ(1, CountEvents(GST_EVENT_CAPS, &caps));
    ASSERT_NE(nullptr, caps);
    GstCaps* expected = gst_caps_from_string("video/x-vp9, framerate=(fraction)0/1, width=(int)1920, height=(int)1080");
    // The comparison is exact: an additional or missing field fails as well as a wrong size.
    EXPECT_TRUE(gst_caps_is_equal(expected, caps)) << gst_caps_to_string(caps);
    gst_caps_unref(expected);
    gst_caps_unref(caps);
    Unref(out);

    // The same size again must not bring a second caps event.
    PushKeyFrame();
    out = PullAll();
    EXPECT_EQ(1u, out.size());
    EXPECT_EQ(0, CountEvents(GST_EVENT_CAPS));
    Unref(out);
}

TEST_F(Vp9Depay, KeyFrameWithoutScalabilityStructureGivesCapsWithoutSize)
{
    // 0x0C is start and end in one packet, with no structure and so no size to announce.
    Push(true, Cat({{0x0C}, Filler(30)}));
    auto out = PullAll();
    EXPECT_EQ(1u, out.size());
    GstCaps* caps = nullptr;
    EXPECT_EQ(1, CountEvents(GST_EVENT_CAPS, &caps));
    ASSERT_NE(nullptr, caps);
    GstCaps* expected = gst_caps_from_string("video/x-vp9, framerate=(fraction)0/1");
    EXPECT_TRUE(gst_caps_is_equal(expected, caps)) << gst_caps_to_string(caps);
    gst_caps_unref(expected);
    gst_caps_unref(caps);
    Unref(out);
}

TEST_F(Vp9Depay, InterFramesBeforeKeyFrameAreDroppedWithKeyUnitRequest)
{
    // 0x4C is a whole inter frame in one packet; 0x48 and 0x44 are the start and end of a second.
    // Three packets but two frames, hence the two key unit requests expected below.
    Push(true, Cat({{0x4C}, Filler(30)}));
    Push(false, Cat({{0x48}, Filler(30)}));
    Push(true, Cat({{0x44}, Filler(30)}));
    EXPECT_TRUE(PullAll().empty());
    EXPECT_EQ(2, CountUpstreamKeyUnits());

    // The key frame opens the gate: the same kind of inter frame that was dropped above now comes
    // out, marked as a delta unit and without a further request.
    PushKeyFrame();
    Push(true, Cat({{0x4C}, Filler(30)}));
    auto out = PullAll();
    ASSERT_EQ(2u, out.size());
    EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(out[1], GST_BUFFER_FLAG_DELTA_UNIT));
    EXPECT_EQ(0, CountUpstreamKeyUnits());
    Unref(out);
}

TEST_F(Vp9Depay, DescriptorFieldsTable)
{
    // Opens the gate first, since most of the rows are inter frames.
    PushKeyFrame();
    auto key = PullAll();
    Unref(key);
    // The frame must come out byte for byte: a descriptor measured one byte too short or too long
    // would shift it.
    const Bytes frame = Filler(12, 9);
    const struct {
        const char* what;
        // The first byte adds 0x80 for a picture id, 0x20 for layer indices and 0x10 for flexible
        // mode. A set top bit makes the id two bytes long. Non-flexible mode has one more byte
        // after the layer byte. In flexible mode the low bit of a reference says another follows,
        // but the list ends at three, so the third 0x03 is the last. In the structure, 0x50 means
        // three layers of four size bytes each.
        Bytes descriptor;
    } cases[] = {
        {"7-bit picture id", {0xCC, 0x05}},
        {"15-bit picture id", {0xCC, 0x81, 0x23}},
        {"non-flexible layer indices", {0xEC, 0x05, 0x00, 0x07}},
        {"flexible, three references with N set", {0x5C, 0x03, 0x03, 0x03}},
        {"flexible, one reference", {0x5C, 0x02}},
        {"flexible layer byte and reference", {0x7C, 0x00, 0x02}},
        {"scalability structure, three layers, sizes", {0x0E, 0x50, 0, 1, 0, 1, 0, 2, 0, 2, 0, 3, 0, 3}},
        {"scalability structure with picture group", {0x0E, 0x08, 0x02, 0x04, 0x01, 0x08, 0x02, 0x03}},
    };
    for (const auto& c : cases) {
        Push(true, Cat({c.descriptor, frame}));
        auto out = PullAll();
        ASSERT_EQ(1u, out.size()) << c.what;
        EXPECT_EQ(frame, BytesOf(out[0])) << c.what;
        Unref(out);
    }
}

TEST_F(Vp9Depay, ThirdLayerSizeOfScalabilityStructureGivesCaps)
{
    // N_S = 2, Y = 1: 320x180, 640x360, 1280x720.
    Push(true, Cat({{0x0E, 0x50, 0x01, 0x40, 0x00, 0xB4, 0x02, 0x80, 0x01, 0x68, 0x05, 0x00, 0x02, 0xD0}, Filler(20)}));
    auto out = PullAll();
    EXPECT_EQ(1u, out.size());
    Unref(out);
    GstCaps* caps = nullptr;
    EXPECT_EQ(1, CountEvents(GST_EVENT_CAPS, &caps));
    ASSERT_NE(nullptr, caps);
    int w = 0, hgt = 0;
    // Borrowed from `caps`, so it is used before the unref below.
    GstStructure* s = gst_caps_get_structure(caps, 0);
    EXPECT_TRUE(gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &hgt));
    // Starting from 0, a missing field can't pass for the right size. The two smaller layers come
    // first in the structure and must not win.
    EXPECT_EQ(1280, w);
    EXPECT_EQ(720, hgt);
    gst_caps_unref(caps);
}

TEST_F(Vp9Depay, TooSmallDescriptorsDiscardTheFrameInProgress)
{
    // With the gate open, the missing output below is due to the bad packet and not to a missing
    // key frame.
    PushKeyFrame();
    auto key = PullAll();
    Unref(key);
    const struct {
        const char* what;
        // Each row ends where another byte is needed. 0xE0 wants an id, a layer byte and one more,
        // which leaves no frame data. 0x50 with two references that both announce another lacks
        // the third. In the last row 0x0C promises three references and just one byte is there.
        Bytes payload;
    } cases[] = {
        {"one byte", {0x40}},
        {"picture id without frame bytes", {0xC0, 0x05}},
        {"15-bit picture id cut", {0xC0, 0x81, 0x01}},
        {"descriptor uses the whole payload", {0xE0, 0x05, 0x00, 0x00}},
        {"reference bytes run out", {0x50, 0x03, 0x03}},
        {"scalability structure cut", {0x02, 0x18, 0x07}},
        {"picture group cut", {0x02, 0x08, 0x05, 0x0C, 0x01}},
    };
    for (const auto& c : cases) {
        // A frame in progress, the bad packet, then what would have ended it.
        Push(false, Cat({{0x48}, Filler(20)}));
        Push(false, c.payload);
        // This end packet is fine in itself. Nothing comes out because the bad packet threw away
        // the start before it. The next row begins with a new start, so the rows don't affect each
        // other.
        Push(true, Cat({{0x44}, Filler(20)}));
        EXPECT_TRUE(PullAll().empty()) << c.what;
    }
    // A whole frame of fewer than 10 bytes is too small as well.
    Push(true, Cat({{0x4C}, Filler(9)}));
    EXPECT_TRUE(PullAll().empty());
}

TEST_F(Vp9Depay, LostFirstOrMarkerPacketLosesOnlyThatFrame)
{
    PushKeyFrame();
    auto key = PullAll();
    Unref(key);
    // First packet missing: the rest of the frame is ignored.
    Push(false, Cat({{0x40}, Filler(20)}));
    // Neither packet has the start flag, so the end has no frame to complete.
    Push(true, Cat({{0x44}, Filler(20)}));
    EXPECT_TRUE(PullAll().empty());
    // Marker packet missing: the next start discards the partial frame.
    Push(false, Cat({{0x48}, Filler(20)}));
    // The two fillers differ, so the comparison below shows that the bytes are those of the new
    // frame and that nothing of the partial one was put in front.
    Push(true, Cat({{0x4C}, Filler(20, 4)}));
    auto out = PullAll();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(Filler(20, 4), BytesOf(out[0]));
    Unref(out);
}

TEST_F(Vp9Depay, HeldBackLostEventsFollowThePictureIdGap)
{
    const struct {
        const char* what;
        // Ids wrap at their own width. 126 to 2 is a step of 4 modulo 128, so pictures are
        // missing. 0xFFFF without its width bit is 32767, the highest 15-bit id, and 0x8000 is 0,
        // the next one. Ids of different widths can't be compared, so that event is dropped.
        Bytes first_id;
        Bytes next_id;
        int gaps;
    } cases[] = {
        {"7-bit 126 then 127: nothing lost", {0x7E}, {0x7F}, 0},
        {"7-bit 126 then 2: a picture lost", {0x7E}, {0x02}, 1},
        {"15-bit 0xFFFF then 0x8000: consecutive", {0xFF, 0xFF}, {0x80, 0x00}, 0},
        {"15-bit then 7-bit: dropped", {0x80, 0x05}, {0x07}, 0},
    };
    for (const auto& c : cases) {
        // This key frame has no picture id; the id the lost event is judged by comes from the
        // packet after it.
        PushKeyFrame();
        auto out = PullAll();
        Unref(out);
        Push(true, Cat({{0xCC}, c.first_id, Filler(20)}));
        // Called to empty the event queue, so the counts below start from zero.
        CountEvents(GST_EVENT_GAP);
        // The event may stand for a lost FEC packet, which would cost no picture. It waits until
        // the id of the next packet can tell.
        PushLostEvent(true);
        EXPECT_EQ(0, CountEvents(GST_EVENT_GAP)) << c.what << ": held back";
        Push(true, Cat({{0xCC}, c.next_id, Filler(20)}));
        EXPECT_EQ(c.gaps, CountEvents(GST_EVENT_GAP)) << c.what;
        out = PullAll();
        EXPECT_EQ(2u, out.size()) << c.what;
        Unref(out);
    }
}

// The packet's bytes in memories cut at `cuts` (offsets into the whole packet), as payloaders
// build packets from a header, a descriptor and a piece of the frame.
GstBuffer* InMemories(GstBuffer* packet, const std::vector<size_t>& cuts)
{
    // Takes over `packet`, working from a copy of its bytes. The cuts must rise and lie inside the
    // packet, or the unsigned lengths below would wrap. Cuts at 12 and 14 in a packet of 40 bytes
    // give memories of 12, 2 and 26 bytes.
    const Bytes bytes = BytesOf(packet);
    gst_buffer_unref(packet);
    GstBuffer* out = gst_buffer_new();
    size_t from = 0;
    for (size_t to : cuts) {
        gpointer part = g_memdup2(bytes.data() + from, to - from);
        // The second `part` is the argument g_free gets when the memory is released, so each piece
        // owns its own copy.
        gst_buffer_append_memory(
            out, gst_memory_new_wrapped(GstMemoryFlags(0), part, to - from, 0, to - from, part, g_free));
        from = to;
    }
    // The rest after the last cut, or the whole packet when there are no cuts. The append takes
    // over the new buffer.
    gst_buffer_append(out, gst_buffer_new_memdup(bytes.data() + from, bytes.size() - from));
    return out;
}

TEST_F(Vp9Depay, FramesDoNotDependOnHowPacketsAreCutIntoMemories)
{
    // A 15-bit picture id and a scalability structure of eight layers and two picture
    // descriptions (39 bytes): the last layer, 1280 x 720, gives the caps.
    Bytes ss = {0xF8};
    // Seven layers of 16 x 16, at four bytes each. 0xF8 before them announces eight layers, sizes
    // and a picture group.
    for (int i = 0; i < 7; ++i)
        ss.insert(ss.end(), {0x00, 0x10, 0x00, 0x10});
    // The eighth size is 0x0500 by 0x02D0. Then come two pictures: 0x04 has one reference byte and
    // 0x08 has two. That makes 1 + 28 + 4 + 1 + 2 + 3 = 39 bytes.
    ss.insert(ss.end(), {0x05, 0x00, 0x02, 0xD0, 0x02, 0x04, 0x01, 0x08, 0x01, 0x02});
    // 0x8A is a start with picture id and structure. The id takes two bytes, so the descriptor is
    // 42 bytes long.
    const Bytes key_start = Cat({{0x8A, 0x81, 0x02}, ss});
    const std::vector<std::pair<Bytes, bool>> packets = {
        {Cat({key_start, Filler(20)}), false},
        {Cat({{0x80, 0x81, 0x02}, Filler(20, 2)}), false},
        {Cat({{0x84, 0x81, 0x02}, Filler(20, 3)}), true},
        {Cat({{0xC8, 0x81, 0x03}, Filler(20, 4)}), false},
        {Cat({{0xC4, 0x81, 0x03}, Filler(20, 5)}), true},
    };
    // Cut after the RTP header, at every byte of the longest descriptor, and just after it.
    std::vector<std::vector<size_t>> layouts = {{}, {12}};
    // The second cut moves from byte 13 to byte 55. The descriptor ends at 54, so the last two
    // layouts cut right behind it and one byte into the frame.
    for (size_t k = 1; k <= key_start.size() + 1; ++k)
        layouts.push_back({12, 12 + k});
    for (const auto& layout : layouts) {
        // A new element per layout starts without caps and without a key frame, so the checks
        // below hold for each layout by itself. TearDown releases the last one.
        gst_harness_teardown(h);
        SetUp();
        for (const auto& [payload, marker] : packets) {
            std::vector<size_t> cuts;
            // The layouts are made for the long first packet. The inter packets have 12 + 23 = 35
            // bytes, so a cut at 35 or later is left out for them.
            for (size_t c : layout)
                if (c < 12 + payload.size())
                    cuts.push_back(c);
            ASSERT_EQ(GST_FLOW_OK, gst_harness_push(h, InMemories(RtpPacket(seq++, marker, payload, ts), cuts)));
        }
        const std::string what = "cut at " + (layout.empty() ? std::string("none") : std::to_string(layout.back()));
        auto out = PullAll();
        ASSERT_EQ(2u, out.size()) << what;
        EXPECT_EQ(Cat({Filler(20), Filler(20, 2), Filler(20, 3)}), BytesOf(out[0])) << what;
        EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(out[0], GST_BUFFER_FLAG_DELTA_UNIT)) << what;
        EXPECT_EQ(Cat({Filler(20, 4), Filler(20, 5)}), BytesOf(out[1])) << what;
        EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(out[1], GST_BUFFER_FLAG_DELTA_UNIT)) << what;
        GstCaps* caps = nullptr;
        EXPECT_EQ(1, CountEvents(GST_EVENT_CAPS, &caps)) << what;
        ASSERT_NE(nullptr, caps) << what;
        GstCaps* expected =
            gst_caps_from_string("video/x-vp9, framerate=(fraction)0/1, width=(int)1280, height=(int)720");
        EXPECT_TRUE(gst_caps_is_equal(expected, caps)) << what << ": " << gst_caps_to_string(caps);
        gst_caps_unref(expected);
        gst_caps_unref(caps);
        Unref(out);
    }
}

TEST_F(Vp9Depay, FrameKeepsTheUntaggedMetasOfItsPacketsInOrder)
{
    static const gchar* video_tags[] = {"video", nullptr};
    // The meta type stays registered for the life of the process, so a repeated run of this test
    // finds it instead of registering it twice.
    const GstMetaInfo* tagged = gst_meta_get_info("OxuTestVp9TaggedMeta");
    if (!tagged)
        tagged = gst_meta_register_custom("OxuTestVp9TaggedMeta", video_tags, nullptr, nullptr, nullptr);
    GstCaps* ref = gst_caps_new_empty_simple("timestamp/x-test");
    // Reference timestamps name the packets; 0: no meta. Every packet has a tagged meta too.
    const struct {
        const char* what;
        std::vector<std::pair<Bytes, bool>> packets;
        // Runs parallel to `packets`. In the second row the middle packet has no stamp, and 1 and
        // 3 must still come out in packet order.
        std::vector<GstClockTime> stamps;
        std::vector<GstClockTime> expected;
    } cases[] = {
        {"one packet", {{Cat({{0x0C}, Filler(20)}), true}}, {7}, {7}},
        {"three packets",
         {{Cat({{0x08}, Filler(20)}), false}, {Cat({{0x00}, Filler(20)}), false}, {Cat({{0x04}, Filler(20)}), true}},
         {1, 0, 3},
         {1, 3}},
    };
    for (const auto& c : cases) {
        for (size_t i = 0; i < c.packets.size(); ++i) {
            GstBuffer* b = RtpPacket(seq++, c.packets[i].second, c.packets[i].first, ts);
            if (c.stamps[i])
                gst_buffer_add_reference_timestamp_meta(b, ref, c.stamps[i], GST_CLOCK_TIME_NONE);
            // Present on all packets, so that its absence from the frame shows it was filtered
            // out.
            gst_buffer_add_meta(b, tagged, nullptr);
            ASSERT_EQ(GST_FLOW_OK, gst_harness_push(h, b));
        }
        auto out = PullAll();
        ASSERT_EQ(1u, out.size()) << c.what;
        std::vector<GstClockTime> got;
        gpointer state = nullptr;
        // Goes through all metas on the frame, so one of an unexpected kind fails the test as
        // well.
        while (GstMeta* m = gst_buffer_iterate_meta(out[0], &state)) {
            EXPECT_EQ(GST_REFERENCE_TIMESTAMP_META_API_TYPE, m->info->api) << c.what;
            if (m->info->api == GST_REFERENCE_TIMESTAMP_META_API_TYPE)
                got.push_back(reinterpret_cast<GstReferenceTimestampMeta*>(m)->timestamp);
        }
        EXPECT_EQ(c.expected, got) << c.what;
        Unref(out);
    }
    gst_caps_unref(ref);
}

TEST_F(Vp9Depay, PacketsGoBackToTheirPoolWhileAFrameIsAssembled)
{
    // A pool of two buffers feeds a frame of five packets: each must come back before the next.
    const std::vector<Bytes> payloads = {Cat({{0x08}, Filler(20, 1)}), Cat({{0x00}, Filler(20, 2)}),
                                         Cat({{0x00}, Filler(20, 3)}), Cat({{0x00}, Filler(20, 4)}),
                                         Cat({{0x04}, Filler(20, 5)})};
    GstBufferPool* pool = gst_buffer_pool_new();
    GstStructure* config = gst_buffer_pool_get_config(pool);
    // Room for 12 bytes of RTP header, one descriptor byte and 20 frame bytes. Minimum and maximum
    // are both two, so the pool can't grow to hide a packet that is held on to.
    gst_buffer_pool_config_set_params(config, nullptr, 12 + 21, 2, 2);
    ASSERT_TRUE(gst_buffer_pool_set_config(pool, config));
    ASSERT_TRUE(gst_buffer_pool_set_active(pool, TRUE));
    for (size_t i = 0; i < payloads.size(); ++i) {
        GstBufferPoolAcquireParams params = {};
        // An empty pool then makes the acquire fail at once instead of blocking the test for good.
        // Were packets kept until the marker, the third acquire would fail.
        params.flags = GST_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT;
        GstBuffer* b = nullptr;
        ASSERT_EQ(GST_FLOW_OK, gst_buffer_pool_acquire_buffer(pool, &b, &params)) << "packet " << i;
        GstBuffer* packet = RtpPacket(seq++, i + 1 == payloads.size(), payloads[i], ts);
        const Bytes bytes = BytesOf(packet);
        gst_buffer_unref(packet);
        // The bytes are copied into the pool's buffer. Pushing RtpPacket's own buffer would leave
        // the pool unused and prove nothing.
        gst_buffer_fill(b, 0, bytes.data(), bytes.size());
        ASSERT_EQ(GST_FLOW_OK, gst_harness_push(h, b));
    }
    auto out = PullAll();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(Cat({Filler(20, 1), Filler(20, 2), Filler(20, 3), Filler(20, 4), Filler(20, 5)}), BytesOf(out[0]));
    Unref(out);
    // The frame has been released by now, and the pool is deactivated before its last reference
    // goes.
    gst_buffer_pool_set_active(pool, FALSE);
    gst_object_unref(pool);
}

TEST_F(Vp9Depay, LostEventInsidePictureBecomesGap)
{
    PushKeyFrame();
    auto out = PullAll();
    Unref(out);
    // A picture with an id in progress: stop flag clear, last id known.
    Push(false, Cat({{0xC8, 0x10}, Filler(20)}));
    PushLostEvent(true);
    // In the table test above the event came between two finished pictures and was held back. Here
    // a picture is still open, so the gap goes out without waiting for another packet.
    EXPECT_EQ(1, CountEvents(GST_EVENT_GAP));
}

} // namespace
