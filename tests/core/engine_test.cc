// The engine stand-in: bus delivery on the pipeline's own thread, dispatch by
// message type, teardown with messages in flight, factory kinds, property
// setters and the logger.
#include <gst/gst.h>
#include <gst/video/videooverlay.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine-standin/oxuutility.h"
#include "engine-standin/tavfactory.h"
#include "engine-standin/tavgstbus.h"
#include "engine-standin/tavgstelem.h"
#include "engine-standin/tavgstpipeline.h"

namespace {

// Drives the pipeline, bus, element, factory and log classes with real GStreamer elements and
// checks what comes out. Most bus tests share one path: a Recorder goes to a TavGstPipeline,
// messages are posted, the test thread blocks in WaitFor until a chosen delivery is there, deletes
// the pipeline and then judges the recorded list. A message is reduced to a plain Delivery inside
// the callback, so later checks need no live message. Recorders are declared before the pipeline
// is created and outlive its deletion, because teardown itself still delivers.
struct Delivery {
    std::string slot;
    std::string name; // structure name, or the message type's name
    std::thread::id thread;
    bool pipelineReachedNull = false;
    bool pipelineReachedPlaying = false;
};

// Records every message it is handed; the test thread waits on it.
class Recorder : public TavGstBusMsgHandler {
public:
    void OnHandleStateChanged(GstBus*, TavGstMsg* msg) override
    {
        Delivery d = Make("state", msg);
        // Both states are asked while the message is in hand, and only the answers are kept. The
        // other slots leave both flags false.
        d.pipelineReachedNull = msg->IsInState(GST_STATE_NULL);
        d.pipelineReachedPlaying = msg->IsInState(GST_STATE_PLAYING);
        Add(d);
    }
    void OnHandleError(GstBus*, TavGstMsg* msg) override { Add(Make("error", msg)); }
    void OnHandleEOS(GstBus*, TavGstMsg* msg) override { Add(Make("eos", msg)); }
    void OnHandleOther(GstBus*, TavGstMsg* msg) override { Add(Make("other", msg)); }
    void OnHandleDurationChange(GstBus*, TavGstMsg* msg) override { Add(Make("duration", msg)); }
    void OnHandleApplication(GstBus*, TavGstMsg* msg) override { Add(Make("application", msg)); }
    void OnHandleElement(GstBus*, TavGstMsg* msg) override { Add(Make("element", msg)); }
    void OnHandleBuffering(GstBus*, TavGstMsg* msg) override { Add(Make("buffering", msg)); }
    void OnHandleClockLost(GstBus*, TavGstMsg* msg) override { Add(Make("clocklost", msg)); }

    // Waits (bounded) until `done` holds for the deliveries so far.
    template <typename Pred> bool WaitFor(Pred done, int seconds = 10)
    {
        // The predicate runs with mutex_ held, so it must use the list it is given: calling
        // Deliveries() or ElementNames() from it would lock the same mutex twice. It is checked
        // before the first wait, so earlier deliveries count. A timeout returns false.
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return done(deliveries_); });
    }

    std::vector<Delivery> Deliveries()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy, so callers can walk it while the pipeline's thread goes on appending.
        return deliveries_;
    }

    // Names of the element messages, in delivery order.
    std::vector<std::string> ElementNames()
    {
        std::vector<std::string> out;
        for (const Delivery& d : Deliveries())
            if (d.slot == "element")
                out.push_back(d.name);
        return out;
    }

private:
    static Delivery Make(const char* slot, TavGstMsg* msg)
    {
        Delivery d;
        d.slot = slot;
        const GstStructure* s = msg->GetStructure();
        const char* label = s ? gst_structure_get_string(s, "label") : nullptr;
        // A message without a structure or without a "label" field falls back to its type's name:
        // a posted label "m7" is recorded as "m7", a plain EOS as "eos".
        d.name = label ? label : GST_MESSAGE_TYPE_NAME(msg->GetMessage());
        // Make runs inside the callback, so this is the delivering thread, not the one that
        // posted.
        d.thread = std::this_thread::get_id();
        return d;
    }
    void Add(const Delivery& d)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        deliveries_.push_back(d);
        // Comes after the push, so a woken waiter sees the new entry when it runs its predicate
        // again.
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Delivery> deliveries_;
};

// Takes the list rather than the Recorder so that it can run inside a WaitFor predicate, where the
// mutex is already held.
bool HasElement(const std::vector<Delivery>& ds, const std::string& name)
{
    for (const Delivery& d : ds)
        if (d.slot == "element" && d.name == name)
            return true;
    return false;
}

// Element messages carry their label in a field: every new structure name
// would be a new quark.
void PostElementMessage(GstElement* from, const std::string& label)
{
    // The post takes over the message, and the message its structure, so nothing is released here.
    gst_element_post_message(
        from, gst_message_new_element(GST_OBJECT(from),
                                      gst_structure_new("tav-test", "label", G_TYPE_STRING, label.c_str(), nullptr)));
}

TEST(EngineBus, HandlersGetElementAndStateMessagesOnThePipelinesThread)
{
    Recorder owner;
    // On the heap, so that the test picks the moment of destruction while the recorder is still
    // alive.
    auto* pl = new TavGstPipeline(owner);
    TavGstElem* src = TavGstElem::Create("fakesrc");
    TavGstElem* sink = TavGstElem::Create("fakesink");
    ASSERT_NE(src, nullptr);
    ASSERT_NE(sink, nullptr);
    src->SetProperty("is-live", true);
    EXPECT_TRUE(pl->ElementAdd(src));
    EXPECT_TRUE(pl->ElementAdd(sink));
    // Linking comes after both adds, as GStreamer expects linked elements to sit under a common
    // parent.
    ASSERT_TRUE(gst_element_link(src->GetGstElement(), sink->GetGstElement()));
    pl->SetPipelineState(GST_STATE_PLAYING);
    PostElementMessage(sink->GetGstElement(), "probe");

    // Nothing iterates the default main context: the pipeline's own thread delivers.
    EXPECT_TRUE(owner.WaitFor([](const std::vector<Delivery>& ds) {
        // The two conditions may be met by different deliveries in either order: the probe is
        // posted without waiting for PLAYING to be reached.
        bool playing = false;
        for (const Delivery& d : ds)
            playing = playing || d.pipelineReachedPlaying;
        return playing && HasElement(ds, "probe");
    }));
    delete pl;

    std::vector<Delivery> ds = owner.Deliveries();
    ASSERT_FALSE(ds.empty());
    for (const Delivery& d : ds) {
        EXPECT_NE(d.thread, std::this_thread::get_id());
        // Comparing with the first entry shows that one single thread made every delivery,
        // including those during teardown.
        EXPECT_EQ(d.thread, ds.front().thread);
    }
    // The way down to NULL reached the handler before the destructor returned.
    EXPECT_TRUE(ds.back().pipelineReachedNull);
}

TEST(EngineBus, EveryHandlerGetsEveryMessageInOrder)
{
    Recorder owner, second, third;
    auto* pl = new TavGstPipeline(owner);
    // Added before anything is posted, so these two can be held to the same full sequence as the
    // owner, which came in through the constructor.
    pl->GetBus().AddMessageHandler(&second);
    pl->GetBus().AddMessageHandler(&third);
    TavGstElem* sink = TavGstElem::Create("fakesink");
    ASSERT_NE(sink, nullptr);
    pl->ElementAdd(sink);

    std::vector<std::string> sent;
    for (int i = 0; i < 50; i++) {
        // Doubles as the expected result: "m0" to "m49" in posting order.
        sent.push_back("m" + std::to_string(i));
        PostElementMessage(sink->GetGstElement(), sent.back());
    }
    // Each recorder is waited for separately, since "m49" reaching one handler does not mean that
    // the others have had it yet.
    for (Recorder* r : {&owner, &second, &third})
        EXPECT_TRUE(r->WaitFor([](const std::vector<Delivery>& ds) { return HasElement(ds, "m49"); }));
    delete pl;
    // Comparing whole vectors catches a lost, repeated or reordered message alike.
    for (Recorder* r : {&owner, &second, &third})
        EXPECT_EQ(r->ElementNames(), sent);
}

// Pairs a Recorder slot tag with a builder. The builder returns a new message that the bus takes
// over when it is posted; being a plain function pointer, it accepts only lambdas without
// captures.
struct SlotCase {
    const char* slot;
    GstMessage* (*make)(GstObject* src);
};

TEST(EngineBus, EachMessageTypeReachesItsSlot)
{
    // The order matters: entry i is later compared with delivery i. The latency message stands for
    // types without a callback of their own and belongs in "other".
    const SlotCase cases[] = {
        {"eos", [](GstObject* s) { return gst_message_new_eos(s); }},
        {"error",
         [](GstObject* s) {
             GError* e = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "failed");
             GstMessage* m = gst_message_new_error(s, e, "debug");
             // The message holds its own copy of the error.
             g_error_free(e);
             return m;
         }},
        {"application",
         [](GstObject* s) { return gst_message_new_application(s, gst_structure_new_empty("tav-test")); }},
        {"element", [](GstObject* s) { return gst_message_new_element(s, gst_structure_new_empty("tav-test")); }},
        {"buffering", [](GstObject* s) { return gst_message_new_buffering(s, 50); }},
        {"clocklost",
         [](GstObject* s) {
             GstClock* clock = gst_system_clock_obtain();
             GstMessage* m = gst_message_new_clock_lost(s, clock);
             // The message keeps its own reference on the clock.
             gst_object_unref(clock);
             return m;
         }},
        {"duration", [](GstObject* s) { return gst_message_new_duration_changed(s); }},
        {"other", [](GstObject* s) { return gst_message_new_latency(s); }},
    };
    Recorder owner;
    auto* pl = new TavGstPipeline(owner);
    GstBus* bus = pl->GetBus().GetGstBus();
    for (const SlotCase& c : cases)
        gst_bus_post(bus, c.make(GST_OBJECT(pl->GetPipeline())));
    // Marks the end of the series. The element case above has no label and is recorded as
    // "element", so it cannot be mistaken for "last".
    gst_bus_post(
        bus, gst_message_new_element(nullptr, gst_structure_new("tav-test", "label", G_TYPE_STRING, "last", nullptr)));
    EXPECT_TRUE(owner.WaitFor([](const std::vector<Delivery>& ds) { return HasElement(ds, "last"); }));
    delete pl;

    std::vector<Delivery> ds = owner.Deliveries();
    // Stops before ds[i] could run past the end. More entries than cases are normal, because the
    // end marker follows them.
    ASSERT_GE(ds.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(ds[i].slot, cases[i].slot) << "message " << i;
}

// Messages keep coming from another thread while the pipeline is destroyed:
// nothing may crash, leak or reach a handler after the destructor returns.
// The posting thread keeps the GstPipeline alive, as it must: a bin's handler
// of its children's messages holds no reference on the bin, so a post racing
// with the bin's finalization would reach freed memory inside GStreamer.
TEST(EngineBus, TeardownWithMessagesInFlight)
{
    // Repeated because each round can interleave the posts and the deletion differently.
    for (int round = 0; round < 20; round++) {
        Recorder owner, extra;
        auto* pl = new TavGstPipeline(owner);
        pl->GetBus().AddMessageHandler(&extra);
        TavGstElem* sink = TavGstElem::Create("fakesink");
        ASSERT_NE(sink, nullptr);
        pl->ElementAdd(sink);
        // A reference of the test's own, so the posting thread can still use the sink after the
        // pipeline is deleted.
        GstElement* poster = GST_ELEMENT(gst_object_ref(sink->GetGstElement()));
        GstPipeline* posterBin = GST_PIPELINE(gst_object_ref(pl->GetPipeline()));
        pl->SetPipelineState(GST_STATE_PLAYING);

        std::thread flood([poster] {
            for (int i = 0; i < 500; i++)
                PostElementMessage(poster, "flood");
        });
        // Waits for the first flood delivery, so that the deletion starts once the flood is under
        // way.
        owner.WaitFor([](const std::vector<Delivery>& ds) { return HasElement(ds, "flood"); });
        delete pl;
        // Counted as soon as the destructor has returned. The rest of the flood is posted before
        // the second count, so a late delivery would make the two differ.
        size_t after = owner.Deliveries().size();
        flood.join(); // posts after the teardown go nowhere
        gst_object_unref(poster);
        gst_object_unref(posterBin);
        std::vector<Delivery> ds = owner.Deliveries();
        EXPECT_EQ(ds.size(), after);
        bool reachedNull = false;
        // Searches the whole list instead of looking at the last entry, as flood messages may be
        // recorded after the one for NULL.
        for (const Delivery& d : ds)
            reachedNull = reachedNull || d.pipelineReachedNull;
        EXPECT_TRUE(reachedNull);
    }
}

// A caller that turns the bus's auto-flush back on loses the way down to NULL,
// but the teardown still ends.
TEST(EngineBus, TeardownEndsWhenTheBusWasFlushedAtNull)
{
    Recorder owner;
    auto* pl = new TavGstPipeline(owner);
    TavGstElem* sink = TavGstElem::Create("fakesink");
    ASSERT_NE(sink, nullptr);
    pl->ElementAdd(sink);
    // With auto-flush on, GStreamer empties the bus on the way from READY to NULL, so the state
    // messages still queued there are dropped.
    gst_pipeline_set_auto_flush_bus(pl->GetPipeline(), TRUE);
    pl->SetPipelineState(GST_STATE_PAUSED);
    // The check is that this returns: a destructor waiting without limit for the dropped message
    // would hang the test here.
    delete pl;
}

TEST(EngineFactory, KindsAndResources)
{
    int a = TavFactory::AcquireResource(TAV_ENGINE_DEFAULT);
    int b = TavFactory::AcquireResource(TAV_ENGINE_DISPLAY);
    EXPECT_LT(a, b);
    TavFactory::ReleaseResource(a);
    TavFactory::ReleaseResource(b);

    struct {
        __TavElemType kind;
        const char* factory;
    } decoders[] = {{TAV_ELEM_H264_DECODER, "avdec_h264"}, {TAV_ELEM_H265_DECODER, "avdec_h265"}};
    for (const auto& d : decoders) {
        TavGstElem* e = TavFactory::Create(d.kind, a);
        ASSERT_NE(e, nullptr) << d.factory;
        // The factory is borrowed from the element and is not released.
        GstElementFactory* f = gst_element_get_factory(e->GetGstElement());
        EXPECT_STREQ(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), d.factory);
        e->SetProperty("qos", false);
        // Starts as the opposite of the expected value, so a read that stores nothing fails the
        // test.
        gboolean qos = TRUE;
        g_object_get(e->GetGstElement(), "qos", &qos, nullptr);
        EXPECT_FALSE(qos);
        // One reference means that neither Create nor SetProperty left an extra one behind on the
        // element.
        EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(e->GetGstElement()), 1);
        delete e;
    }

    TavGstElem* display = TavFactory::Create(TAV_ELEM_DISPLAY_SINK, b);
    ASSERT_NE(display, nullptr);
    EXPECT_TRUE(GST_IS_VIDEO_OVERLAY(display->GetGstElement()));
    display->SetProperty("sync", false);
    display->SetProperty("qos", false);
    display->SetProperty("force-aspect-ratio", true);
    EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(display->GetGstElement()), 1);
    delete display;

    // The cast passes a number as a kind; Create must answer with null rather than some default
    // element.
    EXPECT_EQ(TavFactory::Create(static_cast<__TavElemType>(2), a), nullptr);
}

TEST(EngineElem, PropertySettersConvertToThePropertysType)
{
    EXPECT_EQ(TavGstElem::Create("no-such-factory"), nullptr);

    TavGstElem* src = TavGstElem::Create("appsrc");
    ASSERT_NE(src, nullptr);
    src->SetProperty("max-bytes", 4096);         // guint64 from an int
    src->SetProperty("is-live", true);           // boolean
    src->SetProperty("name", std::string("in")); // string
    src->SetProperty("no-such-property", 1);     // ignored
    // g_object_get writes by the property's type, so this must be a full 64-bit variable; a
    // narrower one would be overrun.
    guint64 maxBytes = 0;
    gboolean live = FALSE;
    gchar* name = nullptr;
    g_object_get(src->GetGstElement(), "max-bytes", &maxBytes, "is-live", &live, "name", &name, nullptr);
    EXPECT_EQ(maxBytes, 4096u);
    EXPECT_TRUE(live);
    EXPECT_STREQ(name, "in");
    // Reading a string property hands out a copy that the caller frees.
    g_free(name);

    // Caps go through the pointer form; the caller keeps and releases its own reference.
    GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream");
    src->SetProperty("caps", static_cast<void*>(caps));
    GstCaps* got = nullptr;
    g_object_get(src->GetGstElement(), "caps", &got, nullptr);
    ASSERT_NE(got, nullptr);
    // Compares by content, since the element may hold a different caps object from the one passed
    // in.
    EXPECT_TRUE(gst_caps_is_equal(got, caps));
    gst_caps_unref(got);
    gst_caps_unref(caps);
    delete src;
}

TEST(EngineLog, WritesOneLineToStandardOutput)
{
    testing::internal::CaptureStdout();
    OxuUtility::Log(OXU_LOG_INFO, "[tav] pipeline set to destroy %d %d", 3, 1);
    // Exact equality: Log ends the line itself and puts no level or time in front of it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[tav] pipeline set to destroy 3 1\n");
}

} // namespace
