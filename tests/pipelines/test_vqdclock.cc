// The video-quality road when the camera's clock jumps: grey video, and from
// the last jump on detailed video, fed as fast as the chain takes it. One
// "vqd" document a second of video, and the detailed picture's verdicts right
// after the jump, not copies of the grey picture from before it.

#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>
#include <chrono>
#include <string>

#include "tests/common/clockjumps.h"
#include "tests/common/encodedclip.h"
#include "tests/common/oxuevents.h"
#include "tests/common/privatebus.h"

namespace {

using namespace std::chrono_literals;

const std::string kGrey = "{\"blur\":true,\"black\":true}";
const std::string kDetailed = "{\"blur\":false,\"black\":false}";

oxutest::EncodedClip Clip(const char* pattern, const char* extra)
{
    oxutest::ClipSpec spec;
    spec.frames = int(oxutest::kClockUnits);
    spec.pattern = pattern;
    spec.extra = extra;
    return oxutest::EncodeClip(spec);
}

class VqdClock : public ::testing::TestWithParam<oxutest::ClockCase> {
protected:
    oxutest::PrivateBus bus;
    oxutest::BusClient client{bus.Address()};
    void SetUp() override { client.Watch("org.Vesk.OxuCtl.Gst", "OxuEvent"); }
};

TEST_P(VqdClock, OneDocumentPerSecondOfVideoAndTheNewPictureRightAfterTheJump)
{
    const oxutest::ClockCase& c = GetParam();
    static const oxutest::EncodedClip grey = Clip("solid-color", "foreground-color=0xff808080");
    static const oxutest::EncodedClip detailed = Clip("smpte", "horizontal-speed=4");
    ASSERT_EQ(grey.units.size(), oxutest::kClockUnits);
    ASSERT_EQ(detailed.units.size(), oxutest::kClockUnits);
    // Grey up to the last jump, then the detailed clip from its first key frame.
    const size_t at = c.jumps.back().at;
    oxutest::EncodedClip clip = grey;
    clip.units.resize(at);
    clip.units.insert(clip.units.end(), detailed.units.begin(), detailed.units.end() - long(at));
    const double before = at / 25.0;
    const double after = (oxutest::kClockUnits - at) / 25.0;
    const size_t most = size_t(before + after + 1);

    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* sink = gst_element_factory_make("oxuvqdwrapsink", nullptr);
    g_object_set(sink, "busaddr", bus.Address().c_str(), "token", (std::string("clock_") + c.name).c_str(), nullptr);
    gst_bin_add_many(GST_BIN(pipeline), src, sink, nullptr);
    gst_element_link(src, sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    for (GstBuffer* b : oxutest::FrameClip(clip, oxutest::JumpingStamps(1700000000000, clip.units.size(), c.jumps)))
        gst_app_src_push_buffer(GST_APP_SRC(src), b);
    // The sub-pipeline's app sink plays the video in its own time.
    auto count = [&](const std::string& msg) {
        return oxutest::CountDocs(oxutest::OxuEvents(client, "vqd"), "vqd", msg);
    };
    EXPECT_TRUE(oxutest::WaitForEvents(
        client, [&](const auto&) { return count(kDetailed) >= size_t(after - 1); }, 60s));
    client.Sync();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    client.Sync();

    EXPECT_GE(count(kGrey), size_t(before - 1));
    EXPECT_LE(count(kGrey), size_t(before + 2));
    EXPECT_GE(count(kDetailed), size_t(after - 1));
    EXPECT_LE(oxutest::OxuEvents(client, "vqd").size(), most);
}

INSTANTIATE_TEST_SUITE_P(Jumps, VqdClock, ::testing::ValuesIn(oxutest::kClockCases),
                         [](const testing::TestParamInfo<oxutest::ClockCase>& i) { return std::string(i.param.name); });

} // namespace
