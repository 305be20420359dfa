// The front-owning sink rules, on oxuvqdwrapsink: the header check of render,
// when the front is built, and that nothing after that reaches or replaces it.

#include <gst/check/gstharness.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "gst/gstvqdwrapsink.h"
#include "tests/common/framebuilder.h"

namespace {

// No bus answers here: the front's control service reports that once and goes on.
const char* const kNoBus = "unix:path=/nonexistent/oxu-test-bus";
// Compared whole, newline included, so a change to the line that render prints on a drop shows up
// here.
const std::string kHeaderLine = "src/gst/gstvqdwrapsink.cc--554 32\n";

// The cast holds only for an oxuvqdwrapsink instance. The pointer is borrowed, and null means that
// no front has been built yet.
OxuVqdWrapper* Front(GstElement* sink)
{
    return reinterpret_cast<GstVqdwrapSink*>(sink)->front;
}

// A framed buffer whose length word is `length` and whose payload has `payload` bytes.
GstBuffer* Framed(uint32_t length, size_t payload)
{
    // The length word is written as given and may disagree with the payload, which is how the bad
    // rows are made: Framed(9, 8) is 32 + 8 = 40 bytes whose header claims 9.
    OxuFrameHeader h{};
    h.type = OXU_FRAME_VIDEO;
    h.subtype = OXU_SUBTYPE_OTHER;
    h.length = length;
    GstBuffer* b = gst_buffer_new_allocate(nullptr, sizeof(h) + payload, nullptr);
    gst_buffer_memset(b, 0, 0, sizeof(h) + payload);
    gst_buffer_fill(b, 0, &h, sizeof(h));
    return b;
}

GstHarness* Sink(bool withFront)
{
    GstHarness* h = gst_harness_new("oxuvqdwrapsink");
    if (withFront)
        g_object_set(h->element, "busaddr", kNoBus, "token", "frontsink_header", nullptr);
    gst_harness_set_src_caps_str(h, "application/x-oxu");
    return h;
}

TEST(FrontSinkRender, HeaderCheck)
{
    struct Row {
        const char* name;
        bool front;
        // A maker rather than a buffer, because gst_harness_push takes ownership of what it is
        // given.
        GstBuffer* (*make)();
        bool dropped;
    };
    // A buffer passes when it holds the 32 header bytes and its length word equals the size minus
    // 32: for 40 bytes, 8 passes while 9 and 7 are dropped. The last two rows show that the check
    // does not depend on a front.
    const Row rows[] = {
        {"32 bytes, payload 0", true, [] { return Framed(0, 0); }, false},
        {"40 bytes, payload 8", true, [] { return Framed(8, 8); }, false},
        {"length one more", true, [] { return Framed(9, 8); }, true},
        {"length one less", true, [] { return Framed(7, 8); }, true},
        {"10 bytes", true, [] { return gst_buffer_new_allocate(nullptr, 10, nullptr); }, true},
        {"no front, well formed", false, [] { return Framed(8, 8); }, false},
        {"no front, short", false, [] { return gst_buffer_new_allocate(nullptr, 10, nullptr); }, true},
    };
    for (const Row& r : rows) {
        GstHarness* h = Sink(r.front);
        ASSERT_EQ(Front(h->element) != nullptr, r.front) << r.name;
        // A drop also returns GST_FLOW_OK, so the printed line is its only sign here. Capture
        // starts once the sink is set up, which keeps earlier output out.
        testing::internal::CaptureStdout();
        GstFlowReturn ret = gst_harness_push(h, r.make());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ret, GST_FLOW_OK) << r.name;
        EXPECT_EQ(out, r.dropped ? kHeaderLine : "") << r.name;
        gst_harness_teardown(h);
    }
}

TEST(FrontSinkCreation, BuiltWhenTheLastRequiredPropertyIsSetAndNeverAgain)
{
    GstElement* sink = gst_element_factory_make("oxuvqdwrapsink", nullptr);
    g_object_set(sink, "busaddr", kNoBus, nullptr);
    EXPECT_EQ(Front(sink), nullptr) << "busaddr alone builds nothing";
    g_object_set(sink, "token", "frontsink_creation", nullptr);
    OxuVqdWrapper* front = Front(sink);
    ASSERT_NE(front, nullptr) << "token next builds the front at once, before any buffer";

    g_object_set(sink, "busaddr", "unix:path=/nonexistent/other", nullptr);
    gchar* addr = nullptr;
    g_object_get(sink, "busaddr", &addr, nullptr);
    EXPECT_STREQ(addr, "unix:path=/nonexistent/other") << "stored and reported";
    g_free(addr);
    g_object_set(sink, "busaddr", nullptr, "token", "frontsink_other", nullptr);
    EXPECT_EQ(Front(sink), front) << "later changes do not reach or replace the front";

    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* src = gst_element_factory_make("fakesrc", nullptr);
    // A live source spares the pipeline the wait for preroll, and with "num-buffers" 0 it ends
    // without sending a buffer, so the loop below exercises state changes alone.
    g_object_set(src, "is-live", TRUE, "num-buffers", 0, nullptr);
    // The bin takes over the sink's floating reference, so releasing the pipeline at the end
    // releases the sink too, and Front must not be called on it after that.
    gst_bin_add_many(GST_BIN(pipeline), src, sink, nullptr);
    gst_element_link(src, sink);
    for (GstState s : {GST_STATE_PLAYING, GST_STATE_NULL, GST_STATE_PLAYING, GST_STATE_NULL}) {
        gst_element_set_state(pipeline, s);
        gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND);
        EXPECT_EQ(Front(sink), front) << "state " << gst_element_state_get_name(s);
    }
    gst_object_unref(pipeline);
}

} // namespace
