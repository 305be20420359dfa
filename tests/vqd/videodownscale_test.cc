// oxuvideodownscale through GstHarness: the size asked of videoscale for each input,
// when a changed property applies, and the luma-only scaling.
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string RawCaps(int width, int height)
{
    return "video/x-raw,format=I420,width=" + std::to_string(width) + ",height=" + std::to_string(height) +
           ",framerate=25/1";
}

class DownScaleTest : public testing::Test {
protected:
    // Called by the test itself, before anything else, because the properties differ from test to
    // test. A zero leaves that property at its default.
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
        // Still null in a test that never got as far as creating the harness.
        if (h_)
            gst_harness_teardown(h_);
    }

    // Sends caps for an input size and one frame; returns the size that left the element.
    std::pair<int, int> Scale(int in_w, int in_h)
    {
        // Caps go ahead of the frame: they are what makes the element choose its output size.
        gst_harness_set_src_caps_str(h_, RawCaps(in_w, in_h).c_str());
        return Push(in_w, in_h);
    }
    // Sends a frame under the caps already in force. Used alone, it shows what the element does
    // when no new caps have arrived.
    std::pair<int, int> Push(int in_w, int in_h)
    {
        GstVideoInfo info;
        // The library's default layout rounds rows and heights up, so the size can exceed width *
        // height * 3 / 2. For 641x481 the luma rows take 644 bytes, and the buffer 466576.
        gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, in_w, in_h);
        GstBuffer* in = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
        gst_buffer_memset(in, 0, 100, GST_VIDEO_INFO_SIZE(&info));
        EXPECT_EQ(gst_harness_push(h_, in), GST_FLOW_OK);
        GstBuffer* out = gst_harness_pull(h_);
        EXPECT_NE(out, nullptr);
        if (out)
            gst_buffer_unref(out);
        // The size is read from the caps that reached the harness's sink pad, after the pull, so
        // they are the caps this frame travelled under.
        GstCaps* caps = gst_pad_get_current_caps(h_->sinkpad);
        // Without caps the result is 0x0, which fails the caller's comparison with an expected
        // size.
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
        // Relies on the child element being named "filter". The lookup returns a reference, and so
        // does reading the caps property; the caller has to release the caps.
        GstElement* filter = gst_bin_get_by_name(GST_BIN(h_->element), "filter");
        GstCaps* caps = nullptr;
        g_object_get(filter, "caps", &caps, nullptr);
        gst_object_unref(filter);
        return caps;
    }

    GstHarness* h_ = nullptr;
};

// One row of the table below: the properties, the input size and the size expected to come out.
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

// With a height set, the width follows from the input's ratio: 704x576 gives 720 * 704 / 576 =
// 880, and 352x288 is scaled up to the same size. For 1080x1920 the exact width is 405, which
// becomes the even 406. With the width alone, 640 * 1080 / 1920 gives 360. With neither, the input
// size is kept but made even, so 641x481 becomes 642x482.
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
    // No caps came since the property changed, so the old size must still hold.
    EXPECT_EQ(Push(1920, 1080), std::make_pair(1280, 720));
    // New caps bring the new height into effect: 360 * 1280 / 720 = 640. The width property is
    // still 1280, so here the height decides.
    EXPECT_EQ(Scale(1280, 720), std::make_pair(640, 360));
}

TEST_F(DownScaleTest, UnreadableCapsLeaveTheFilterAlone)
{
    Start(1280, 720);
    // Valid caps first, so that the filter holds a known size that wrong handling of the bad caps
    // would replace.
    EXPECT_EQ(Scale(1920, 1080), std::make_pair(1280, 720));
    GstCaps* before = FilterCaps();
    GstPad* sink = gst_element_get_static_pad(h_->element, "sink");
    // Straight to the pad's event function: the pad's own checks would refuse these caps first.
    for (const char* caps : {"video/x-raw,width=1920,height=1080", "video/x-raw,format=I420,width=0,height=0",
                             "video/x-raw,format=I420,width=1920,height=0,framerate=25/1"}) {
        GstEvent* event = gst_event_new_caps(gst_caps_from_string(caps));
        // The event function takes over the event, so it is not released here.
        GST_PAD_EVENTFUNC(sink)(sink, GST_OBJECT(h_->element), event);
        GstCaps* after = FilterCaps();
        EXPECT_TRUE(gst_caps_is_equal(before, after)) << caps;
        gst_caps_unref(after);
    }
    gst_object_unref(sink);
    gst_caps_unref(before);
}

// One raw frame with a texture on every plane, so that any scaling of
// the chroma shows; `stride` above 0 pads plane 0's rows and says so in a video meta.
GstBuffer* TexturedFrame(GstVideoFormat format, int width, int height, int stride = 0)
{
    GstVideoInfo info;
    gst_video_info_set_format(&info, format, width, height);
    if (stride > 0) {
        // The extra bytes of plane 0: 1920x1080 with a stride of 2048 grows by 128 * 1080 =
        // 138240. The later planes and the total size must move by the same amount, or the planes
        // would overlap.
        const gsize grow = gsize(stride - GST_VIDEO_INFO_PLANE_STRIDE(&info, 0)) * height;
        GST_VIDEO_INFO_PLANE_STRIDE(&info, 0) = stride;
        for (guint p = 1; p < GST_VIDEO_INFO_N_PLANES(&info); p++)
            GST_VIDEO_INFO_PLANE_OFFSET(&info, p) += grow;
        GST_VIDEO_INFO_SIZE(&info) += grow;
    }
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    // Caps do not carry strides. Without the meta a receiver would work out rows of the default
    // length and read a sheared picture.
    if (stride > 0)
        gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, format, width, height,
                                       GST_VIDEO_INFO_N_PLANES(&info), info.offset, info.stride);
    GstVideoFrame frame;
    gst_video_frame_map(&frame, &info, buffer, GST_MAP_WRITE);
    for (guint p = 0; p < GST_VIDEO_FRAME_N_PLANES(&frame); p++) {
        auto* data = static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
        const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, p);
        // Counted in bytes, not samples, so that interleaved chroma is filled completely: plane 1
        // of a 1920 wide NV12 frame has 960 samples 2 bytes apart, 1920 bytes.
        const int bytes = GST_VIDEO_FRAME_COMP_WIDTH(&frame, p) * GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, p);
        // Slopes and a 16-byte checkerboard change along both axes, and p * 50 sets the planes
        // apart. Sums wrap to a byte: at x=16,y=0 plane 0 holds 112 + 90 = 202, plane 1 252, and
        // plane 2 302 - 256 = 46.
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < bytes; x++)
                data[y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p) + x] =
                    guint8(x * 7 + y * 13 + (x * y) % 31 + p * 50 + ((x / 16 + y / 16) % 2) * 90);
    }
    gst_video_frame_unmap(&frame);
    return buffer;
}

// The planes of the frame that left `h`, row by row without padding, and its caps.
struct Scaled {
    // Kept as text, so that one comparison covers the size, the format and the other fields.
    std::string caps;
    std::vector<std::vector<guint8>> planes;
};

Scaled PullScaled(GstHarness* h)
{
    Scaled out;
    GstBuffer* buffer = gst_harness_pull(h);
    GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
    GstVideoInfo info;
    GstVideoFrame frame;
    // The checks run in this order because each one needs the results of those before it. On
    // failure the result stays empty, and the caller's check for at least two planes then ends the
    // test.
    if (!buffer || !caps || !gst_video_info_from_caps(&info, caps) ||
        !gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
        ADD_FAILURE() << "no readable frame";
    } else {
        gchar* text = gst_caps_to_string(caps);
        out.caps = text;
        g_free(text);
        for (guint p = 0; p < GST_VIDEO_FRAME_N_PLANES(&frame); p++) {
            std::vector<guint8> plane;
            const auto* data = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
            const int bytes = GST_VIDEO_FRAME_COMP_WIDTH(&frame, p) * GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, p);
            for (int y = 0; y < GST_VIDEO_FRAME_COMP_HEIGHT(&frame, p); y++) {
                const guint8* row = data + y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
                // Copies the visible bytes and skips the rest of the stride, so two frames with
                // different padding still compare equal.
                plane.insert(plane.end(), row, row + bytes);
            }
            out.planes.push_back(std::move(plane));
        }
        gst_video_frame_unmap(&frame);
    }
    if (caps)
        gst_caps_unref(caps);
    if (buffer)
        gst_buffer_unref(buffer);
    return out;
}

struct LumaCase {
    const char* label;
    GstVideoFormat format;
    int in_w, in_h;
    int stride;     // 0: the format's own
    bool lumaAlone; // only the luma plane is scaled, the chroma is grey
};

// What oxuvqd reads, the luma plane, is the same bytes with and without
// "luma-only"; the chroma is grey only where the luma alone was scaled.
TEST(DownScaleLumaOnly, LumaAsTheFullScalingGivesIt)
{
    // The luma is expected to be scaled alone when an I420 picture shrinks with its ratio intact.
    // The other rows each break one part of that: 1280x720 needs no scaling, 704x576 grows,
    // 1080x1920 ends at 406 instead of the exact 405, and NV12 has its chroma interleaved in a
    // single plane.
    const LumaCase cases[] = {
        {"1080p", GST_VIDEO_FORMAT_I420, 1920, 1080, 0, true},
        {"1080p, padded rows", GST_VIDEO_FORMAT_I420, 1920, 1080, 2048, true},
        {"2160p", GST_VIDEO_FORMAT_I420, 3840, 2160, 0, true},
        {"4:3", GST_VIDEO_FORMAT_I420, 1280, 960, 0, true},
        {"same size", GST_VIDEO_FORMAT_I420, 1280, 720, 0, false},
        {"upscale", GST_VIDEO_FORMAT_I420, 704, 576, 0, false},
        {"borders", GST_VIDEO_FORMAT_I420, 1080, 1920, 0, false},
        {"not I420", GST_VIDEO_FORMAT_NV12, 1920, 1080, 0, false},
    };
    for (const LumaCase& c : cases) {
        SCOPED_TRACE(c.label);
        GstVideoInfo info;
        gst_video_info_set_format(&info, c.format, c.in_w, c.in_h);
        // The denominator is already 1, so this makes 25/1.
        info.fps_n = 25;
        GstCaps* caps = gst_video_info_to_caps(&info);
        Scaled got[2];
        // The bool doubles as the index: got[0] is the full scaling and got[1] the luma-only one.
        // A new harness for each run keeps state from passing between them.
        for (bool luma : {false, true}) {
            GstHarness* h = gst_harness_new("oxuvideodownscale");
            g_object_set(h->element, "width", 1280, "height", 720, "luma-only", luma, nullptr);
            // The harness takes over a reference to the caps; the extra one keeps them alive for
            // the second run and for the release after the loop.
            gst_harness_set_src_caps(h, gst_caps_ref(caps));
            ASSERT_EQ(gst_harness_push(h, TexturedFrame(c.format, c.in_w, c.in_h, c.stride)), GST_FLOW_OK);
            got[luma] = PullScaled(h);
            gst_harness_teardown(h);
        }
        gst_caps_unref(caps);
        const Scaled& full = got[0];
        const Scaled& luma = got[1];
        // A listener downstream must not be able to tell the two modes apart by the caps.
        EXPECT_EQ(luma.caps, full.caps);
        ASSERT_EQ(luma.planes.size(), full.planes.size());
        ASSERT_GE(full.planes.size(), 2u);
        EXPECT_TRUE(luma.planes[0] == full.planes[0]) << "luma differs";
        for (size_t p = 1; p < full.planes.size(); p++) {
            // 128 is the neutral value of 8-bit chroma, so a plane full of it has no colour at
            // all.
            if (c.lumaAlone)
                EXPECT_EQ(luma.planes[p], std::vector<guint8>(full.planes[p].size(), 128)) << "plane " << p;
            else
                EXPECT_TRUE(luma.planes[p] == full.planes[p]) << "plane " << p;
        }
    }
}

} // namespace
