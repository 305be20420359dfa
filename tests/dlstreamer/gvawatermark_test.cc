// gvawatermark: boxes and captions drawn into the frame, nothing else touched,
// and a frame shared with another branch left as it was.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/dlstreamer/gvafixture.h"

namespace {

struct Pixels {
    std::vector<uint8_t> data;
    int stride = 0;
    bool Same(const Pixels& o, int x, int y) const
    {
        return std::memcmp(&data[y * stride + x * 4], &o.data[y * o.stride + x * 4], 3) == 0;
    }
};

Pixels Read(GstBuffer* buffer)
{
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_BGRx, gvatest::kWidth, gvatest::kHeight);
    GstVideoFrame frame;
    Pixels p;
    EXPECT_TRUE(gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ));
    const auto* data = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    p.stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    p.data.assign(data, data + p.stride * gvatest::kHeight);
    gst_video_frame_unmap(&frame);
    return p;
}

TEST(GvaWatermark, DrawsTheBoxAndItsCaptionOnly)
{
    GstHarness* h = gvatest::StartHarness("gvawatermark");
    ASSERT_NE(h, nullptr);
    GstBuffer* in = gvatest::BlockFrame({});
    gvatest::AddRois(in, {{"face", 400, 300, 200, 150, 7}});
    gst_buffer_ref(in); // a second holder: the element must draw on a copy
    const Pixels before = Read(in);
    GstBuffer* out = gvatest::PushPull(h, in);
    ASSERT_NE(out, nullptr);
    const Pixels after = Read(out);
    EXPECT_TRUE(before.data == Read(in).data) << "the shared input frame was drawn on";
    gst_buffer_unref(in);

    // The four edges of the box.
    for (auto [x, y] : {std::pair{400, 375}, {599, 375}, {500, 300}, {500, 449}})
        EXPECT_FALSE(after.Same(before, x, y)) << "edge pixel " << x << "," << y;
    // The caption sits on a band just above the box.
    EXPECT_FALSE(after.Same(before, 405, 290));
    // Inside the box and far from it, the picture is as it was.
    for (auto [x, y] : {std::pair{500, 375}, {420, 330}, {100, 100}, {1200, 700}, {500, 200}})
        EXPECT_TRUE(after.Same(before, x, y)) << "pixel " << x << "," << y;
    gst_buffer_unref(out);

    // A region reaching out of the frame is drawn up to its edge; one beyond it is not drawn.
    GstBuffer* edge = gvatest::BlockFrame({});
    gvatest::AddRois(edge, {{"face", 1200, 600, 400, 400}, {"face", 3000000000u, 10, 10, 10}});
    const Pixels edgeBefore = Read(edge);
    out = gvatest::PushPull(h, edge);
    ASSERT_NE(out, nullptr);
    const Pixels edgeAfter = Read(out);
    EXPECT_FALSE(edgeAfter.Same(edgeBefore, 1200, 700));
    EXPECT_TRUE(edgeAfter.Same(edgeBefore, 1250, 650));
    gst_buffer_unref(out);

    // Without regions, not a byte changes.
    GstBuffer* plain = gvatest::BlockFrame({{100, 100, 50, 50, 0, 0, 255}});
    const Pixels plainBefore = Read(plain);
    out = gvatest::PushPull(h, plain);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(Read(out).data == plainBefore.data);
    gst_buffer_unref(out);
    gst_harness_teardown(h);
}

// A region of another producer may have no type (quark 0): its box is drawn,
// with a caption of its id alone.
TEST(GvaWatermark, RegionWithoutTypeDrawnUnlabelled)
{
    GstHarness* h = gvatest::StartHarness("gvawatermark");
    ASSERT_NE(h, nullptr);
    GstBuffer* in = gvatest::BlockFrame({});
    const Pixels before = Read(in);
    gst_buffer_add_video_region_of_interest_meta_id(in, 0, 400, 300, 200, 150)->id = 4;
    gst_buffer_add_video_region_of_interest_meta_id(in, 0, 800, 300, 200, 150);
    GstBuffer* out = gvatest::PushPull(h, in);
    ASSERT_NE(out, nullptr);
    const Pixels after = Read(out);
    for (auto [x, y] : {std::pair{400, 375}, {599, 375}, {800, 375}, {999, 375}})
        EXPECT_FALSE(after.Same(before, x, y)) << "edge pixel " << x << "," << y;
    EXPECT_TRUE(after.Same(before, 500, 375));
    gst_buffer_unref(out);
    gst_harness_teardown(h);
}

} // namespace
