// The front-owning sink rules, on oxuvqdwrapsink: the header check of render,
// when the front is built, and that nothing after that reaches or replaces it.

#include <algorithm>
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "gst/gstvqdwrapsink.h"
#include "tests/common/buswarnings.h"
#include "tests/common/framebuilder.h"

namespace {

// No bus answers here: the front's control service reports that once and goes on.
const char* const kNoBus = "unix:path=/nonexistent/oxu-test-bus";
// Compared for equality with everything captured from stdout, so a second copy of the line, or any
// other printed text, fails a row as well.
const std::string kHeaderLine = "src/gst/gstvqdwrapsink.cc--554 32\n";

// Reads the element's own struct through an unchecked cast, so it may only be given an element
// made by the oxuvqdwrapsink factory. The pointer is borrowed; the tests compare it and do not
// free it.
OxuVqdWrapper* Front(GstElement* sink)
{
    return reinterpret_cast<GstVqdwrapSink*>(sink)->front;
}

// A framed buffer whose length word is `length` and whose payload has `payload` bytes.
GstBuffer* Framed(uint32_t length, size_t payload)
{
    // Header and payload size are set independently, so a row can make them disagree: Framed(9, 8)
    // is a 40-byte buffer whose header claims 9 payload bytes. Fields not named here stay zero.
    OxuFrameHeader h{};
    h.type = OXU_FRAME_VIDEO;
    h.subtype = OXU_SUBTYPE_OTHER;
    h.length = length;
    GstBuffer* b = gst_buffer_new_allocate(nullptr, sizeof(h) + payload, nullptr);
    // Newly allocated buffer memory has no defined contents; clearing it all first gives the
    // payload known bytes.
    gst_buffer_memset(b, 0, 0, sizeof(h) + payload);
    gst_buffer_fill(b, 0, &h, sizeof(h));
    return b;
}

// With withFront set, both busaddr and token are given, which is what makes the sink build its
// front; without them it stays null. The caller owns the harness and must tear it down.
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
        GstBuffer* (*make)();
        bool dropped;
    };
    // The length word has to equal the buffer size less the 32-byte header: 40 - 32 = 8 passes,
    // while 9 and 7 are dropped. The last two rows show that the check does not depend on a front.
    // Buffers are made by functions because a push takes ownership of its buffer.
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
        // Capture begins after the sink has been made, so whatever is printed while the front is
        // built stays out of the comparison.
        testing::internal::CaptureStdout();
        GstFlowReturn ret = gst_harness_push(h, r.make());
        std::string out = testing::internal::GetCapturedStdout();
        // A dropped buffer still returns OK, so one bad header does not stop the stream upstream.
        EXPECT_EQ(ret, GST_FLOW_OK) << r.name;
        EXPECT_EQ(out, r.dropped ? kHeaderLine : "") << r.name;
        gst_harness_teardown(h);
    }
}

// Input in another framing: one WARNING naming what came in and the sources
// whose framing the sink takes; the header line once for a run of such
// buffers, not once a buffer; a framed buffer ends the run.
TEST(FrontSinkRender, InputInAnotherFramingIsWarnedOfOnce)
{
    struct Row {
        const char* name;
        const char* caps; // null: none
        std::string textHas;
    };
    const Row rows[] = {
        {"caps of another stream", "video/x-h264,stream-format=avc,codec_data=(buffer)0164001fffe1",
         "caps \"video/x-h264, stream-format=(string)avc\""},
        {"no caps", nullptr, "no caps, a buffer of 40 bytes: 00 00 00 01 67 00 00 00 00 00 00 00 00 00 00 00 ..."},
    };
    for (const Row& r : rows) {
        GstHarness* h = gst_harness_new("oxuvqdwrapsink");
        g_object_set(h->element, "busaddr", kNoBus, "token", "frontsink_framing", nullptr);
        // An element in a harness has no pipeline to give it a bus, so the test supplies one to
        // collect the warnings.
        GstBus* bus = gst_bus_new();
        gst_element_set_bus(h->element, bus);
        if (r.caps)
            gst_harness_set_src_caps_str(h, r.caps);
        // At 40 bytes it is as large as Framed(8, 8), so what sets the two apart is their contents
        // and not their size.
        auto unframed = [] {
            // An Annex B access unit, as a parser hands it on.
            GstBuffer* b = gst_buffer_new_allocate(nullptr, 40, nullptr);
            gst_buffer_memset(b, 0, 0, 40);
            gst_buffer_fill(b, 0, "\x00\x00\x00\x01\x67", 5);
            return b;
        };
        testing::internal::CaptureStdout();
        for (int i = 0; i < 50; i++)
            EXPECT_EQ(gst_harness_push(h, unframed()), GST_FLOW_OK) << r.name;
        std::string run = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        // The framed buffer closes the first run; the two unframed ones after it form a second
        // run, which must print the header line once more and not twice.
        gst_harness_push(h, Framed(8, 8));
        gst_harness_push(h, unframed());
        gst_harness_push(h, unframed());
        std::string again = testing::internal::GetCapturedStdout();
        EXPECT_EQ(run, kHeaderLine) << r.name;
        EXPECT_EQ(again, kHeaderLine) << r.name;

        std::vector<oxutest::BusWarning> warnings;
        oxutest::TakeWarnings(bus, warnings);
        // The control service's warning of its missing bus is not this test's.
        warnings.erase(std::remove_if(warnings.begin(), warnings.end(),
                                      [](const oxutest::BusWarning& w) { return w.domain == GST_RESOURCE_ERROR; }),
                       warnings.end());
        // Two runs print the header line twice, yet a single warning is expected: the framed
        // buffer renews the line but not the warning.
        ASSERT_EQ(warnings.size(), 1u) << r.name;
        EXPECT_EQ(warnings[0].domain, GST_STREAM_ERROR) << r.name;
        EXPECT_EQ(warnings[0].code, GST_STREAM_ERROR_WRONG_TYPE) << r.name;
        for (const std::string& part : {r.textHas, std::string("oxuvesksrc and oxuveskmp4src")})
            EXPECT_NE(warnings[0].text.find(part), std::string::npos) << r.name << ": " << warnings[0].text;
        // The caps in the first row carry codec_data, which the warning must leave out of its
        // text.
        EXPECT_EQ(warnings[0].text.find("codec_data"), std::string::npos) << warnings[0].text;
        gst_element_set_bus(h->element, nullptr);
        gst_object_unref(bus);
        gst_harness_teardown(h);
    }
}

TEST(FrontSinkCreation, BuiltWhenTheLastRequiredPropertyIsSetAndNeverAgain)
{
    // The new element has a floating reference, which the bin takes over below. From then on the
    // pipeline owns the sink, and the final unref releases it too.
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
    // Even clearing a required property must leave the existing front in place, so the pointer is
    // compared with the first one.
    g_object_set(sink, "busaddr", nullptr, "token", "frontsink_other", nullptr);
    EXPECT_EQ(Front(sink), front) << "later changes do not reach or replace the front";

    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* src = gst_element_factory_make("fakesrc", nullptr);
    // With num-buffers 0 the source ends without sending a buffer, so the state changes alone act
    // on the sink.
    g_object_set(src, "is-live", TRUE, "num-buffers", 0, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), src, sink, nullptr);
    gst_element_link(src, sink);
    // Going up and down twice also covers a restart after NULL. The list ends in NULL because an
    // element must be in that state before its last reference goes.
    for (GstState s : {GST_STATE_PLAYING, GST_STATE_NULL, GST_STATE_PLAYING, GST_STATE_NULL}) {
        gst_element_set_state(pipeline, s);
        gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND);
        EXPECT_EQ(Front(sink), front) << "state " << gst_element_state_get_name(s);
    }
    gst_object_unref(pipeline);
}

} // namespace
