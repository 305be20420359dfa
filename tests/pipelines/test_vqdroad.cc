// The video-quality road end to end: header-framed H.264/H.265 from GStreamer's
// encoders pushed into oxuvqdwrapsink, observed as OxuEvent signals by a
// D-Bus client on a private dbus-daemon.

#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/common/encodedclip.h"
#include "tests/common/mediainfoflood.h"
#include "tests/common/pacedfeeder.h"
#include "tests/common/oxuevents.h"
#include "tests/common/privatebus.h"

namespace {

using namespace std::chrono_literals;

const std::string kOnline = "{\"online\":true}";
const std::string kOffline = "{\"online\":false}";

// appsrc ! oxuvqdwrapsink, the sink's front on `address` for `token`. Frames
// are fed as a camera delivers them: one every 40 ms.
class FramedPipeline {
public:
    FramedPipeline(const std::string& address, const std::string& token)
    {
        pipeline_ = gst_pipeline_new(nullptr);
        src_ = gst_element_factory_make("appsrc", nullptr);
        GstElement* sink = gst_element_factory_make("oxuvqdwrapsink", nullptr);
        g_object_set(sink, "busaddr", address.c_str(), "token", token.c_str(), nullptr);
        gst_bin_add_many(GST_BIN(pipeline_), src_, sink, nullptr);
        gst_element_link(src_, sink);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }
    ~FramedPipeline()
    {
        stop_ = true;
        if (feeder_.joinable())
            feeder_.join();
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_); // finalizes the sink and with it the front
    }
    GstElement* Src() const { return src_; }
    void Feed(std::vector<GstBuffer*> buffers)
    {
        feeder_ = std::thread([this, buffers] {
            auto next = std::chrono::steady_clock::now();
            size_t i = 0;
            for (; i < buffers.size() && !stop_; i++) {
                gst_app_src_push_buffer(GST_APP_SRC(src_), buffers[i]);
                next += std::chrono::milliseconds(40);
                std::this_thread::sleep_until(next);
            }
            for (; i < buffers.size(); i++)
                gst_buffer_unref(buffers[i]);
        });
    }

private:
    GstElement* pipeline_;
    GstElement* src_;
    std::atomic<bool> stop_{false};
    std::thread feeder_;
};

struct RoadCase {
    const char* name;
    uint32_t codec;
    const char* pattern;
    const char* extra;
    const char* vqd; // the document every analysed picture gives
};

class VqdRoad : public ::testing::TestWithParam<RoadCase> {
protected:
    oxutest::PrivateBus bus;
    oxutest::BusClient client{bus.Address()};
    void SetUp() override { client.Watch("org.Vesk.OxuCtl.Gst", "OxuEvent"); }
};

TEST_P(VqdRoad, StatusOnlineAndOneVqdDocumentPerSecondOfVideo)
{
    const RoadCase& c = GetParam();
    const int seconds = 10;
    oxutest::ClipSpec spec;
    spec.codec = c.codec;
    spec.frames = seconds * 25;
    spec.width = 1280;
    spec.height = 720;
    spec.pattern = c.pattern;
    spec.extra = c.extra;
    oxutest::EncodedClip clip = oxutest::EncodeClip(spec);
    ASSERT_EQ(clip.units.size(), size_t(spec.frames));
    ASSERT_TRUE(clip.units.front().key);

    {
        FramedPipeline pipeline(bus.Address(), std::string("road_") + c.name);
        pipeline.Feed(oxutest::FrameClip(clip, 1700000000, 0));
        // The stream plays in real time, one alive report every three seconds. The
        // counter sits before the decoder on the thread that the syncing app sink
        // holds up, so on a loaded machine one report may come out false.
        EXPECT_TRUE(oxutest::WaitForEvents(
            client, [](const auto& docs) { return oxutest::CountDocs(docs, "status", kOnline) > 0; }, 20s));
        EXPECT_TRUE(oxutest::WaitForEvents(
            client, [&](const auto&) { return oxutest::OxuEvents(client, "vqd").size() >= size_t(seconds - 1); }, 25s));
        client.Sync();
    }
    auto vqd = oxutest::OxuEvents(client, "vqd");
    EXPECT_GE(vqd.size(), size_t(seconds - 1));
    EXPECT_LE(vqd.size(), size_t(seconds + 1));
    for (const auto& d : vqd)
        EXPECT_EQ(d.msg, c.vqd);
}

const RoadCase kRoads[] = {
    {"h264_grey", OXU_CODEC_H264, "solid-color", "foreground-color=0xff808080", "{\"blur\":true,\"black\":true}"},
    {"h264_detailed", OXU_CODEC_H264, "smpte", "horizontal-speed=4", "{\"blur\":false,\"black\":false}"},
    {"h265_grey", OXU_CODEC_H265, "solid-color", "foreground-color=0xff808080", "{\"blur\":true,\"black\":true}"},
    {"h265_detailed", OXU_CODEC_H265, "smpte", "horizontal-speed=4", "{\"blur\":false,\"black\":false}"},
};

INSTANTIATE_TEST_SUITE_P(Clips, VqdRoad, ::testing::ValuesIn(kRoads),
                         [](const testing::TestParamInfo<RoadCase>& i) { return std::string(i.param.name); });

// A server that reconnects at every frame repeats its media information 200
// times while the video flows: the sub-pipeline keeps its one chain, so heap
// and threads stay flat and the vqd documents keep coming.
TEST(VqdRoadReconnects, TwoHundredMediaInformationFramesKeepOneChain)
{
    oxutest::PrivateBus bus;
    oxutest::BusClient client(bus.Address());
    client.Watch("org.Vesk.OxuCtl.Gst", "OxuEvent");
    oxutest::ClipSpec spec;
    spec.frames = 350;
    spec.extra = "horizontal-speed=4";
    oxutest::EncodedClip clip = oxutest::EncodeClip(spec);
    ASSERT_EQ(clip.units.size(), size_t(spec.frames));
    auto vqdCount = [&] { return oxutest::OxuEvents(client, "vqd").size(); };

    FramedPipeline pipeline(bus.Address(), "road_reconnects");
    std::vector<GstBuffer*> buffers = oxutest::FrameClip(clip, 1700000000, 0);
    GstElement* src = pipeline.Src();
    oxutest::MediaInfoFlood flood([src](GstBuffer* b) { gst_app_src_push_buffer(GST_APP_SRC(src), b); },
                                  gst_buffer_ref(buffers[0]), 200);
    oxutest::PacedFeeder feeder([&flood](GstBuffer* b) { flood.Push(b); }, std::move(buffers));

    // The first document shows the chain decoding (its threads started, however
    // loaded the machine): what the process holds then is the baseline. It must
    // come while the server still repeats its block.
    ASSERT_TRUE(oxutest::WaitForEvents(
        client, [&](const auto&) { return vqdCount() > 0; }, 20s));
    ASSERT_LT(flood.Sent(), 200) << "no document while the media information kept coming";
    oxutest::ProcessUsage before = oxutest::ProcessUsage::Now();
    ASSERT_TRUE(oxutest::WaitForEvents(
        client, [&](const auto&) { return flood.Sent() == 200; }, 30s));
    oxutest::ProcessUsage after = oxutest::ProcessUsage::Now();
    size_t atFloodEnd = vqdCount();
    EXPECT_TRUE(oxutest::WaitForEvents(
        client, [&](const auto&) { return vqdCount() >= atFloodEnd + 2; }, 20s));

    EXPECT_TRUE(oxutest::Flat(before, after));
}

// Without frames the front reports {"online":false} once a status period.
TEST(VqdRoadIdle, NoFramesGiveOfflineEveryTenSeconds)
{
    oxutest::PrivateBus bus;
    oxutest::BusClient client(bus.Address());
    client.Watch("org.Vesk.OxuCtl.Gst", "OxuEvent");
    auto start = std::chrono::steady_clock::now();
    {
        FramedPipeline pipeline(bus.Address(), "road_idle");
        EXPECT_TRUE(oxutest::WaitForEvents(
            client, [](const auto& docs) { return oxutest::CountDocs(docs, "status", kOffline) >= 1; }, 15s));
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 9s) << "the first one comes a whole period after the front was built";
    EXPECT_EQ(oxutest::OxuEvents(client, "vqd").size(), 0u);
}

} // namespace
