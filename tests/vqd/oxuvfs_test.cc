// oxuvfs through GstHarness: the timestamp line printed for each buffer, buffers passed
// through untouched, the ALLOCATION answer, the do-nothing actions and the stored properties.
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/debuglog.h"
#include "tests/common/outputcapture.h"

namespace {

// All bits set, so printed as a signed number an unset time reads -1, which is what the expected
// lines contain.
constexpr GstClockTime kNone = GST_CLOCK_TIME_NONE;

// Makes a 16-byte buffer without video meta, far short of the 4608 bytes of a 64x48 I420 frame:
// these tests look at times, metas and buffer identity, not at pixels. The caller owns the result
// until it is pushed.
GstBuffer* Stamped(GstClockTime pts, GstClockTime dts = kNone, GstClockTime duration = kNone)
{
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 16, nullptr);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = dts;
    GST_BUFFER_DURATION(buffer) = duration;
    return buffer;
}

// Splits what has been captured up to this call; empty output gives an empty vector, and a last
// line without a newline still counts.
std::vector<std::string> Lines(const oxutest::StdoutCapture& out)
{
    std::vector<std::string> lines;
    std::istringstream in(out.Text());
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Only the timestamp lines: queries print lines of their own.
std::vector<std::string> TimeLines(const oxutest::StdoutCapture& out)
{
    std::vector<std::string> lines = Lines(out);
    // rfind with position 0 gives 0 for a line that starts with "pts:" and a non-zero value (npos)
    // otherwise, so the bare result reads as "remove this line".
    lines.erase(std::remove_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("pts:", 0); }),
                lines.end());
    return lines;
}

// Each test gets its own harness and element, so the previous PTS that the gap is measured from
// does not carry over between tests.
class OxuVfsTest : public testing::Test {
protected:
    void SetUp() override
    {
        h_ = gst_harness_new("oxuvfs");
        ASSERT_NE(h_, nullptr);
        gst_harness_set_src_caps_str(h_, "video/x-raw,format=I420,width=64,height=48,framerate=25/1");
    }
    void TearDown() override { gst_harness_teardown(h_); }

    // Pushes each buffer and checks that the very same buffer comes out.
    void PushThrough(const std::vector<GstBuffer*>& buffers)
    {
        for (GstBuffer* in : buffers) {
            // The push takes over the reference, so from here on `in` serves only as an address to
            // compare; the reference to drop is the one the pull returns.
            ASSERT_EQ(gst_harness_push(h_, in), GST_FLOW_OK);
            GstBuffer* out = gst_harness_pull(h_);
            EXPECT_EQ(out, in);
            gst_buffer_unref(out);
        }
    }

    GstHarness* h_ = nullptr;
};

TEST_F(OxuVfsTest, PrintsTimesAndTheGapInMilliseconds)
{
    // The buffers are created once and consumed by the push, and all cases share one element, so
    // their order matters. From 80 ms back to 79 ms the difference is 2^64 - 1000000 ns, which
    // prints as 18446744073708 ms; then 79999999 - 79000000 = 999999 ns prints as 0.
    struct Case {
        const char* what;
        std::vector<GstBuffer*> buffers;
        std::vector<std::string> lines;
    } cases[] = {
        {"steady 25 fps, unset DTS and duration print -1",
         {Stamped(0), Stamped(40 * GST_MSECOND), Stamped(80 * GST_MSECOND)},
         {"pts:0 dts:-1 duration:-1  diff:0", "pts:40000000 dts:-1 duration:-1  diff:40",
          "pts:80000000 dts:-1 duration:-1  diff:40"}},
        // The gap is counted from the last PTS of the previous case: nothing resets it.
        {"going back 1 ms wraps around in unsigned arithmetic",
         {Stamped(79 * GST_MSECOND, 70 * GST_MSECOND, 40 * GST_MSECOND)},
         {"pts:79000000 dts:70000000 duration:40000000  diff:" +
          std::to_string((G_MAXUINT64 - GST_MSECOND + 1) / GST_MSECOND)}},
        {"sub-millisecond gaps truncate",
         {Stamped(79 * GST_MSECOND + 999999)},
         {"pts:79999999 dts:-1 duration:-1  diff:0"}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A capture per case keeps the lines of earlier cases out of the comparison.
        oxutest::StdoutCapture print;
        PushThrough(c.buffers);
        EXPECT_EQ(TimeLines(print), c.lines);
    }
}

TEST_F(OxuVfsTest, FirstBufferGapIsItsPtsAndUnsetPtsPrintsMinusOne)
{
    oxutest::StdoutCapture print;
    PushThrough({Stamped(3 * GST_SECOND), Stamped(kNone)});
    const std::vector<std::string> lines = TimeLines(print);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "pts:3000000000 dts:-1 duration:-1  diff:3000");
    // Only the part up to "diff:" is compared; the gap to an unset PTS is left open.
    EXPECT_EQ(lines[1].rfind("pts:-1 dts:-1 duration:-1  diff:", 0), 0u) << lines[1];
}

TEST_F(OxuVfsTest, WarnsOnlyAboutBuffersWithoutVideoMeta)
{
    oxutest::DebugLog log("oxuvfs", GST_LEVEL_WARNING);
    GstBuffer* with_meta = Stamped(0);
    gst_buffer_add_video_meta(with_meta, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420, 64, 48);
    PushThrough({with_meta});
    EXPECT_TRUE(log.Messages().empty());
    // Without one the buffer still goes through as it came.
    PushThrough({Stamped(GST_SECOND)});
    // The log still covers the first push, so this also shows that exactly one warning came from
    // both buffers.
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"missing video meta"});
}

TEST_F(OxuVfsTest, AllocationQueryAsksForVideoMetaAndIsPrinted)
{
    oxutest::StdoutCapture print;
    GstCaps* caps = gst_caps_from_string("video/x-raw,format=I420,width=64,height=48,framerate=25/1");
    GstQuery* query = gst_query_new_allocation(caps, TRUE);
    // The peer of the harness source pad is the element's sink pad, so the query arrives as it
    // would from an upstream element.
    EXPECT_TRUE(gst_pad_peer_query(h_->srcpad, query));
    guint index = 0;
    EXPECT_TRUE(gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, &index));
    gst_query_unref(query);
    gst_caps_unref(caps);
    const std::vector<std::string> lines = Lines(print);
    // The trailing space belongs to the printed line, as whole lines are compared.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "query allocation "), lines.end());
}

TEST(OxuVfsElement, StorageActionsReturnNullAndChangeNothing)
{
    GstElement* vfs = gst_element_factory_make("oxuvfs", nullptr);
    ASSERT_NE(vfs, nullptr);
    // A non-null marker that is never dereferenced: finding null afterwards proves that the
    // emission wrote a result. It is set again before each action, or the null from the previous
    // one would pass.
    GstStructure* result = reinterpret_cast<GstStructure*>(0x1);
    g_signal_emit_by_name(vfs, "add-disk", "/dev/sdz", &result);
    EXPECT_EQ(result, nullptr);
    result = reinterpret_cast<GstStructure*>(0x1);
    // The cast makes the shift 64 bits wide and passes the variadic argument at the size the
    // signal reads.
    g_signal_emit_by_name(vfs, "mkfile-length", "/tmp/x", gint64(1) << 40, &result);
    EXPECT_EQ(result, nullptr);
    result = reinterpret_cast<GstStructure*>(0x1);
    g_signal_emit_by_name(vfs, "part-mkfs", "/dev/sdz1", &result);
    EXPECT_EQ(result, nullptr);
    result = reinterpret_cast<GstStructure*>(0x1);
    g_signal_emit_by_name(vfs, "part-mount", 1, "/mnt/x", &result);
    EXPECT_EQ(result, nullptr);

    gchar* model = nullptr;
    gfloat score = 0;
    g_object_get(vfs, "model-file", &model, "score-threshold", &score, nullptr);
    EXPECT_STREQ(model, "fake");
    EXPECT_FLOAT_EQ(score, 0.6f);
    g_free(model);
    gst_object_unref(vfs);
}

TEST(OxuVfsElement, MissingModelFileIsWarnedAboutAndKept)
{
    oxutest::DebugLog log("oxuvfs", GST_LEVEL_WARNING);
    GstElement* vfs = gst_element_factory_make("oxuvfs", nullptr);
    ASSERT_NE(vfs, nullptr);
    // Both properties go in one call, so the check below also shows that the refused path does not
    // keep the threshold from being stored.
    g_object_set(vfs, "model-file", "/nonexistent/model.onnx", "iou-threshold", 0.9f, nullptr);
    gchar* model = nullptr;
    gfloat iou = 0;
    g_object_get(vfs, "model-file", &model, "iou-threshold", &iou, nullptr);
    EXPECT_STREQ(model, "fake");
    EXPECT_FLOAT_EQ(iou, 0.9f);
    g_free(model);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Model file '/nonexistent/model.onnx' not found!"});
    gst_object_unref(vfs);
}

} // namespace
