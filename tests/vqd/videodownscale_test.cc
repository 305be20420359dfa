// oxuvideodownscale through GstHarness: the size asked of videoscale for each input,
// and when a changed property applies.
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <string>

namespace {

std::string RawCaps(int width, int height)
{
    return "video/x-raw,format=I420,width=" + std::to_string(width) + ",height=" + std::to_string(height) +
           ",framerate=25/1";
}

class DownScaleTest : public testing::Test {
protected:
    void Start(int width, int height)
    {
        h_ = gst_harness_new("oxuvideodownscale");
        ASSERT_NE(h_, nullptr);
        if (width)
            g_object_set(h_->element, "width", width, nullptr);
        if (height)
            g_object_set(h_->element, "height", height, nullptr);
    }
    void TearDown() override
    {
        if (h_)
            gst_harness_teardown(h_);
    }

    // Sends caps for an input size and one frame; returns the size that left the element.
    std::pair<int, int> Scale(int in_w, int in_h)
    {
        gst_harness_set_src_caps_str(h_, RawCaps(in_w, in_h).c_str());
        return Push(in_w, in_h);
    }
    std::pair<int, int> Push(int in_w, int in_h)
    {
        GstVideoInfo info;
        gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, in_w, in_h);
        GstBuffer* in = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
        gst_buffer_memset(in, 0, 100, GST_VIDEO_INFO_SIZE(&info));
        EXPECT_EQ(gst_harness_push(h_, in), GST_FLOW_OK);
        GstBuffer* out = gst_harness_pull(h_);
        EXPECT_NE(out, nullptr);
        if (out)
            gst_buffer_unref(out);
        GstCaps* caps = gst_pad_get_current_caps(h_->sinkpad);
        std::pair<int, int> size{0, 0};
        if (caps) {
            GstStructure* s = gst_caps_get_structure(caps, 0);
            gst_structure_get_int(s, "width", &size.first);
            gst_structure_get_int(s, "height", &size.second);
            gst_caps_unref(caps);
        }
        return size;
    }

    // The caps the element gave its capsfilter.
    GstCaps* FilterCaps()
    {
        GstElement* filter = gst_bin_get_by_name(GST_BIN(h_->element), "filter");
        GstCaps* caps = nullptr;
        g_object_get(filter, "caps", &caps, nullptr);
        gst_object_unref(filter);
        return caps;
    }

    GstHarness* h_ = nullptr;
};

struct SizeCase {
    int width, height; // properties, 0 for unset
    int in_w, in_h;
    int out_w, out_h;
};

class DownScaleSizes : public DownScaleTest, public testing::WithParamInterface<SizeCase> {};

TEST_P(DownScaleSizes, KeepsAspect)
{
    const SizeCase& c = GetParam();
    Start(c.width, c.height);
    EXPECT_EQ(Scale(c.in_w, c.in_h), std::make_pair(c.out_w, c.out_h));
}

INSTANTIATE_TEST_SUITE_P(Table, DownScaleSizes,
                         testing::Values(SizeCase{1280, 720, 1920, 1080, 1280, 720},
                                         SizeCase{1280, 720, 1280, 720, 1280, 720},
                                         SizeCase{1280, 720, 704, 576, 880, 720},
                                         SizeCase{1280, 720, 352, 288, 880, 720},
                                         SizeCase{1280, 720, 1080, 1920, 406, 720},
                                         SizeCase{640, 0, 1920, 1080, 640, 360},
                                         SizeCase{0, 0, 641, 481, 642, 482}));

TEST_F(DownScaleTest, ChangedHeightAppliesAtTheNextCaps)
{
    Start(1280, 720);
    EXPECT_EQ(Scale(1920, 1080), std::make_pair(1280, 720));
    g_object_set(h_->element, "height", 360, nullptr);
    EXPECT_EQ(Push(1920, 1080), std::make_pair(1280, 720));
    EXPECT_EQ(Scale(1280, 720), std::make_pair(640, 360));
}

TEST_F(DownScaleTest, UnreadableCapsLeaveTheFilterAlone)
{
    Start(1280, 720);
    EXPECT_EQ(Scale(1920, 1080), std::make_pair(1280, 720));
    GstCaps* before = FilterCaps();
    GstPad* sink = gst_element_get_static_pad(h_->element, "sink");
    // Straight to the pad's event function: the pad's own checks would refuse these caps first.
    for (const char* caps : {"video/x-raw,width=1920,height=1080", "video/x-raw,format=I420,width=0,height=0",
                             "video/x-raw,format=I420,width=1920,height=0,framerate=25/1"}) {
        GstEvent* event = gst_event_new_caps(gst_caps_from_string(caps));
        GST_PAD_EVENTFUNC(sink)(sink, GST_OBJECT(h_->element), event);
        GstCaps* after = FilterCaps();
        EXPECT_TRUE(gst_caps_is_equal(before, after)) << caps;
        gst_caps_unref(after);
    }
    gst_object_unref(sink);
    gst_caps_unref(before);
}

} // namespace
