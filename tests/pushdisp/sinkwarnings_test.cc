// What a user sees when a frame sink or its sub-pipeline fails: one WARNING
// message of the sink on the application's bus per cause (and, for a
// sub-pipeline's error, one line on standard error), with real pipelines fed
// video from GStreamer's encoders (framed, or as a parser hands it on), a
// private dbus-daemon and an nginx RTMP server; the pipeline still reaches
// NULL promptly.

#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gst/common/oxumessage.h"
#include "gst/push/oxurtmppush.h"
#include "tests/common/approot.h"
#include "tests/common/buswarnings.h"
#include "tests/common/debuglog.h"
#include "tests/common/encodedclip.h"
#include "tests/common/oxuevents.h"
#include "tests/common/outputcapture.h"
#include "tests/common/pacedfeeder.h"
#include "tests/common/privatebus.h"
#include "tests/common/rtmpserver.h"
#include "tests/common/waituntil.h"

namespace {

using namespace std::chrono_literals;

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". Zero means that the part is absent.
size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// An element factory leaves the registry while this lives, as if its plug-in were not installed.
class WithoutFactory {
public:
    // The lookup hands over a reference of its own, which keeps the feature alive once the
    // registry has dropped it, so the destructor can put the same object back. A name that no
    // feature has, such as the empty one, gives null, and the object then does nothing. registry_
    // must stay declared before feature_, since the lookup uses it.
    explicit WithoutFactory(const char* name)
        : registry_(gst_registry_get()), feature_(gst_registry_lookup_feature(registry_, name))
    {
        if (feature_)
            gst_registry_remove_feature(registry_, feature_);
    }
    ~WithoutFactory()
    {
        if (!feature_)
            return;
        // The registry takes its own reference here, so the one held since the lookup is released
        // afterwards, not before.
        gst_registry_add_feature(registry_, feature_);
        gst_object_unref(feature_);
    }
    // False when there was nothing to remove. A test should check it, or a machine that lacks the
    // plug-in anyway goes unnoticed.
    bool Removed() const { return feature_ != nullptr; }

private:
    GstRegistry* registry_;
    GstPluginFeature* feature_;
};

// No X display for the process while it lives.
class WithoutDisplay {
public:
    WithoutDisplay()
    {
        const char* d = g_getenv("DISPLAY");
        // Kept apart from the text, so that a DISPLAY set to an empty string is restored as empty
        // and an unset one stays unset.
        had_ = d != nullptr;
        if (had_)
            saved_ = d;
        // The value has been copied by now; the pointer from g_getenv may not outlive a change to
        // the environment.
        g_unsetenv("DISPLAY");
    }
    ~WithoutDisplay()
    {
        if (had_)
            g_setenv("DISPLAY", saved_.c_str(), TRUE);
    }

private:
    bool had_;
    std::string saved_;
};

// What the case takes away, or (kDeepVideo, kUnframed) what video it feeds.
enum class Lack { kNothing, kLibav, kDlStreamer, kDisplay, kDeepVideo, kUnframed };

// The clip's access units as a parser hands them on, without the sources' framing.
std::vector<GstBuffer*> Unframed(const oxutest::EncodedClip& clip)
{
    // Each call makes fresh copies, because pushing a buffer into appsrc gives it away while the
    // clip is played several times. The buffers carry no timestamps.
    std::vector<GstBuffer*> buffers;
    for (const oxutest::AccessUnit& u : clip.units)
        buffers.push_back(gst_buffer_new_memdup(u.data.data(), u.data.size()));
    return buffers;
}

// One row of the table below: how to build the sink, what to take away, and what its single
// warning must look like. Placeholders are replaced only where they are the whole property value,
// not inside a longer string.
struct WarningCase {
    const char* name;
    const char* factory;
    // "{bus}" stands for the bus address, "{approot}" for an application root with the model files.
    std::vector<std::pair<const char*, std::string>> properties;
    Lack lack;
    // The domain and code are compared exactly, whereas each entry of textHas need only occur
    // somewhere in the warning's text.
    GQuark domain;
    int code;
    std::vector<std::string> textHas;
    const char* stderrHas; // printed once; null: nothing of it is asked
};

// The clips and the application root are made once for the suite because encoding is slow and the
// tests only read them. The message bus is an ordinary member, so each test gets a new one and no
// service name carries over from one test to the next.
class SinkWarnings : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        clip_ = new oxutest::EncodedClip(oxutest::EncodeClip({}));
        oxutest::ClipSpec deep;
        deep.format = "Y444_10LE"; // 10-bit 4:4:4, which the video-quality chain cannot take
        deepClip_ = new oxutest::EncodedClip(oxutest::EncodeClip(deep));
        appRoot_ = new oxutest::AppRoot;
    }
    static void TearDownTestSuite()
    {
        delete clip_;
        delete deepClip_;
        delete appRoot_;
    }
    // Pointers, so that nothing is encoded during static initialisation; the objects exist only
    // between SetUpTestSuite and TearDownTestSuite.
    static oxutest::EncodedClip* clip_;
    static oxutest::EncodedClip* deepClip_;
    static oxutest::AppRoot* appRoot_;
    oxutest::PrivateBus bus;
};
oxutest::EncodedClip* SinkWarnings::clip_ = nullptr;
oxutest::EncodedClip* SinkWarnings::deepClip_ = nullptr;
oxutest::AppRoot* SinkWarnings::appRoot_ = nullptr;

// Each case builds appsrc and one sink, plays video until a warning arrives, plays the clip once
// more to provoke a duplicate, stops the pipeline, and only then compares what was collected. A
// failed ASSERT ends the whole test, so the cases after it do not run; a failed EXPECT lets them
// go on.
TEST_F(SinkWarnings, OneWarningPerCauseAndThePipelineStillStops)
{
    // Fifty frames make two seconds at 25 frames a second, the step by which the start time moves
    // on between plays below.
    ASSERT_EQ(clip_->units.size(), 50u);
    ASSERT_EQ(deepClip_->units.size(), 50u);
    ASSERT_TRUE(appRoot_->Ok());
    // Normally nothing listens on port 1 of the loopback address, so the connection is refused at
    // once and the case need not wait for a network timeout.
    const char* const noServer = "rtmp://127.0.0.1:1/live/nowhere";
    const WarningCase cases[] = {
        {"video quality without a token",
         "oxuvqdwrapsink",
         {{"busaddr", "{bus}"}},
         Lack::kNothing,
         GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_SETTINGS,
         {"\"token\""},
         nullptr},
        {"video quality with no bus behind its address",
         "oxuvqdwrapsink",
         {{"busaddr", "unix:path=/nonexistent/bus"}, {"token", "warn_nobus"}},
         Lack::kNothing,
         GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_OPEN_READ_WRITE,
         {"\"unix:path=/nonexistent/bus\"", "\"warn_nobus\""},
         "[oxuctl] no message bus connection for warn_nobus"},
        {"video quality with a token that names no service",
         "oxuvqdwrapsink",
         {{"busaddr", "{bus}"}, {"token", "warn-badtoken"}},
         Lack::kNothing,
         GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_SETTINGS,
         {"\"warn-badtoken\""},
         "[oxuctl] identifier \"warn-badtoken\""},
        {"RTMP push without a url",
         "oxurtmppushsink",
         {{"busaddr", "{bus}"}, {"token", "warn_nourl"}},
         Lack::kNothing,
         GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_SETTINGS,
         {"\"url\""},
         nullptr},
        {"RTMP server unreachable",
         "oxurtmppushsink",
         {{"busaddr", "{bus}"}, {"token", "warn_unreachable"}, {"url", noServer}},
         Lack::kNothing,
         GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_OPEN_READ, // the domain and code rtmp2sink gives
         {"rtmp2sink", "Could not connect to 127.0.0.1"},
         "Could not connect to 127.0.0.1"},
        {"RTMP url of another scheme",
         "oxurtmppushsink",
         {{"busaddr", "{bus}"}, {"token", "warn_scheme"}, {"url", "http://127.0.0.1:1/live/nowhere"}},
         Lack::kNothing,
         GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_FAILED,
         {"rtmp2sink", "Host is not set"},
         "Host is not set"},
        {"input in another framing",
         "oxuvqdwrapsink",
         {{"busaddr", "{bus}"}, {"token", "warn_unframed"}},
         Lack::kUnframed,
         GST_STREAM_ERROR,
         GST_STREAM_ERROR_WRONG_TYPE,
         {"caps \"video/x-h264, stream-format=(string)byte-stream", "oxuvesksrc and oxuveskmp4src"},
         nullptr},
        {"libav not installed",
         "oxuvqdwrapsink",
         {{"busaddr", "{bus}"}, {"token", "warn_nolibav"}},
         Lack::kLibav,
         GST_CORE_ERROR,
         GST_CORE_ERROR_MISSING_PLUGIN,
         {"H.264 decoder"},
         "\"avdec_h264\""},
        {"a stream the chain cannot take",
         "oxuvqdwrapsink",
         {{"busaddr", "{bus}"}, {"token", "warn_deep"}},
         Lack::kDeepVideo,
         GST_STREAM_ERROR,
         GST_STREAM_ERROR_FORMAT,
         {"H.264 High 4:4:4 profile, 4:4:4 chroma, 10-bit", "it takes 8-bit 4:2:0 video"},
         "it takes 8-bit 4:2:0 video"},
        {"target detection without fps",
         "oxutargetdetsink",
         {{"busaddr", "{bus}"}, {"token", "warn_nofps"}, {"approot", "/nonexistent/oxu-app"}},
         Lack::kNothing,
         GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_SETTINGS,
         {"\"fps\""},
         nullptr},
        {"target detection without its model files",
         "oxutargetdetsink",
         {{"busaddr", "{bus}"}, {"token", "warn_nomodel"}, {"approot", "/nonexistent/oxu-app"}, {"fps", "2.0"}},
         Lack::kNothing,
         GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_NOT_FOUND, // the domain and code gvadetect gives
         {"gvadetect", "/nonexistent/oxu-app/modules/ai/model/0001/FP16/model.xml"},
         "/nonexistent/oxu-app/modules/ai/model/0001/FP16/model.xml"},
        {"DL Streamer not installed",
         "oxutargetdetsink",
         {{"busaddr", "{bus}"}, {"token", "warn_nogva"}, {"approot", "/nonexistent/oxu-app"}, {"fps", "2.0"}},
         Lack::kDlStreamer,
         GST_CORE_ERROR,
         GST_CORE_ERROR_MISSING_PLUGIN,
         {"\"gvadetect\""},
         "\"gvadetect\""},
        {"target detection at an fps that is not a number",
         "oxutargetdetsink",
         {{"busaddr", "{bus}"}, {"token", "warn_fpstext"}, {"approot", "{approot}"}, {"fps", "12fps"}},
         Lack::kNothing,
         GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_SETTINGS,
         {"\"fps\"", "\"12fps\"", "runs at 12 frames a second"},
         nullptr},
        {"target detection with display where no display opens",
         "oxutargetdetsink",
         {{"busaddr", "{bus}"},
          {"token", "warn_nodisplay"},
          {"approot", "{approot}"},
          {"fps", "2.0"},
          {"display", "true"}},
         Lack::kDisplay,
         GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_OPEN_WRITE,
         {"\"display\"", "DISPLAY is not set", "goes on without a window"},
         nullptr},
        {"no X display",
         "oxudispsink",
         {},
         Lack::kDisplay,
         GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_WRITE,
         {"ximagesink", "display"},
         "Could not open display"},
    };
    for (const WarningCase& c : cases) {
        // For the other cases the name is empty, which matches no feature, so the guard is idle.
        // Both guards stand before the sink is made and last until the end of this round, so the
        // factory or display is missing for the sink's whole life and is back for the next case,
        // even after an early return.
        WithoutFactory missing(c.lack == Lack::kLibav ? "avdec_h264" : c.lack == Lack::kDlStreamer ? "gvadetect" : "");
        // Constructing a WithoutDisplay already clears the variable, so the cases that keep their
        // display must hold a null pointer instead.
        std::unique_ptr<WithoutDisplay> noDisplay(c.lack == Lack::kDisplay ? new WithoutDisplay : nullptr);
        if (c.lack == Lack::kLibav || c.lack == Lack::kDlStreamer) {
            ASSERT_TRUE(missing.Removed());
        }
        // Capturing starts before the elements exist, so that lines printed while they are created
        // or configured are counted too.
        oxutest::StderrCapture err;
        GstElement* pipeline = gst_pipeline_new(nullptr);
        GstElement* src = gst_element_factory_make("appsrc", nullptr);
        GstElement* sink = gst_element_factory_make(c.factory, nullptr);
        for (const auto& p : c.properties) {
            const std::string& value = p.second == "{bus}"       ? bus.Address()
                                       : p.second == "{approot}" ? appRoot_->Path()
                                                                 : p.second;
            // Converts the text to the property's own type, which lets the table hold every value
            // as a string.
            gst_util_set_object_arg(G_OBJECT(sink), p.first, value.c_str());
        }
        // Announces the plain byte-stream caps that the expected warning of this case quotes.
        if (c.lack == Lack::kUnframed)
            gst_util_set_object_arg(G_OBJECT(src), "caps", "video/x-h264,stream-format=byte-stream,alignment=au");
        // The bin takes over the floating references of both elements, so releasing the pipeline
        // at the end releases them as well.
        gst_bin_add_many(GST_BIN(pipeline), src, sink, nullptr);
        gst_element_link(src, sink);
        GstBus* appBus = gst_element_get_bus(pipeline);
        std::vector<oxutest::BusWarning> warnings;
        {
            gst_element_set_state(pipeline, GST_STATE_PLAYING);
            // The sink posts at a buffer: the two-second clip plays again and again
            // until it has warned (a loaded machine may take longer to fail), then
            // once more, which brings no second warning.
            uint64_t second = 1700000000;
            // Starts one pass of the clip on a new feeder. The start time moves on by the clip's
            // length, so framed passes follow each other without overlap: 1700000000, then
            // 1700000002. The feeder's callback uses src, so the feeder must be gone before the
            // pipeline is released; the enclosing block sees to that.
            auto play = [&] {
                auto feeder = std::make_unique<oxutest::PacedFeeder>(
                    [src](GstBuffer* b) { gst_app_src_push_buffer(GST_APP_SRC(src), b); },
                    c.lack == Lack::kUnframed
                        ? Unframed(*clip_)
                        : oxutest::FrameClip(c.lack == Lack::kDeepVideo ? *deepClip_ : *clip_, second, 0));
                second += 2;
                return feeder;
            };
            auto feeder = play();
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            // If the deadline passes, the loop just ends with no warnings; the test still stops
            // the pipeline and then fails on the count.
            while (warnings.empty() && std::chrono::steady_clock::now() < deadline) {
                oxutest::TakeWarnings(appBus, warnings, 100 * GST_MSECOND);
                // A new pass starts only when the last one is done; otherwise two feeders would
                // push into the same appsrc and mix their frames.
                if (warnings.empty() && feeder->Done())
                    feeder = play();
            }
            ASSERT_TRUE(oxutest::WaitUntil([&] { return feeder->Done(); }, 10000)) << c.name;
            // By now the cause has been reported, so this whole further pass meets the same
            // failure and would bring out a repeated warning.
            feeder = play();
            ASSERT_TRUE(oxutest::WaitUntil([&] { return feeder->Done(); }, 10000)) << c.name;
        }
        // Has to come before the change to NULL, because a pipeline by default flushes its bus on
        // the way there and unread messages would be lost.
        oxutest::TakeWarnings(appBus, warnings);

        gst_element_set_state(pipeline, GST_STATE_NULL);
        GstState state = GST_STATE_VOID_PENDING;
        // The five seconds are the bound on a prompt stop: a streaming thread or sub-pipeline that
        // hangs shows up here as a result other than success.
        EXPECT_EQ(gst_element_get_state(pipeline, &state, nullptr, 5 * GST_SECOND), GST_STATE_CHANGE_SUCCESS) << c.name;
        EXPECT_EQ(state, GST_STATE_NULL) << c.name;
        gst_object_unref(appBus);
        gst_object_unref(pipeline); // finalizes the sink and with it the front
        // Read after the release, so that a line repeated during teardown also counts against the
        // single one allowed.
        std::string printed = err.Text();

        // Must be an ASSERT, since the next line reads the first element.
        ASSERT_EQ(warnings.size(), 1u) << c.name;
        const oxutest::BusWarning& w = warnings[0];
        EXPECT_EQ(w.domain, c.domain) << c.name << ": " << g_quark_to_string(w.domain);
        EXPECT_EQ(w.code, c.code) << c.name;
        for (const std::string& part : c.textHas)
            EXPECT_NE(w.text.find(part), std::string::npos) << c.name << ": " << w.text;
        if (c.stderrHas) {
            // Counts occurrences, not lines, so a text that appears twice within one printed line
            // fails too.
            EXPECT_EQ(Occurrences(printed, c.stderrHas), 1u) << c.name << ": " << printed;
        }
    }
}

// An outage of the RTMP server: one warning and one line on standard error
// however often the watchdog rebuilds meanwhile; once the server is back the
// push runs again, and the next outage is warned of afresh.
TEST_F(SinkWarnings, RtmpOutageWarnsOncePerOutage)
{
    // At 25 frames a second, 1500 frames last 60 seconds, so one feeder keeps video flowing
    // through both outages without a restart.
    oxutest::ClipSpec spec;
    spec.frames = 1500; // a minute: more than the test needs
    oxutest::EncodedClip clip = oxutest::EncodeClip(spec);
    ASSERT_EQ(clip.units.size(), 1500u);
    int port;
    {
        oxutest::RtmpServer probe; // a port where an RTMP server listened and no longer does
        port = probe.Port();
    }
    oxutest::BusClient client(bus.Address());
    // Subscribed before the front exists, so that its events cannot be missed.
    client.Watch("org.Vesk.OxuCtl.Gst", "OxuEvent");
    // The clock given to the watchdog, which moves only when the test adds to it. It is atomic
    // because the front may read it from another thread, and it is declared outside the front's
    // block so that it outlives the front.
    std::atomic<time_t> now{1000};
    OxuFrontTiming timing;
    timing.watch.now = [&] { return now.load(); };
    oxutest::DebugLog log("oxusubpl", GST_LEVEL_DEBUG);
    oxutest::StderrCapture err;
    // The closing quote is left out on purpose of matching: an element name that goes on after
    // "rtmp2sink" is found as well.
    const std::string lineOf = "Sub-pipeline element \"rtmp2sink";

    oxutest::WarningPoster poster;
    size_t warnings = 0;
    std::string first;
    {
        OxuRTMPPush front(bus.Address(), "warn_outage", "rtmp://127.0.0.1:" + std::to_string(port) + "/live/outage",
                          timing);
        // The count is a running total, not the number of new warnings: the test expects 1, still
        // 1 after the rebuilds, and 2 after the second outage.
        auto take = [&] { return warnings = poster.Take(front.Warnings()).size(); };
        // Declared after the front, so it is destroyed first and its callback does not push into a
        // front that is gone.
        oxutest::PacedFeeder feeder([&front](GstBuffer* b) { oxutest::PushFramed(front, b); },
                                    oxutest::FrameClip(clip, 1700000000, 0));
        ASSERT_TRUE(oxutest::WaitUntil([&] { return take() == 1; }, 10000));
        first = poster.Take(front.Warnings())[0].text;

        // Three rebuilds, each failing again: logged, not warned of.
        for (int i = 1; i <= 3; i++) {
            // Moves the watchdog's time on by seven seconds without waiting for them. Each step
            // waits for its own rebuild to fail before the next, so that several steps cannot
            // merge into one rebuild.
            now += 7;
            ASSERT_TRUE(oxutest::WaitUntil(
                [&] {
                    // Recounted over the whole log at each poll, so round i waits for i messages
                    // in total, not for one new message.
                    int again = 0;
                    for (const std::string& m : log.Messages())
                        again += m.find("still failing") != std::string::npos;
                    return again >= i;
                },
                10000))
                << "rebuild " << i;
        }
        EXPECT_EQ(take(), 1u);
        EXPECT_EQ(oxutest::CountLines(err.Text(), "[tav] " + lineOf), 1) << err.Text();

        {
            // Takes the port the front has been trying all along, so the next rebuild can connect
            // with the same url.
            oxutest::RtmpServer back(port);
            now += 7;
            // The server may leave only after the push has been reported online; if it left
            // sooner, its going would still belong to the first outage and bring no second
            // warning.
            ASSERT_TRUE(oxutest::WaitForEvents(
                client, [](const auto& docs) { return oxutest::CountDocs(docs, "status", "{\"online\":true}") > 0; },
                20s));
        } // the server goes away while the push runs
        // The clock stands still here at 1028 (1000 and four steps of seven), so the warning has
        // to come without another step of the watchdog's time.
        ASSERT_TRUE(oxutest::WaitUntil([&] { return take() == 2; }, 15000));
    }
    // Checked after the front has been destroyed, so the two lines, one for each outage, include
    // whatever its shutdown printed.
    EXPECT_EQ(oxutest::CountLines(err.Text(), "[tav] " + lineOf), 2) << err.Text();
    EXPECT_NE(first.find("Could not connect"), std::string::npos) << first;
}

} // namespace
