// The MP4 road end to end: an MP4 file played by oxuveskmp4src into
// oxuvqdwrapsink, observed as OxuEvent signals on a private dbus-daemon.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/common/mp4clip.h"
#include "tests/common/oxuevents.h"
#include "tests/common/privatebus.h"

namespace {

using namespace std::chrono_literals;

const std::string kOnline = "{\"online\":true}";

struct RoadCase {
    const char* name;
    oxutest::Mp4Video video;
    const char* format;
};

void PrintTo(const RoadCase& c, std::ostream* os)
{
    *os << c.name;
}

class Mp4Road : public ::testing::TestWithParam<RoadCase> {
protected:
    oxutest::PrivateBus bus;
    oxutest::BusClient client{bus.Address()};
    oxutest::TempDir dir;
    void SetUp() override { client.Watch("org.Vesk.OxuCtl.Gst", "OxuEvent"); }
};

TEST_P(Mp4Road, StatusAndVqdSignalsFromAFile)
{
    const RoadCase& c = GetParam();
    oxutest::Mp4Spec spec;
    spec.video = c.video;
    spec.format = c.format;
    // Long enough for several alive windows: on a loaded machine a window can
    // see a gap (frames dropped at a full pool until the next key frame).
    spec.frames = 20 * 25;
    spec.width = 320;
    spec.height = 240;
    const std::string path = dir.File("road.mp4");
    ASSERT_TRUE(oxutest::MakeMp4(spec, path));

    const std::string launch =
        "oxuveskmp4src path=\"" + path + "\" ! oxuvqdwrapsink busaddr=\"" + bus.Address() + "\" token=mp4_" + c.name;
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(launch.c_str(), &err);
    ASSERT_TRUE(pipeline && !err) << (err ? err->message : "no pipeline");
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    EXPECT_TRUE(oxutest::WaitForEvents(
        client, [](const auto& docs) { return oxutest::CountDocs(docs, "status", kOnline) > 0; }, 45s));
    EXPECT_TRUE(oxutest::WaitForEvents(
        client, [&](const auto&) { return !oxutest::OxuEvents(client, "vqd").empty(); }, 45s));
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    for (const auto& d : oxutest::OxuEvents(client, "vqd"))
        EXPECT_NE(d.msg.find("\"blur\""), std::string::npos) << d.msg;
}

INSTANTIATE_TEST_SUITE_P(Files, Mp4Road,
                         ::testing::Values(RoadCase{"h264", oxutest::Mp4Video::H264, "avc"},
                                           RoadCase{"h265", oxutest::Mp4Video::H265, "hvc1"}),
                         [](const ::testing::TestParamInfo<RoadCase>& i) { return std::string(i.param.name); });

} // namespace
