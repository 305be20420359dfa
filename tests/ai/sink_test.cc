// oxutargetdetsink: its six properties and when it builds its front, which
// differs between a property set (all six) and a buffer (the four strings).

#include <gst/check/gstharness.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "gst/ai/oxutargetdetect.h"
#include "gst/gstoxutargetdetsink.h"
#include "tests/common/framebuilder.h"

namespace {

// No bus answers here: the front's control service reports that once and goes on.
const char* const kNoBus = "unix:path=/nonexistent/oxu-test-bus";

// Looks into the sink's own struct to see whether the front exists yet. The pointer is borrowed
// and null until the front is built, and must not be used once the sink is gone.
OxuTargetDetect* Front(GstElement* sink)
{
    return reinterpret_cast<GstOxutargetdetSink*>(sink)->front;
}

TEST(TargetDetSinkProperties, NamesTypesAndDefaults)
{
    GstElement* sink = gst_element_factory_make("oxutargetdetsink", nullptr);
    ASSERT_NE(sink, nullptr);
    // Ids, nicks and blurbs are compared exactly, so renumbering or rewording a property means
    // changing its row here too.
    const struct {
        const char* name;
        guint id;
        GType type;
        const char* nick;
        const char* blurb;
        bool mutablePlaying;
    } rows[] = {
        {"target", 11, G_TYPE_INT, "target", "1(person vehicle) 2(vehicle) 3(face) 4(hat head)", false},
        {"display", 12, G_TYPE_BOOLEAN, "display", "display target video", true},
        {"fps", 13, G_TYPE_STRING, "fps", "process fps float string 0.5/1.0/2.0/7.0/25.0", false},
        {"approot", 14, G_TYPE_STRING, "app root", "application root path", false},
        {"busaddr", 15, G_TYPE_STRING, "dbus address", "dbus address(tcp:host=127.0.0.1,port=12434)", false},
        {"token", 16, G_TYPE_STRING, "vesk token", "token of the camera", false},
    };
    for (const auto& r : rows) {
        GParamSpec* p = g_object_class_find_property(G_OBJECT_GET_CLASS(sink), r.name);
        ASSERT_NE(p, nullptr) << r.name;
        EXPECT_EQ(p->param_id, r.id) << r.name;
        EXPECT_EQ(G_PARAM_SPEC_VALUE_TYPE(p), r.type) << r.name;
        EXPECT_STREQ(g_param_spec_get_nick(p), r.nick) << r.name;
        EXPECT_STREQ(g_param_spec_get_blurb(p), r.blurb) << r.name;
        // Masking and comparing with the full mask asks for both the read and the write flag; a
        // plain test for non-zero would pass with one of them.
        EXPECT_EQ((p->flags & G_PARAM_READWRITE), G_PARAM_READWRITE) << r.name;
        EXPECT_EQ((p->flags & GST_PARAM_MUTABLE_PLAYING) != 0, r.mutablePlaying) << r.name;
    }
    GParamSpecInt* target = G_PARAM_SPEC_INT(g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "target"));
    EXPECT_EQ(target->minimum, -1);
    EXPECT_EQ(target->maximum, G_MAXINT);
    EXPECT_EQ(target->default_value, 0) << "declared 0";
    gint value = 0;
    // The variables start with values other than the expected ones, so a read that wrote nothing
    // would be noticed.
    gboolean display = TRUE;
    gchar* fps = nullptr;
    g_object_get(sink, "target", &value, "display", &display, "fps", &fps, nullptr);
    // The declared default and the value of a new sink differ on purpose in this test: the
    // property's description says 0, a fresh instance reads 1.
    EXPECT_EQ(value, 1) << "reads 1 until set";
    EXPECT_FALSE(display);
    EXPECT_EQ(fps, nullptr);
    g_free(fps);
    // An explicit 0 is kept as 0 and not turned back into the initial 1.
    g_object_set(sink, "target", 0, nullptr);
    g_object_get(sink, "target", &value, nullptr);
    EXPECT_EQ(value, 0);
    gst_object_unref(sink);
}

// Sets the properties one call at a time in the order given, because the front may be built in the
// middle of the list, at the property that completes the set. A name it does not know is skipped
// without a failure.
void SetAll(GstElement* sink, const std::vector<std::string>& names, const std::string& token)
{
    for (const std::string& n : names) {
        if (n == "target")
            g_object_set(sink, "target", 3, nullptr);
        else if (n == "display")
            g_object_set(sink, "display", FALSE, nullptr);
        else if (n == "approot")
            g_object_set(sink, "approot", "/opt/app", nullptr);
        else if (n == "busaddr")
            g_object_set(sink, "busaddr", kNoBus, nullptr);
        else if (n == "token")
            g_object_set(sink, "token", token.c_str(), nullptr);
        else if (n == "fps")
            g_object_set(sink, "fps", "2.0", nullptr);
    }
}

TEST(TargetDetSinkCreation, AtTheSixthPropertyOrAtABufferWithTheFourStrings)
{
    // With all six set, the front is there whichever property comes last. Without display, or
    // without display and target, it takes a buffer, and the missing ones keep their initial
    // values, target 1 and display off. If fps or approot is missing, even a buffer builds
    // nothing, and the row's target and display are not looked at.
    const struct {
        const char* name;
        std::vector<std::string> set;
        bool builtBySetting; // front there before any buffer
        bool builtByBuffer;  // front there after one framed buffer
        int target;
        bool display;
    } rows[] = {
        {"all six, display last", {"approot", "busaddr", "token", "fps", "target", "display"}, true, true, 3, false},
        {"all six, approot last", {"target", "display", "busaddr", "token", "fps", "approot"}, true, true, 3, false},
        {"five: no display", {"approot", "busaddr", "token", "fps", "target"}, false, true, 3, false},
        {"the four strings", {"approot", "busaddr", "token", "fps"}, false, true, 1, false},
        {"no fps", {"approot", "busaddr", "token", "target", "display"}, false, false, 0, false},
        {"no approot", {"busaddr", "token", "fps", "target", "display"}, false, false, 0, false},
    };
    int n = 0;
    for (const auto& r : rows) {
        GstHarness* h = gst_harness_new("oxutargetdetsink");
        gst_harness_set_src_caps_str(h, "application/x-oxu");
        // The counter gives the rows the tokens targetdet_creation_0 to targetdet_creation_5, so
        // no two fronts of this test share one.
        SetAll(h->element, r.set, "targetdet_creation_" + std::to_string(n++));
        EXPECT_EQ(Front(h->element) != nullptr, r.builtBySetting) << r.name;
        // The push succeeds whether or not a front exists, so an incomplete set of properties does
        // not stop the stream. The harness takes over the buffer.
        EXPECT_EQ(gst_harness_push(h, oxutest::MakeFrameBuffer({}, {1, 2, 3})), GST_FLOW_OK) << r.name;
        // Read again, as the push may just have built the front.
        OxuTargetDetect* front = Front(h->element);
        EXPECT_EQ(front != nullptr, r.builtByBuffer) << r.name;
        if (front) {
            EXPECT_EQ(front->Conf().target, r.target) << r.name;
            EXPECT_EQ(front->Conf().display, r.display) << r.name;
            EXPECT_EQ(front->Conf().approot, "/opt/app") << r.name;
            EXPECT_EQ(front->Conf().fps, "2.0") << r.name;
        }
        gst_harness_teardown(h);
    }
}

TEST(TargetDetSinkCreation, LaterSettingsAreReportedButDoNotReachTheFront)
{
    // A bare element without harness or buffer: setting the properties is enough to build the
    // front.
    GstElement* sink = gst_element_factory_make("oxutargetdetsink", nullptr);
    SetAll(sink, {"approot", "busaddr", "token", "fps", "target", "display"}, "targetdet_later");
    OxuTargetDetect* front = Front(sink);
    ASSERT_NE(front, nullptr);
    // The sink stores and reports the new values, while the front keeps the configuration it was
    // built with.
    g_object_set(sink, "display", TRUE, "target", 2, "fps", "25.0", nullptr);
    gboolean display = FALSE;
    gint target = 0;
    gchar* fps = nullptr;
    g_object_get(sink, "display", &display, "target", &target, "fps", &fps, nullptr);
    EXPECT_TRUE(display);
    EXPECT_EQ(target, 2);
    EXPECT_STREQ(fps, "25.0");
    g_free(fps);
    // The same pointer as before shows that the front was not replaced by a new one either.
    EXPECT_EQ(Front(sink), front);
    EXPECT_FALSE(front->Conf().display);
    EXPECT_EQ(front->Conf().target, 3);
    EXPECT_EQ(front->Conf().fps, "2.0");
    gst_object_unref(sink);
}

TEST(TargetDetSinkRender, BadHeaderPrintsTheSinksLine)
{
    GstHarness* h = gst_harness_new("oxutargetdetsink");
    gst_harness_set_src_caps_str(h, "application/x-oxu");
    // Capturing starts after the harness is set up, so what it holds is the output of the push.
    // The comparison takes the whole text, and one more printed line would fail it.
    testing::internal::CaptureStdout();
    // No property is set, so there is no front and the line comes from the sink itself. Ten bytes
    // of unset memory serve as the bad header, and the flow result stays OK.
    EXPECT_EQ(gst_harness_push(h, gst_buffer_new_allocate(nullptr, 10, nullptr)), GST_FLOW_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "src/gst/gstoxutargetdetsink.cc--655 32\n");
    gst_harness_teardown(h);
}

} // namespace
