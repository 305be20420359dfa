// oxuvqd through GstHarness: verdicts on raw I420 frames, frames it must leave alone,
// and the ALLOCATION answer that asks upstream for video metas.
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include <glib/gstdio.h>
#include <unistd.h>

#include "gst/common/oxumeta.h"

namespace {

using Luma = std::function<uint8_t(guint x, guint y)>;

uint8_t Grey(guint, guint)
{
    return 128;
}

// Squares of 16 pixels: x=0,y=0 gives 0, x=16,y=0 gives 255 and x=16,y=16 gives 0 again, so half
// the picture is bright and has hard edges.
uint8_t Checkerboard(guint x, guint y)
{
    return ((x / 16 + y / 16) & 1) ? 255 : 0;
}

// Noise on the left, flat grey on the right: contrast differs from block to block.
uint8_t HalfNoise(guint x, guint y)
{
    // The products wrap in 32 bits, which is defined for unsigned values, and the cast keeps the
    // low byte: x=1,y=0 gives 177 and x=1,y=1 gives 134. The border is fixed at 320, which is half
    // the picture only at a width of 640.
    return x < 320 ? uint8_t((x * 2654435761u) ^ (y * 40503u)) : 128;
}

// An I420 frame with a video meta. A padded layout puts junk before the luma plane
// and at the end of each of its rows, so that reading it as packed sees other pixels.
GstBuffer* MakeFrame(guint width, guint height, const Luma& luma, guint pad = 0)
{
    // With pad 64 and width 1280 the luma starts at byte 4096 and its rows are 1344 bytes apart;
    // with pad 0 the planes follow each other without gaps.
    const guint offset = pad ? 4096 : 0;
    const gint stride = gint(width + pad);
    const gsize luma_size = gsize(stride) * height;
    // Halves are rounded up so that an odd width or height still has chroma for its last column or
    // row.
    const gsize chroma_size = gsize((width + 1) / 2) * ((height + 1) / 2);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, offset + luma_size + 2 * chroma_size, nullptr);
    GstMapInfo map;
    EXPECT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_WRITE));
    // Seeded from the size, so a given size gets the same junk on each run.
    std::mt19937 rng(width * 7 + height);
    // The whole buffer is filled with junk first; the luma loop then overwrites just the visible
    // pixels, which leaves the junk in the lead and in the row tails.
    for (gsize i = 0; i < map.size; ++i)
        map.data[i] = uint8_t(rng());
    for (guint y = 0; y < height; ++y)
        for (guint x = 0; x < width; ++x)
            map.data[offset + gsize(y) * stride + x] = luma(x, y);
    std::memset(map.data + offset + luma_size, 128, 2 * chroma_size);
    gst_buffer_unmap(buffer, &map);
    gsize offsets[GST_VIDEO_MAX_PLANES] = {offset, offset + luma_size, offset + luma_size + chroma_size};
    gint strides[GST_VIDEO_MAX_PLANES] = {stride, gint((width + 1) / 2), gint((width + 1) / 2)};
    // The meta carries the real offsets and strides. A reader that ignored it would take junk for
    // picture in the padded layout.
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420, width, height, 3,
                                   offsets, strides);
    return buffer;
}

struct Verdicts {
    bool has_meta;
    gboolean blur, black;
};

class OxuVqdTest : public testing::Test {
protected:
    void SetUp() override
    {
        h_ = gst_harness_new("oxuvqd");
        ASSERT_NE(h_, nullptr);
        // A test that pushes frames of another size has to set matching caps first.
        gst_harness_set_src_caps_str(h_, "video/x-raw,format=I420,width=1280,height=720,framerate=1/1");
    }
    void TearDown() override { gst_harness_teardown(h_); }

    // Pushes one frame and returns what the element attached to it.
    Verdicts Push(GstBuffer* frame)
    {
        // The push takes over the caller's reference, so a test that still needs the buffer
        // afterwards must take its own reference before.
        EXPECT_EQ(gst_harness_push(h_, frame), GST_FLOW_OK);
        GstBuffer* out = gst_harness_pull(h_);
        EXPECT_NE(out, nullptr);
        // Both verdicts start as FALSE; has_meta is what tells a frame without a meta from one
        // judged negative.
        Verdicts v{gst_buffer_get_custom_meta(out, OXU_META_NAME) != nullptr, FALSE, FALSE};
        OxuMetaGetVerdicts(out, &v.blur, &v.black);
        gst_buffer_unref(out);
        return v;
    }

    GstHarness* h_ = nullptr;
};

TEST_F(OxuVqdTest, UniformGreyIsBlurredAndBlack)
{
    // The verdicts are expected from the very first frame and must hold on the following ones.
    for (int i = 0; i < 3; ++i) {
        const Verdicts v = Push(MakeFrame(1280, 720, Grey));
        EXPECT_TRUE(v.has_meta);
        EXPECT_TRUE(v.blur);
        EXPECT_TRUE(v.black);
    }
}

TEST_F(OxuVqdTest, FrameWithoutVideoMetaPassesUnchanged)
{
    GstBuffer* in = gst_buffer_new_allocate(nullptr, 1280 * 720 * 3 / 2, nullptr);
    gst_buffer_memset(in, 0, 128, 1280 * 720 * 3 / 2);
    // The push consumes one reference. This second one keeps the buffer alive, so that the pointer
    // comparison below is meaningful.
    gst_buffer_ref(in);
    ASSERT_EQ(gst_harness_push(h_, in), GST_FLOW_OK);
    GstBuffer* out = gst_harness_pull(h_);
    EXPECT_EQ(out, in);
    EXPECT_EQ(gst_buffer_get_custom_meta(out, OXU_META_NAME), nullptr);
    gst_buffer_unref(out);
    gst_buffer_unref(in);
}

TEST_F(OxuVqdTest, SmallFirstFrameLeavesEveryVerdictFalse)
{
    gst_harness_set_src_caps_str(h_, "video/x-raw,format=I420,width=128,height=96,framerate=1/1");
    Verdicts v = Push(MakeFrame(128, 96, Grey));
    EXPECT_TRUE(v.has_meta);
    EXPECT_FALSE(v.blur);
    EXPECT_FALSE(v.black);
    gst_harness_set_src_caps_str(h_, "video/x-raw,format=I420,width=1280,height=720,framerate=1/1");
    // The same grey frames raise both verdicts when they come first in a stream. Here the small
    // frame came first, and its effect is expected to outlast the change of caps.
    for (int i = 0; i < 2; ++i) {
        v = Push(MakeFrame(1280, 720, Grey));
        EXPECT_TRUE(v.has_meta);
        EXPECT_FALSE(v.blur);
        EXPECT_FALSE(v.black);
    }
}

TEST_F(OxuVqdTest, OtherSizeThanFirstKeepsOnlyTheBlackVerdict)
{
    EXPECT_TRUE(Push(MakeFrame(1280, 720, Grey)).blur);
    gst_harness_set_src_caps_str(h_, "video/x-raw,format=I420,width=640,height=360,framerate=1/1");
    Verdicts v = Push(MakeFrame(640, 360, Grey));
    EXPECT_FALSE(v.blur);
    EXPECT_TRUE(v.black);
    // At 640 pixels wide this frame is half noise and half grey: blackness must go off again,
    // while blur stays off as for the grey frame of this size.
    v = Push(MakeFrame(640, 360, HalfNoise));
    EXPECT_FALSE(v.blur);
    EXPECT_FALSE(v.black);
}

TEST_F(OxuVqdTest, PaddedStrideGivesTheSameVerdicts)
{
    for (const Luma& luma : {Luma(Grey), Luma(Checkerboard)}) {
        // Both layouts of one picture go through the same harness one after the other, so the
        // verdicts carry over from frame to frame and the order of the pictures matters.
        const Verdicts packed = Push(MakeFrame(1280, 720, luma));
        const Verdicts padded = Push(MakeFrame(1280, 720, luma, 64));
        EXPECT_TRUE(padded.has_meta);
        EXPECT_EQ(padded.blur, packed.blur);
        EXPECT_EQ(padded.black, packed.black);
    }
    // Grey first turned both alarms on, the checkerboard turned blackness off.
    const Verdicts padded = Push(MakeFrame(1280, 720, Grey, 64));
    EXPECT_TRUE(padded.blur);
    EXPECT_TRUE(padded.black);
}

TEST_F(OxuVqdTest, LumaPlaneOutsideTheBufferGetsNoVerdict)
{
    GstBuffer* frame = MakeFrame(1280, 720, Grey);
    GstVideoMeta* meta = gst_buffer_get_video_meta(frame);
    // With this stride the last row would start at 719 * 4096 = 2945024, far beyond the 1382400
    // bytes of the buffer. Push still expects the frame itself to come through with GST_FLOW_OK.
    meta->stride[0] = 4096; // rows that would run past the end of the buffer
    EXPECT_FALSE(Push(frame).has_meta);
}

TEST_F(OxuVqdTest, SharedBufferGetsItsVerdictsOnACopy)
{
    GstBuffer* in = MakeFrame(1280, 720, Grey);
    gst_buffer_ref(in); // a second holder makes the buffer read-only
    ASSERT_EQ(gst_harness_push(h_, in), GST_FLOW_OK);
    GstBuffer* out = gst_harness_pull(h_);
    ASSERT_NE(out, nullptr);
    gboolean blur = FALSE, black = FALSE;
    OxuMetaGetVerdicts(out, &blur, &black);
    EXPECT_TRUE(blur);
    EXPECT_TRUE(black);
    EXPECT_NE(out, in);
    // The other holder's buffer must not change: the verdicts belong on the copy alone.
    EXPECT_EQ(gst_buffer_get_custom_meta(in, OXU_META_NAME), nullptr);
    EXPECT_EQ(gst_buffer_peek_memory(out, 0), gst_buffer_peek_memory(in, 0)); // pixels not copied
    gst_buffer_unref(out);
    gst_buffer_unref(in);
}

TEST_F(OxuVqdTest, AllocationQueryAsksForVideoMeta)
{
    GstCaps* caps = gst_caps_from_string("video/x-raw,format=I420,width=1280,height=720,framerate=1/1");
    GstQuery* query = gst_query_new_allocation(caps, TRUE);
    // The harness's source pad is linked to the element's sink pad, so a peer query from it
    // reaches the element as a query from upstream would.
    EXPECT_TRUE(gst_pad_peer_query(h_->srcpad, query));
    guint index = 0;
    EXPECT_TRUE(gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, &index));
    gst_query_unref(query);
    gst_caps_unref(caps);
}

TEST(OxuVqdProperties, MissingFileKeepsTheOldValue)
{
    GstElement* vqd = gst_element_factory_make("oxuvqd", nullptr);
    ASSERT_NE(vqd, nullptr);
    gchar* model = nullptr;
    g_object_get(vqd, "model-file", &model, nullptr);
    EXPECT_STREQ(model, "fake");
    g_free(model);

    // Neither path exists. The model must stay "fake" and the label file, which was never set,
    // must stay null.
    g_object_set(vqd, "model-file", "/nonexistent/model.onnx", "label-file", "/nonexistent/labels.txt", nullptr);
    gchar* label = nullptr;
    g_object_get(vqd, "model-file", &model, "label-file", &label, nullptr);
    EXPECT_STREQ(model, "fake");
    EXPECT_EQ(label, nullptr);
    g_free(model);

    gchar* path = nullptr;
    // This creates an empty file. The path is expected to be taken over all the same, so existence
    // is what counts here, not a readable model.
    const gint fd = g_file_open_tmp("oxuvqd-model-XXXXXX", &path, nullptr);
    ASSERT_GE(fd, 0);
    close(fd);
    // Both properties go in one call, which shows that the path and the threshold are taken
    // together. 0.25 has an exact float value.
    g_object_set(vqd, "model-file", path, "score-threshold", 0.25f, nullptr);
    gfloat score = 0;
    g_object_get(vqd, "model-file", &model, "score-threshold", &score, nullptr);
    EXPECT_STREQ(model, path);
    EXPECT_FLOAT_EQ(score, 0.25f);
    g_free(model);
    g_unlink(path);
    g_free(path);
    gst_object_unref(vqd);
}

} // namespace
