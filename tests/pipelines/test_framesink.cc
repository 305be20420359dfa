// The frame-sink template, run over every copy built so far: each is its own
// type and behaves alike in properties, state errors, last message, preroll,
// events and queries.

#include <gst/base/gstbasesink.h>
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace {

// One row of expectations per sink element. The copies share their behaviour, so a row carries
// just what tells them apart, and a new copy joins all the parameterised tests by adding a row.
struct Copy {
    const char* factory;
    const char* type;
    // Name of the GType behind the "state-error" property. GObject type names are unique within a
    // process, so copies loaded side by side need their own enum name as well as their own class
    // name.
    const char* enumType;
    const char* longName;
};

// The long name is not derived from the factory name: in the third row the factory is
// oxutargetdetsink while the long name is oxuoxutargetdetsink.
const Copy kCopies[] = {
    {"oxuvfssink", "GstVfsSink", "GstVfsSinkStateError", "oxuvfssink"},
    {"oxuvqdwrapsink", "GstVqdwrapSink", "GstVqdwrapSinkStateError", "oxuvqdwrapsink"},
    {"oxutargetdetsink", "GstOxutargetdetSink", "GstOxutargetdetSinkStateError", "oxuoxutargetdetsink"},
};

class FrameSinkTest : public ::testing::TestWithParam<Copy> {
protected:
    // Returns a new element for the caller to release, or null after recording a failure.
    // ASSERT_NE cannot be used in a function that returns a value, so a test that must stop on
    // null checks again itself.
    GstElement* Make()
    {
        GstElement* e = gst_element_factory_make(GetParam().factory, nullptr);
        EXPECT_NE(e, nullptr) << GetParam().factory;
        return e;
    }
};

TEST_P(FrameSinkTest, IdentityOfTheCopy)
{
    GstElement* e = Make();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(G_OBJECT_TYPE_NAME(e), GetParam().type);
    EXPECT_EQ(g_type_parent(G_OBJECT_TYPE(e)), GST_TYPE_BASE_SINK);
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(e), "state-error");
    ASSERT_NE(pspec, nullptr);
    EXPECT_STREQ(g_type_name(pspec->value_type), GetParam().enumType);
    GstElementFactory* f = gst_element_get_factory(e);
    EXPECT_STREQ(gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_LONGNAME), GetParam().longName);
    EXPECT_STREQ(gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_KLASS), "Filter/Effect/Video");
    EXPECT_STREQ(gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_DESCRIPTION), "video storage");
    EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(f)), GST_RANK_NONE);
    GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(e), "sink");
    ASSERT_NE(templ, nullptr);
    // Unlike the borrowed pspec, factory and template above, these caps come with a reference that
    // has to be dropped.
    GstCaps* caps = gst_pad_template_get_caps(templ);
    EXPECT_TRUE(gst_caps_is_any(caps));
    gst_caps_unref(caps);
    EXPECT_NE(g_signal_lookup("handoff", G_OBJECT_TYPE(e)), 0u);
    EXPECT_NE(g_signal_lookup("preroll-handoff", G_OBJECT_TYPE(e)), 0u);
    gst_object_unref(e);
}

TEST_P(FrameSinkTest, Defaults)
{
    GstElement* e = Make();
    // g_object_get writes through these pointers according to the property's type, so the C types
    // must match; the enum "state-error" arrives as a gint. The trailing null ends the argument
    // list.
    gboolean sync, silent, dump, handoffs, drop, push, pull;
    gint channel, num, state_error;
    gchar* last;
    g_object_get(e, "sync", &sync, "silent", &silent, "dump", &dump, "signal-handoffs", &handoffs,
                 "drop-out-of-segment", &drop, "can-activate-push", &push, "can-activate-pull", &pull, "channel",
                 &channel, "num-buffers", &num, "state-error", &state_error, "last-message", &last, nullptr);
    EXPECT_FALSE(sync) << "the frame sinks never wait for the clock";
    EXPECT_TRUE(silent);
    EXPECT_FALSE(dump);
    EXPECT_FALSE(handoffs);
    EXPECT_TRUE(drop);
    EXPECT_TRUE(push);
    EXPECT_FALSE(pull);
    EXPECT_EQ(channel, 0);
    EXPECT_EQ(num, -1);
    EXPECT_EQ(state_error, 0);
    EXPECT_EQ(last, nullptr);
    gst_object_unref(e);
}

// Each "state-error" value fails exactly its own transition, with the error message.
TEST_P(FrameSinkTest, StateErrorFailsExactlyItsTransition)
{
    // Step n goes from walk[n - 1] to walk[n], so the step number equals the "state-error" value
    // that should block it. With value 3, steps 1 and 2 succeed and PAUSED to PLAYING fails,
    // giving failedAt 3. Value 0 gets through all six steps and leaves failedAt at 0.
    const GstState walk[] = {GST_STATE_NULL,   GST_STATE_READY, GST_STATE_PAUSED, GST_STATE_PLAYING,
                             GST_STATE_PAUSED, GST_STATE_READY, GST_STATE_NULL};
    for (int value = 0; value <= 6; value++) {
        GstElement* e = Make();
        // With async on, a sink without data answers READY to PAUSED with ASYNC and waits for a
        // preroll buffer that nobody sends here. Turning it off lets a step finish inside
        // gst_element_set_state.
        g_object_set(e, "async", FALSE, "state-error", value, nullptr);
        // An element outside a pipeline has no bus, and its error message would be lost. The
        // element takes its own reference, so ours is released separately below.
        GstBus* bus = gst_bus_new();
        gst_element_set_bus(e, bus);
        int failedAt = 0;
        for (int step = 1; step <= 6; step++) {
            if (gst_element_set_state(e, walk[step]) == GST_STATE_CHANGE_FAILURE) {
                failedAt = step;
                break;
            }
        }
        EXPECT_EQ(failedAt, value) << "state-error " << value;
        GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        if (value == 0) {
            EXPECT_EQ(m, nullptr);
        } else {
            ASSERT_NE(m, nullptr) << "state-error " << value;
            GError* err = nullptr;
            gchar* debug = nullptr;
            gst_message_parse_error(m, &err, &debug);
            EXPECT_TRUE(g_error_matches(err, GST_CORE_ERROR, GST_CORE_ERROR_STATE_CHANGE));
            // GStreamer puts the source position and object path before the text, so just the end
            // of the debug string is compared.
            EXPECT_TRUE(g_str_has_suffix(debug, "\nErroring out on state change as requested")) << debug;
            g_clear_error(&err);
            g_free(debug);
            gst_message_unref(m);
        }
        // Value 6 would refuse READY to NULL a second time, and an element has to reach NULL
        // before its last reference is dropped.
        g_object_set(e, "state-error", 0, nullptr);
        gst_element_set_state(e, GST_STATE_NULL);
        gst_element_set_bus(e, nullptr);
        gst_object_unref(bus);
        gst_object_unref(e);
    }
}

// An unset property becomes "(null)", because a std::string must not be built from a null pointer.
// The string from g_object_get is the caller's copy and is freed here.
std::string LastMessage(GstElement* e)
{
    gchar* s = nullptr;
    g_object_get(e, "last-message", &s, nullptr);
    std::string out = s ? s : "(null)";
    g_free(s);
    return out;
}

GstHarness* Harness(const char* factory)
{
    GstHarness* h = gst_harness_new(factory);
    gst_harness_set_src_caps_str(h, "video/x-raw");
    return h;
}

TEST_P(FrameSinkTest, LastMessageSilentPrerollEventSinkMessageAndReset)
{
    GstHarness* silent = Harness(GetParam().factory);
    EXPECT_EQ(gst_harness_push(silent, gst_buffer_new_allocate(nullptr, 40, nullptr)), GST_FLOW_OK);
    gst_harness_push_event(silent, gst_event_new_flush_start());
    EXPECT_EQ(LastMessage(silent->element), "(null)");
    gst_harness_teardown(silent);

    GstHarness* h = Harness(GetParam().factory);
    g_object_set(h->element, "silent", FALSE, nullptr);
    EXPECT_EQ(gst_harness_push(h, gst_buffer_new_allocate(nullptr, 40, nullptr)), GST_FLOW_OK);
    // Still the preroll text although the same push goes on to render the buffer: rendering leaves
    // last-message as it is.
    EXPECT_EQ(LastMessage(h->element), "preroll   ******* ");

    gchar* name = gst_element_get_name(h->element);
    std::string pads = std::string("(") + name + ":sink)";
    g_free(name);
    gst_harness_push_event(
        h, gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM, gst_structure_new("probe", "n", G_TYPE_INT, 1, nullptr)));
    std::string ev = LastMessage(h->element);
    // Searching backwards from position 0 can match at the start alone, so a result of 0 means
    // "begins with". The pad part is built from the element's name, which is generated at run
    // time.
    EXPECT_EQ(ev.rfind("event   ******* " + pads + " E (type: custom-downstream (", 0), 0u) << ev;
    EXPECT_NE(ev.find("probe, n=(int)1"), std::string::npos) << ev;

    GstMessage* msg = gst_message_new_element(nullptr, gst_structure_new("note", nullptr, nullptr));
    gst_harness_push_event(h, gst_event_new_sink_message("note", msg));
    gst_message_unref(msg);
    std::string mm = LastMessage(h->element);
    // The type is printed as a number: GST_MESSAGE_ELEMENT is 1 << 15, so the text reads "type:
    // 32768, note;".
    gchar* prefix = g_strdup_printf("message ******* %s M (type: %d, note;", pads.c_str(), GST_MESSAGE_ELEMENT);
    EXPECT_EQ(mm.rfind(prefix, 0), 0u) << mm;
    g_free(prefix);

    gst_element_set_state(h->element, GST_STATE_NULL);
    EXPECT_EQ(LastMessage(h->element), "(null)") << "cleared at READY to NULL";
    gst_harness_teardown(h);
}

TEST_P(FrameSinkTest, ReadyToNullFailureKeepsTheLastMessage)
{
    GstHarness* h = Harness(GetParam().factory);
    g_object_set(h->element, "silent", FALSE, nullptr);
    gst_harness_push(h, gst_buffer_new_allocate(nullptr, 40, nullptr));
    // Value 6 is READY to NULL. The steps down to READY succeed and the last one fails, so the
    // text that a successful step would clear is kept.
    g_object_set(h->element, "state-error", 6, nullptr);
    EXPECT_EQ(gst_element_set_state(h->element, GST_STATE_NULL), GST_STATE_CHANGE_FAILURE);
    EXPECT_NE(LastMessage(h->element), "(null)");
    g_object_set(h->element, "state-error", 0, nullptr);
    gst_harness_teardown(h);
}

struct LogLines {
    std::mutex lock;
    std::vector<std::string> lines;
    // GStreamer calls this in whichever thread logs, hence the lock. It is static to fit the C
    // callback type, and the object comes in through the user pointer.
    static void Collect(GstDebugCategory* cat, GstDebugLevel level, const gchar*, const gchar*, gint, GObject*,
                        GstDebugMessage* message, gpointer self)
    {
        if (level != GST_LEVEL_DEBUG || g_strcmp0(gst_debug_category_get_name(cat), "fakesink") != 0)
            return;
        auto* l = static_cast<LogLines*>(self);
        std::lock_guard<std::mutex> hold(l->lock);
        l->lines.push_back(gst_debug_message_get(message));
    }
};

TEST_P(FrameSinkTest, NumBuffersZeroAnswersPrerollWithEos)
{
    // Registered by address, so it has to stay alive until the log function is removed. After that
    // the lines are read without the lock.
    LogLines log;
    gst_debug_set_threshold_for_name("fakesink", GST_LEVEL_DEBUG);
    gst_debug_add_log_function(LogLines::Collect, &log, nullptr);

    GstHarness* h = Harness(GetParam().factory);
    // The harness has already started the sink, so it goes back to NULL to have the limit in place
    // before it is started again.
    gst_element_set_state(h->element, GST_STATE_NULL);
    g_object_set(h->element, "num-buffers", 0, nullptr);
    gst_harness_play(h);
    EXPECT_EQ(gst_harness_push(h, gst_buffer_new()), GST_FLOW_EOS);
    gst_harness_teardown(h);

    gst_debug_remove_log_function(LogLines::Collect);
    gst_debug_set_threshold_for_name("fakesink", GST_LEVEL_NONE);
    bool seen = false;
    for (const auto& l : log.lines)
        seen = seen || l == "we are EOS";
    EXPECT_TRUE(seen);

    // Nothing counts buffers: one is not a limit.
    GstHarness* one = Harness(GetParam().factory);
    gst_element_set_state(one->element, GST_STATE_NULL);
    g_object_set(one->element, "num-buffers", 1, nullptr);
    gst_harness_play(one);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(gst_harness_push(one, gst_buffer_new()), GST_FLOW_OK);
    gst_harness_teardown(one);
}

TEST_P(FrameSinkTest, PrerollHandoffOncePerPrerollHandoffNever)
{
    GstHarness* h = Harness(GetParam().factory);
    g_object_set(h->element, "signal-handoffs", TRUE, nullptr);
    int prerolls = 0, handoffs = 0;
    g_signal_connect(h->element, "preroll-handoff",
                     G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer n) { ++*static_cast<int*>(n); }),
                     &prerolls);
    g_signal_connect(h->element, "handoff",
                     G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer n) { ++*static_cast<int*>(n); }),
                     &handoffs);
    // The first buffer prerolls the sink and fires "preroll-handoff"; the other two go straight to
    // rendering, which emits nothing even with "signal-handoffs" on.
    for (int i = 0; i < 3; i++)
        gst_harness_push(h, gst_buffer_new_allocate(nullptr, 40, nullptr));
    EXPECT_EQ(prerolls, 1);
    EXPECT_EQ(handoffs, 0);
    gst_harness_teardown(h);
}

TEST_P(FrameSinkTest, SeekingQueryAnswersNotSeekable)
{
    GstHarness* h = Harness(GetParam().factory);
    GstQuery* q = gst_query_new_seeking(GST_FORMAT_TIME);
    EXPECT_TRUE(gst_pad_peer_query(h->srcpad, q));
    GstFormat fmt;
    // These start values differ from the expected answer (TRUE against FALSE, 1 against 0 and -1),
    // so a field the sink left unset cannot pass.
    gboolean seekable = TRUE;
    gint64 start = 1, end = 1;
    gst_query_parse_seeking(q, &fmt, &seekable, &start, &end);
    EXPECT_EQ(fmt, GST_FORMAT_TIME);
    EXPECT_FALSE(seekable);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, -1);
    gst_query_unref(q);
    gst_harness_teardown(h);
}

// The factory name becomes the end of the test name, as in
// Copies/FrameSinkTest.Defaults/oxuvfssink. gtest accepts letters, digits and underscores there,
// and the names must be unique.
INSTANTIATE_TEST_SUITE_P(Copies, FrameSinkTest, ::testing::ValuesIn(kCopies),
                         [](const testing::TestParamInfo<Copy>& i) { return std::string(i.param.factory); });

TEST(VfsSinkTest, AcceptsAnyBuffer)
{
    GstHarness* h = gst_harness_new("oxuvfssink");
    gst_harness_set_src_caps_str(h, "video/x-raw");
    EXPECT_EQ(gst_harness_push(h, gst_buffer_new()), GST_FLOW_OK);
    EXPECT_EQ(gst_harness_push(h, gst_buffer_new_allocate(nullptr, 10, nullptr)), GST_FLOW_OK);
    EXPECT_EQ(gst_harness_push(h, gst_buffer_new_allocate(nullptr, 100000, nullptr)), GST_FLOW_OK);
    gst_harness_teardown(h);
}

} // namespace
