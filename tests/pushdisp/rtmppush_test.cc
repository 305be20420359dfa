// RTMP push: the sink's property conditions, the sub-pipeline's drops, and
// the road end to end into an nginx-rtmp server started by the fixture, with
// "status" documents on a private dbus-daemon.

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "gst/gstortmppushsink.h"
#include "gst/push/oxurtmppush.h"
#include "gst/push/oxurtmppushgstpl.h"
#include "tests/common/buswarnings.h"
#include "tests/common/clockjumps.h"
#include "tests/common/encodedclip.h"
#include "tests/common/framebuilder.h"
#include "tests/common/mediainfoflood.h"
#include "tests/common/oxuevents.h"
#include "tests/common/pacedfeeder.h"
#include "tests/common/privatebus.h"
#include "tests/common/rtmpserver.h"

namespace {

using namespace std::chrono_literals;

// No bus answers here: the front's control service reports that once and goes on.
const char* const kNoBus = "unix:path=/nonexistent/oxu-test-bus";
const std::string kOnline = "{\"online\":true}";
const std::string kOffline = "{\"online\":false}";

OxuRTMPPush* Front(GstElement* sink)
{
    return reinterpret_cast<GstOrtmppushSink*>(sink)->front;
}

oxutest::EncodedClip Clip(int frames)
{
    oxutest::ClipSpec spec;
    spec.frames = frames;
    spec.pattern = "smpte";
    spec.extra = "horizontal-speed=4";
    return oxutest::EncodeClip(spec);
}

// Plays rtmp://.../live/<stream> back through flvdemux and collects what arrives.
class RtmpPlayer {
public:
    explicit RtmpPlayer(const std::string& url)
    {
        std::string desc = "rtmp2src location=" + url +
                           " ! flvdemux name=d d.video ! h264parse ! video/x-h264,alignment=au ! appsink name=out "
                           "sync=false";
        pipeline_ = gst_parse_launch(desc.c_str(), nullptr);
        sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }
    ~RtmpPlayer()
    {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(sink_);
        gst_object_unref(pipeline_);
    }
    // The caps of the first video sample, or null when none came in time.
    GstCaps* WaitForVideo(std::chrono::milliseconds timeout)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 100 * GST_MSECOND);
            if (!s)
                continue;
            GstCaps* caps = gst_caps_ref(gst_sample_get_caps(s));
            gst_sample_unref(s);
            return caps;
        }
        return nullptr;
    }
    // The times of the video samples that arrive, until there are `n` or the time is up.
    std::vector<GstClockTime> Times(size_t n, std::chrono::milliseconds timeout)
    {
        std::vector<GstClockTime> times;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (times.size() < n && std::chrono::steady_clock::now() < deadline) {
            GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 100 * GST_MSECOND);
            if (!s)
                continue;
            times.push_back(GST_BUFFER_PTS(gst_sample_get_buffer(s)));
            gst_sample_unref(s);
        }
        return times;
    }

private:
    GstElement* pipeline_;
    GstElement* sink_;
};

// appsrc ! oxurtmppushsink
class PushPipeline {
public:
    PushPipeline()
    {
        pipeline_ = gst_pipeline_new(nullptr);
        src_ = gst_element_factory_make("appsrc", nullptr);
        sink_ = gst_element_factory_make("oxurtmppushsink", nullptr);
        gst_bin_add_many(GST_BIN(pipeline_), src_, sink_, nullptr);
        gst_element_link(src_, sink_);
    }
    ~PushPipeline()
    {
        feeder_.reset();
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        // A test that drives the sink's state alone leaves the pipeline in NULL,
        // so its bus is never flushed and the queued messages keep the pipeline
        // and the sink alive; drop them.
        GstBus* bus = gst_element_get_bus(pipeline_);
        gst_bus_set_flushing(bus, TRUE);
        gst_object_unref(bus);
        gst_object_unref(pipeline_); // finalizes the sink and with it the front
    }
    GstElement* Sink() const { return sink_; }
    // Plays the framed clip; its media-information frame goes again before
    // each of the first `repeatInfo` frames.
    void Play(std::vector<GstBuffer*> buffers, int repeatInfo = 0)
    {
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
        GstElement* src = src_;
        flood_ = std::make_unique<oxutest::MediaInfoFlood>(
            [src](GstBuffer* b) { gst_app_src_push_buffer(GST_APP_SRC(src), b); }, gst_buffer_ref(buffers[0]),
            repeatInfo);
        oxutest::MediaInfoFlood* flood = flood_.get();
        feeder_ = std::make_unique<oxutest::PacedFeeder>([flood](GstBuffer* b) { flood->Push(b); }, std::move(buffers));
    }
    int InfoRepeated() const { return flood_->Sent(); }

private:
    GstElement* pipeline_;
    GstElement* src_;
    GstElement* sink_;
    std::unique_ptr<oxutest::MediaInfoFlood> flood_;
    std::unique_ptr<oxutest::PacedFeeder> feeder_; // after the flood: stopped first
};

TEST(RtmpPushSink, Identity)
{
    GstElementFactory* factory = gst_element_factory_find("oxurtmppushsink");
    ASSERT_NE(factory, nullptr);
    EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_LONGNAME), "oxuortmppushsink");
    EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_DESCRIPTION), "video storage");
    gst_object_unref(factory);

    GstElement* sink = gst_element_factory_make("oxurtmppushsink", nullptr);
    GObjectClass* klass = G_OBJECT_GET_CLASS(sink);
    struct {
        const char* name;
        guint id;
        const char* nick;
        const char* blurb;
    } props[] = {
        {"busaddr", 11, "dbus address", nullptr},
        {"url", 12, "url", "RTMP push address"},
        {"token", 13, "vesk token", "token of the camera"},
    };
    for (const auto& p : props) {
        GParamSpec* spec = g_object_class_find_property(klass, p.name);
        ASSERT_NE(spec, nullptr) << p.name;
        EXPECT_EQ(spec->param_id, p.id) << p.name;
        EXPECT_STREQ(g_param_spec_get_nick(spec), p.nick) << p.name;
        if (p.blurb) {
            EXPECT_STREQ(g_param_spec_get_blurb(spec), p.blurb) << p.name;
        }
        EXPECT_EQ(spec->flags & G_PARAM_READWRITE, G_PARAM_READWRITE) << p.name;
        EXPECT_EQ(G_PARAM_SPEC_VALUE_TYPE(spec), G_TYPE_STRING) << p.name;
    }
    gst_object_unref(sink);
}

// Whichever of the three comes last builds the front; until then framed
// buffers are accepted and dropped.
TEST(RtmpPushSink, FrontBuiltByTheLastOfTheThreeProperties)
{
    const char* const names[] = {"busaddr", "token", "url"};
    const char* const values[] = {kNoBus, "push_creation", "rtmp://127.0.0.1:1/live/none"};
    const int orders[][3] = {{0, 1, 2}, {2, 0, 1}, {1, 2, 0}};
    for (const auto& order : orders) {
        PushPipeline p;
        gst_element_set_state(p.Sink(), GST_STATE_PLAYING);
        GstPad* pad = gst_element_get_static_pad(p.Sink(), "sink");
        gst_pad_send_event(pad, gst_event_new_stream_start("s"));
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        gst_pad_send_event(pad, gst_event_new_segment(&segment));
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(Front(p.Sink()), nullptr) << names[order[0]] << " first, before " << i + 1;
            auto info = oxutest::MakeMediaInfo(OXU_CODEC_H264);
            EXPECT_EQ(gst_pad_chain(pad, oxutest::MakeFrameBuffer({OXU_FRAME_MEDIAINFO, OXU_SUBTYPE_MEDIAINFO}, info)),
                      GST_FLOW_OK);
            g_object_set(p.Sink(), names[order[i]], values[order[i]], nullptr);
        }
        EXPECT_NE(Front(p.Sink()), nullptr) << names[order[0]] << " first";
        for (int i = 0; i < 3; i++) {
            gchar* got = nullptr;
            g_object_get(p.Sink(), names[i], &got, nullptr);
            EXPECT_STREQ(got, values[i]);
            g_free(got);
        }
        gst_object_unref(pad);
        gst_element_set_state(p.Sink(), GST_STATE_NULL);
    }
}

// Stands in for the front: counts alive reports.
class CountingCallback : public OxuRTMPPushFrameCallback {
public:
    void Online(bool) override { reports++; }
    std::atomic<int> reports{0};
};

TEST(RtmpPushGstPl, VideoWaitsForMediaInfoAndOnlyH264KeyFramesPass)
{
    oxutest::RtmpServer server;
    CountingCallback callback;
    OxuRTMPPushGstPl pl({server.Url("drops"), TAV_ENGINE_DEFAULT}, callback);
    oxutest::EncodedClip clip = Clip(2);
    ASSERT_EQ(clip.units.size(), 2u);
    ASSERT_TRUE(clip.units[0].key);

    auto push = [&](uint32_t type, uint32_t subtype, std::vector<uint8_t> payload) {
        __VideoFrame f = oxutest::MakeVideoFrame(type, subtype, payload);
        return pl.PushFrame(f);
    };
    auto key = [&](uint32_t codec) { return oxutest::MakeKeyPayload(codec, 320, 240, clip.units[0].data); };
    const std::vector<uint8_t>& delta = clip.units[1].data;

    // The chain plays from construction, yet video waits for the first block.
    EXPECT_EQ(push(OXU_FRAME_VIDEO, OXU_SUBTYPE_KEY, key(OXU_CODEC_H264)), 0u);
    EXPECT_EQ(push(OXU_FRAME_VIDEO, OXU_SUBTYPE_OTHER, delta), 0u);
    // A block naming H.265 does not change the chain: it only lets video through.
    EXPECT_EQ(push(OXU_FRAME_MEDIAINFO, OXU_SUBTYPE_MEDIAINFO, oxutest::MakeMediaInfo(OXU_CODEC_H265)), 1u);
    struct Row {
        uint32_t codec;
        uint32_t expected;
    } rows[] = {{OXU_CODEC_H265, 0}, {OXU_CODEC_VP9, 0}, {OXU_CODEC_NONE, 0}, {OXU_CODEC_H264, 1}};
    for (const Row& r : rows)
        EXPECT_EQ(push(OXU_FRAME_VIDEO, OXU_SUBTYPE_KEY, key(r.codec)), r.expected) << "key codec " << r.codec;
    // Only key frames carry a prefix to test.
    EXPECT_EQ(push(OXU_FRAME_VIDEO, OXU_SUBTYPE_OTHER, delta), 1u);
    EXPECT_EQ(push(OXU_FRAME_AUDIO, OXU_SUBTYPE_OTHER, delta), 0u);
}

class RtmpPushRoad : public ::testing::Test {
protected:
    oxutest::RtmpServer server;
    oxutest::PrivateBus bus;
    oxutest::BusClient client{bus.Address()};
    void SetUp() override { client.Watch("org.Vesk.OxuCtl.Gst", "OxuEvent"); }
};

// Framed H.264 through the sink reaches the server as an FLV video stream, and
// the flow counter's reports come out as "status" documents. A url set after
// the front exists does not redirect the push.
TEST_F(RtmpPushRoad, StreamReachesTheServerAndStatusGoesOnline)
{
    oxutest::EncodedClip clip = Clip(250);
    ASSERT_EQ(clip.units.size(), 250u);
    RtmpPlayer player(server.Url("cam1"));
    {
        PushPipeline p;
        g_object_set(p.Sink(), "busaddr", bus.Address().c_str(), "token", "push_road", "url",
                     server.Url("cam1").c_str(), nullptr);
        OxuRTMPPush* front = Front(p.Sink());
        ASSERT_NE(front, nullptr);
        g_object_set(p.Sink(), "url", server.Url("elsewhere").c_str(), nullptr);
        EXPECT_EQ(Front(p.Sink()), front);

        p.Play(oxutest::FrameClip(clip, 1700000000, 0));
        GstCaps* caps = player.WaitForVideo(20s);
        ASSERT_NE(caps, nullptr) << "no video reached rtmp://.../live/cam1";
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        EXPECT_TRUE(gst_structure_has_name(s, "video/x-h264"));
        int width = 0, height = 0;
        gst_structure_get_int(s, "width", &width);
        gst_structure_get_int(s, "height", &height);
        EXPECT_EQ(width, 320);
        EXPECT_EQ(height, 240);
        gst_caps_unref(caps);

        EXPECT_TRUE(oxutest::WaitForEvents(
            client, [](const auto& docs) { return oxutest::CountDocs(docs, "status", kOnline) > 0; }, 20s));
    }
    client.Sync();
    for (const auto& d : oxutest::OxuEvents(client))
        EXPECT_EQ(d.type, "status");
}

// The front posts {"online":false} once a status period until the first alive
// report, and no timeout document after it.
TEST_F(RtmpPushRoad, TimeoutDocumentsStopAtTheFirstAliveReport)
{
    // Long enough to cover two alive reports: one every three counter messages.
    oxutest::EncodedClip clip = Clip(750);
    ASSERT_EQ(clip.units.size(), 750u);
    OxuFrontTiming timing;
    timing.statusPeriod = 200ms;
    OxuRTMPPush front(bus.Address(), "push_timeout", server.Url("timeout"), timing);
    EXPECT_TRUE(oxutest::WaitForEvents(
        client, [](const auto& docs) { return oxutest::CountDocs(docs, "status", kOffline) >= 2; }, 10s));

    oxutest::PacedFeeder feeder([&front](GstBuffer* b) { oxutest::PushFramed(front, b); },
                                oxutest::FrameClip(clip, 1700000000, 0));
    ASSERT_TRUE(oxutest::WaitForEvents(
        client, [](const auto& docs) { return oxutest::CountDocs(docs, "status", kOnline) > 0; }, 20s));
    client.Sync();
    client.ClearSignals();
    // The next alive report comes three counter messages later; a timer of
    // 200 ms that had not stopped would have posted many documents meanwhile.
    ASSERT_TRUE(oxutest::WaitForEvents(
        client, [](const auto& docs) { return oxutest::CountDocs(docs, "status", kOnline) > 0; }, 20s));
    for (const auto& d : oxutest::OxuEvents(client))
        EXPECT_EQ(d.msg, kOnline);
}

// A server that reconnects at every frame repeats its media information 200
// times while the video flows: the push only stores it, so heap and threads
// stay flat and the alive reports keep coming.
TEST_F(RtmpPushRoad, TwoHundredMediaInformationFramesChangeNothing)
{
    oxutest::EncodedClip clip = Clip(400);
    ASSERT_EQ(clip.units.size(), 400u);
    PushPipeline p;
    g_object_set(p.Sink(), "busaddr", bus.Address().c_str(), "token", "push_reconnects", "url",
                 server.Url("reconnects").c_str(), nullptr);
    p.Play(oxutest::FrameClip(clip, 1700000000, 0), 200);
    // A second in, the chain is connected and pushing: what it holds is the
    // baseline. Without a decoder every thread of the chain started with it.
    ASSERT_TRUE(oxutest::WaitForEvents(
        client, [&](const auto&) { return p.InfoRepeated() >= 25; }, 20s));
    oxutest::ProcessUsage before = oxutest::ProcessUsage::Now();
    ASSERT_TRUE(oxutest::WaitForEvents(
        client, [&](const auto&) { return p.InfoRepeated() == 200; }, 30s));
    oxutest::ProcessUsage after = oxutest::ProcessUsage::Now();
    client.Sync();
    client.ClearSignals();
    EXPECT_TRUE(oxutest::WaitForEvents(
        client, [](const auto& docs) { return oxutest::CountDocs(docs, "status", kOnline) > 0; }, 20s));

    EXPECT_TRUE(oxutest::Flat(before, after));
}

// A camera whose clock jumps: the pushed stream's times go on in step with
// the video, with the hole of a gap too short to be a jump and no other.
class RtmpPushClock : public ::testing::TestWithParam<oxutest::ClockCase> {
protected:
    oxutest::RtmpServer server;
};

TEST_P(RtmpPushClock, TheStreamsTimesFollowTheVideo)
{
    const oxutest::ClockCase& c = GetParam();
    static const oxutest::EncodedClip clip = Clip(int(oxutest::kClockUnits));
    ASSERT_EQ(clip.units.size(), oxutest::kClockUnits);
    const std::vector<GstClockTime> expected = oxutest::ExpectedTimes(c, clip.units.size());
    GstClockTime hole = 0;
    for (size_t i = 1; i < expected.size(); i++)
        hole = std::max(hole, expected[i] - expected[i - 1]);
    RtmpPlayer player(server.Url(c.name));
    PushPipeline p;
    g_object_set(p.Sink(), "busaddr", kNoBus, "token", "push_clock", "url", server.Url(c.name).c_str(), nullptr);
    p.Play(oxutest::FrameClip(clip, oxutest::JumpingStamps(1700000000000, clip.units.size(), c.jumps)));
    // The player may join a little after the first key frame.
    std::vector<GstClockTime> times = player.Times(clip.units.size() - 50, 60s);
    ASSERT_GE(times.size(), clip.units.size() - 50);
    GstClockTime longest = 0;
    for (size_t i = 1; i < times.size(); i++) {
        ASSERT_GE(times[i], times[i - 1]) << "sample " << i;
        longest = std::max(longest, times[i] - times[i - 1]);
    }
    EXPECT_LE(longest, hole + 5 * GST_MSECOND);
    EXPECT_LE(times.back() - times.front(), expected.back() - expected.front());
}

INSTANTIATE_TEST_SUITE_P(Jumps, RtmpPushClock, ::testing::ValuesIn(oxutest::kClockCases),
                         [](const testing::TestParamInfo<oxutest::ClockCase>& i) { return std::string(i.param.name); });

} // namespace
