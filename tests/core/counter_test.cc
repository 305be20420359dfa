// oxucounter: rate arithmetic, stall test, counting rules, the real timer.
#include <gst/check/gstharness.h>
#include <gst/check/gsttestclock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gst/gstoxucounter.h"
#include "tests/common/waituntil.h"

namespace {

// Wall time in nanoseconds, which moves only when a test changes it. Rates follow this clock; the
// stall test follows the GStreamer test clock, so a test can advance either one alone.
gint64 fake_wall_ns = 0;
gint64 fake_wall()
{
    return fake_wall_ns;
}

// For types other than "oxucounter" the two rate strings stay empty.
struct Report {
    std::string type, fps, bitrate;
};

// A harnessed counter on an injected system clock and wall clock.
class CounterTest : public ::testing::Test {
protected:
    // Both clocks must be in place before Make() creates the counter, because a new counter
    // measures its idle time from its creation.
    void SetUp() override
    {
        clock = GST_TEST_CLOCK(gst_test_clock_new_with_start_time(100 * GST_SECOND));
        gst_system_clock_set_default(GST_CLOCK(clock));
        fake_wall_ns = 1700000000LL * GST_SECOND;
        gst_oxu_counter_set_wall_clock(fake_wall);
    }
    // The harness goes first, so the element is gone before the real clocks come back. The
    // default-clock setter holds a reference of its own, which is why the one from SetUp is
    // dropped separately at the end.
    void TearDown() override
    {
        if (h)
            gst_harness_teardown(h);
        if (bus)
            gst_object_unref(bus);
        gst_oxu_counter_set_wall_clock(nullptr);
        gst_system_clock_set_default(nullptr);
        gst_object_unref(clock);
    }

    // A null `srcpad` leaves the counter's source pad without a peer. The element gets a bus of
    // its own, from which Tick() reads the reports.
    void Make(const char* srcpad = "src")
    {
        h = gst_harness_new_with_padnames("oxucounter", "sink", srcpad);
        bus = gst_bus_new();
        gst_element_set_bus(h->element, bus);
        gst_harness_set_src_caps_str(h, "video/x-h264");
    }
    GstOxuCounter* Counter() { return GST_OXU_COUNTER(h->element); }

    void PushBuffers(int n, gsize size)
    {
        // A failing ASSERT leaves this helper only; the calling test runs on.
        for (int i = 0; i < n; i++)
            ASSERT_EQ(gst_harness_push(h, gst_buffer_new_allocate(nullptr, size, nullptr)), GST_FLOW_OK);
    }

    // Runs one tick on the calling thread and empties the bus, so the result holds what was posted
    // since the previous call. Other kinds of message are discarded by the filtered pop.
    std::vector<Report> Tick()
    {
        gst_oxu_counter_tick_now(Counter());
        std::vector<Report> out;
        while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ELEMENT)) {
            const GstStructure* s = gst_message_get_structure(m);
            EXPECT_TRUE(gst_structure_has_name(s, "oxu"));
            EXPECT_EQ(GST_MESSAGE_SRC(m), GST_OBJECT(h->element));
            Report r;
            // The structure's strings belong to the message, so they are copied before it is
            // released.
            r.type = gst_structure_get_string(s, "type");
            if (r.type == "oxucounter") {
                r.fps = gst_structure_get_string(s, "oxufps");
                r.bitrate = gst_structure_get_string(s, "oxubitrate");
                EXPECT_EQ(gst_structure_n_fields(s), 3);
            } else {
                EXPECT_EQ(gst_structure_n_fields(s), 1);
            }
            out.push_back(r);
            gst_message_unref(m);
        }
        return out;
    }

    static int CountType(const std::vector<Report>& rs, const std::string& type)
    {
        int n = 0;
        for (const Report& r : rs)
            n += r.type == type;
        return n;
    }

    GstTestClock* clock = nullptr;
    GstHarness* h = nullptr;
    GstBus* bus = nullptr;
};

struct RateCase {
    int buffers;
    gsize size;
    gint64 elapsed_ns;
    const char* fps;
    const char* bitrate;
};

TEST_F(CounterTest, RatesAreTruncatedQuotientsOfTheElapsedWallTime)
{
    // The bit rate is buffers * size * 8 / seconds. Row one: 50 / 2.5 = 20 and 400000 / 2.5 =
    // 160000. Row two: 25 / 1.004 = 24.9, cut to 24, and 200000 / 1.004 = 199203.2, cut to 199203.
    // An interval without buffers still gives a report, with zeros.
    const RateCase cases[] = {
        {50, 1000, 2500 * GST_MSECOND, "20", "160000"},
        {25, 1000, 1004 * GST_MSECOND, "24", "199203"},
        {0, 0, 1 * GST_SECOND, "0", "0"},
        {3, 7, 3 * GST_SECOND, "1", "56"},
    };
    Make();
    gst_harness_play(h);
    Tick(); // the first tick only starts the interval
    // The rows share one counter, so they also check that each report clears the counts and starts
    // the next interval.
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.buffers);
        PushBuffers(c.buffers, c.size);
        fake_wall_ns += c.elapsed_ns;
        std::vector<Report> rs = Tick();
        ASSERT_EQ(CountType(rs, "oxucounter"), 1);
        for (const Report& r : rs)
            if (r.type == "oxucounter") {
                EXPECT_EQ(r.fps, c.fps);
                EXPECT_EQ(r.bitrate, c.bitrate);
            }
    }
}

TEST_F(CounterTest, BitRateBeyondTheIntRangeReadsAsItsMaximum)
{
    // 300 buffers of 1 MiB in one second are 2.5 Gbit/s; the buffers share one block.
    static std::vector<guint8> block(1 << 20);
    Make();
    gst_harness_play(h);
    Tick();
    // No destroy notify is given, so releasing a buffer leaves the block alone; being static, it
    // outlives them all.
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(gst_harness_push(h, gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, block.data(), block.size(),
                                                                  0, block.size(), nullptr, nullptr)),
                  GST_FLOW_OK);
    fake_wall_ns += GST_SECOND;
    std::vector<Report> rs = Tick();
    ASSERT_EQ(CountType(rs, "oxucounter"), 1);
    EXPECT_EQ(rs.back().fps, "300");
    // The true value is 300 * 1048576 * 8 = 2516582400, above the 2147483647 that a 32-bit signed
    // int can hold.
    EXPECT_EQ(rs.back().bitrate, "2147483647");
}

// A steady 25 frames a second from the start: the first tick comes at some
// moment after the first buffers, and the first report counts only what
// passed since that tick, so it reads 25 like every report after it.
TEST_F(CounterTest, FirstReportOfASteadyStreamCountsFromTheFirstTick)
{
    // Were the early buffers not dropped at the first tick, 15 of them would make the first report
    // read 40 instead of 25.
    for (int before : {0, 1, 15, 24, 25}) {
        SCOPED_TRACE(before);
        Make();
        gst_harness_play(h);
        PushBuffers(before, 100);
        EXPECT_EQ(CountType(Tick(), "oxucounter"), 0);
        for (int second = 0; second < 2; second++) {
            PushBuffers(25, 100);
            fake_wall_ns += GST_SECOND;
            std::vector<Report> rs = Tick();
            ASSERT_EQ(CountType(rs, "oxucounter"), 1);
            EXPECT_EQ(rs.back().fps, "25") << "report " << second + 1;
            EXPECT_EQ(rs.back().bitrate, "20000") << "report " << second + 1;
        }
        // Each round makes a new counter. The pointers are cleared so that neither the next round
        // nor TearDown frees the old objects again.
        gst_harness_teardown(h);
        h = nullptr;
        gst_object_unref(bus);
        bus = nullptr;
    }
}

TEST_F(CounterTest, WallClockSetBackRestartsTheInterval)
{
    Make();
    gst_harness_play(h);
    Tick();
    PushBuffers(10, 10);
    // The step back makes the elapsed time negative: that tick reports nothing, takes the new time
    // as its start and keeps the 10 buffers. With the old start, the tick 2 s later would still
    // lie before it and stay silent.
    fake_wall_ns -= 3600 * GST_SECOND;
    EXPECT_EQ(CountType(Tick(), "oxucounter"), 0);
    fake_wall_ns += 2 * GST_SECOND;
    std::vector<Report> rs = Tick();
    ASSERT_EQ(CountType(rs, "oxucounter"), 1);
    EXPECT_EQ(rs.back().fps, "5"); // 10 buffers over the 2 s since the step back
}

TEST_F(CounterTest, FirstTickNeverReportsAndIntervalIsHonoured)
{
    Make();
    g_object_set(h->element, "interval", 3u, nullptr);
    gst_harness_play(h);
    EXPECT_EQ(CountType(Tick(), "oxucounter"), 0);
    PushBuffers(30, 100);
    // One millisecond short of the three-second interval there is no report and the count is kept.
    // At 4 s, 30 / 4 = 7.5 is cut to 7.
    fake_wall_ns += 2999 * GST_MSECOND;
    EXPECT_EQ(CountType(Tick(), "oxucounter"), 0);
    fake_wall_ns += 1001 * GST_MSECOND; // 4 s since the interval began
    std::vector<Report> rs = Tick();
    ASSERT_EQ(CountType(rs, "oxucounter"), 1);
    EXPECT_EQ(rs.back().fps, "7");
}

TEST_F(CounterTest, IdleIsStrictlyMoreThanTimeoutAndRepeatsEveryTick)
{
    Make();
    gst_harness_play(h);
    PushBuffers(1, 10);
    // Exactly the default timeout of 8 s is not yet idle; one nanosecond more is. The wall clock
    // stands still through these ticks, so no rate report comes with them.
    gst_test_clock_advance_time(clock, 8 * GST_SECOND);
    EXPECT_EQ(CountType(Tick(), "oxuidle"), 0);
    gst_test_clock_advance_time(clock, 1);
    EXPECT_EQ(CountType(Tick(), "oxuidle"), 1);
    gst_test_clock_advance_time(clock, GST_SECOND);
    EXPECT_EQ(CountType(Tick(), "oxuidle"), 1);
    // Reports keep coming with zero rates while the flow is stalled.
    fake_wall_ns += GST_SECOND;
    std::vector<Report> rs = Tick();
    EXPECT_EQ(CountType(rs, "oxuidle"), 1);
    ASSERT_EQ(CountType(rs, "oxucounter"), 1);
    // A counted buffer ends the stall.
    PushBuffers(1, 10);
    EXPECT_EQ(CountType(Tick(), "oxuidle"), 0);
}

TEST_F(CounterTest, NewCounterWithoutBuffersGoesIdleAfterTimeoutFromCreation)
{
    Make();
    g_object_set(h->element, "timeout", 2u, nullptr);
    gst_harness_play(h);
    // No buffer ever arrives, so creation is the only possible start: 2 s equals the timeout and
    // is not idle, and one millisecond more is.
    gst_test_clock_advance_time(clock, 2 * GST_SECOND);
    EXPECT_EQ(CountType(Tick(), "oxuidle"), 0);
    gst_test_clock_advance_time(clock, GST_MSECOND);
    EXPECT_EQ(CountType(Tick(), "oxuidle"), 1);
}

TEST_F(CounterTest, EmptyBuffersNeitherCountNorKeepTheFlowAlive)
{
    Make();
    gst_harness_play(h);
    Tick();
    gst_test_clock_advance_time(clock, 9 * GST_SECOND);
    // The empty buffers come after the 9 s gap, so had one of them counted as traffic, the tick
    // would not report idle.
    PushBuffers(5, 0);
    fake_wall_ns += GST_SECOND;
    std::vector<Report> rs = Tick();
    EXPECT_EQ(CountType(rs, "oxuidle"), 1);
    for (const Report& r : rs)
        if (r.type == "oxucounter") {
            EXPECT_EQ(r.fps, "0");
            EXPECT_EQ(r.bitrate, "0");
        }
}

TEST_F(CounterTest, WithoutPeerBuffersAreDroppedButStillCounted)
{
    // PushBuffers still expects GST_FLOW_OK here: the missing peer must not reach upstream as an
    // error. The rate is 10 * 125 * 8 = 10000 bits in one second.
    Make(nullptr);
    gst_harness_play(h);
    Tick();
    PushBuffers(10, 125);
    EXPECT_EQ(gst_harness_buffers_received(h), 0u);
    fake_wall_ns += GST_SECOND;
    std::vector<Report> rs = Tick();
    ASSERT_EQ(CountType(rs, "oxucounter"), 1);
    EXPECT_EQ(rs.back().fps, "10");
    EXPECT_EQ(rs.back().bitrate, "10000");
}

TEST_F(CounterTest, PassesBuffersThroughUntouched)
{
    Make();
    gst_harness_play(h);
    GstBuffer* in = gst_buffer_new_allocate(nullptr, 64, nullptr);
    gst_buffer_memset(in, 0, 0xab, 64);
    GST_BUFFER_PTS(in) = 5 * GST_SECOND;
    // The push takes over one reference; the extra one keeps `in` valid until the end of the test.
    gst_harness_push(h, gst_buffer_ref(in));
    GstBuffer* out = gst_harness_pull(h);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(GST_BUFFER_PTS(out), 5 * GST_SECOND);
    EXPECT_EQ(gst_buffer_memcmp(out, 0, "\xab\xab\xab\xab", 4), 0);
    EXPECT_EQ(gst_buffer_get_size(out), 64u);
    gst_buffer_unref(out);
    gst_buffer_unref(in);
}

TEST_F(CounterTest, StopAndStartKeepCountsAndTheReportTime)
{
    Make();
    gst_harness_play(h);
    Tick();
    PushBuffers(12, 10);
    gst_element_set_state(h->element, GST_STATE_READY);
    fake_wall_ns += 2 * GST_SECOND;
    gst_element_set_state(h->element, GST_STATE_PLAYING);
    // Two seconds pass while stopped and two more while playing. An interval restarted by the
    // state change would give 12 / 2 = 6, and a cleared count would give 0.
    fake_wall_ns += 2 * GST_SECOND;
    std::vector<Report> rs = Tick();
    ASSERT_EQ(CountType(rs, "oxucounter"), 1);
    EXPECT_EQ(rs.back().fps, "3"); // 12 buffers over the whole 4 s
}

TEST(CounterProperties, DefaultsAndRanges)
{
    GstElement* e = gst_element_factory_make("oxucounter", nullptr);
    ASSERT_NE(e, nullptr);
    guint interval = 0, timeout = 0;
    g_object_get(e, "interval", &interval, "timeout", &timeout, nullptr);
    EXPECT_EQ(interval, 1u);
    EXPECT_EQ(timeout, 8u);
    // The property description belongs to the class, so it is not released here.
    GParamSpecUInt* ps = G_PARAM_SPEC_UINT(g_object_class_find_property(G_OBJECT_GET_CLASS(e), "timeout"));
    EXPECT_EQ(ps->minimum, 1u);
    EXPECT_EQ(ps->maximum, G_MAXUINT);
    gst_object_unref(e);
}

// The sub-pipeline case: a tick is half-way on the main-context thread (held
// in the pipeline bus's sync handler) when another thread sets the pipeline
// that holds the counter to NULL. The state change returns only once that
// tick is over, so the pipeline may be freed at once (a bin's handler of its
// children's messages holds no reference on the bin), and the counter itself
// is finalized after the tick.
TEST_F(CounterTest, StopWaitsForTheTickInFlight)
{
    // The mutex `m` guards all the flags, and `cv` is notified when one that somebody waits for
    // changes. tickDoneAtStop records what tickDone was when the state change returned, which is
    // the order under test.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false, released = false, tickDone = false;
        bool stopped = false, tickDoneAtStop = false, finalized = false;
    } gate;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // A loop on the default main context, where the counter's timer fires, makes this thread the
    // one that ticks.
    std::thread ticker([loop] { g_main_loop_run(loop); });

    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* e = gst_element_factory_make("oxucounter", nullptr);
    ASSERT_NE(e, nullptr);
    // The bin now owns the element, so `e` stays usable until the pipeline is released below.
    gst_bin_add(GST_BIN(pipeline), e);
    g_object_weak_ref(
        G_OBJECT(e),
        [](gpointer data, GObject*) {
            auto* g = static_cast<Gate*>(data);
            std::lock_guard<std::mutex> lock(g->m);
            g->finalized = true;
            g->cv.notify_all();
        },
        &gate);
    g_object_set(e, "timeout", 1u, nullptr);
    bus = gst_element_get_bus(pipeline);
    // A sync handler runs on the thread that posts the message, so waiting inside it holds the
    // tick itself half-way.
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* m, gpointer data) {
            auto* g = static_cast<Gate*>(data);
            if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ELEMENT) {
                std::unique_lock<std::mutex> lock(g->m);
                // Only the first element message is held; later ones pass straight through. The
                // wait gives up the mutex while it sleeps and ends after 10 s, so a failing test
                // cannot hang here.
                if (!g->entered) {
                    g->entered = true;
                    g->cv.notify_all();
                    g->cv.wait_for(lock, std::chrono::seconds(10), [g] { return g->released; });
                    g->tickDone = true;
                }
            }
            gst_message_unref(m); // a dropping sync handler owns the message
            return GST_BUS_DROP;
        },
        &gate, nullptr);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    gst_test_clock_advance_time(clock, 10 * GST_SECOND); // the first tick posts "oxuidle"

    std::unique_lock<std::mutex> lock(gate.m);
    ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate.entered; }));
    // The stopper and the held handler both need this mutex to go on.
    lock.unlock();
    // The state change is expected to block until the tick ends, so it needs a thread of its own
    // while this one releases the tick.
    std::thread stopper([pipeline, &gate] {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        std::lock_guard<std::mutex> l(gate.m);
        gate.stopped = true;
        gate.tickDoneAtStop = gate.tickDone;
        gate.cv.notify_all();
    });
    // The tick goes on once the counter's stop is under way (or, if the stop
    // does not wait for it, over).
    EXPECT_TRUE(oxutest::WaitUntil(
        [e] {
            // Going to NULL from PAUSED passes through READY, so a next state of READY shows that
            // the stop has begun. Releasing the tick earlier could let it finish before the stop,
            // and the test would prove nothing.
            GST_OBJECT_LOCK(e);
            bool begun = GST_STATE_NEXT(e) == GST_STATE_READY || GST_STATE(e) <= GST_STATE_READY;
            GST_OBJECT_UNLOCK(e);
            return begun;
        },
        5000));
    lock.lock();
    gate.released = true;
    gate.cv.notify_all();
    EXPECT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate.stopped; }));
    EXPECT_TRUE(gate.tickDoneAtStop);
    lock.unlock();
    stopper.join();
    // Released at once, as an application might do. The weak notify then shows that nothing keeps
    // the counter alive for good.
    gst_object_unref(pipeline);
    lock.lock();
    EXPECT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate.finalized; }));
    lock.unlock();

    // The loop may be released only after its thread has left it, hence quit, join, unref.
    g_main_loop_quit(loop);
    ticker.join();
    g_main_loop_unref(loop);
}

// The one-second timer on the default main context drives real reports.
TEST(CounterTimer, ReportsFromTheDefaultMainContext)
{
    GstElement* pipeline = gst_parse_launch("fakesrc sizetype=fixed sizemax=100 filltype=zero ! "
                                            "oxucounter name=c ! fakesink",
                                            nullptr);
    ASSERT_NE(pipeline, nullptr);
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstMessage* report = nullptr;
    // The first tick only starts the interval, so a report is due about two seconds in; ten
    // seconds leave room for a slow machine.
    gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!report && g_get_monotonic_time() < deadline) {
        // The iteration does not block; the 20 ms wait on the bus paces the loop. Without
        // iterating the context here, the timer would never fire.
        g_main_context_iteration(nullptr, FALSE);
        GstMessage* m = gst_bus_timed_pop_filtered(bus, 20 * GST_MSECOND, GST_MESSAGE_ELEMENT);
        if (m && g_strcmp0(gst_structure_get_string(gst_message_get_structure(m), "type"), "oxucounter") == 0)
            report = m;
        else if (m)
            gst_message_unref(m);
    }
    // The pipeline is stopped before the assertion, so a missing report does not leave it running
    // during later tests.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    ASSERT_NE(report, nullptr);
    // The string points into the message, so the message is released only after the check.
    const char* fps = gst_structure_get_string(gst_message_get_structure(report), "oxufps");
    EXPECT_GT(atoi(fps), 0);
    gst_message_unref(report);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
}

} // namespace
