// oxucounter: rate arithmetic, idle detection and teardown. The stall test
// reads a GstTestClock installed as the system clock and the interval a fake
// wall clock, and ticks are run directly, so nothing here waits for real time
// but the two tests of the armed timeout.
#include <gst/check/gstharness.h>
#include <gst/check/gsttestclock.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gst/common/oxumessage.h"
#include "gst/gstoxucounter.h"

namespace {

constexpr gint64 kSecondNs = 1000000000;
constexpr gint64 kWallStart = 1767225600LL * kSecondNs; // any non-zero epoch time

struct Report {
    std::string type;
    std::string fps;
    std::string bitrate;
};

class CounterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock_ = gst_test_clock_new();
        gst_system_clock_set_default(clock_);
        bus_ = gst_bus_new();
    }

    void TearDown() override
    {
        if (h_)
            gst_harness_teardown(h_);
        gst_system_clock_set_default(nullptr);
        gst_object_unref(clock_);
        gst_object_unref(bus_);
    }

    // The counter between a harness source and, unless `withPeer` is false, a harness sink.
    void Open(bool withPeer = true)
    {
        h_ = gst_harness_new_with_padnames("oxucounter", "sink", withPeer ? "src" : nullptr);
        counter_ = GST_OXU_COUNTER(h_->element);
        gst_oxu_counter_set_wall_clock(counter_, [this] { return wall_.load(); });
        gst_element_set_bus(h_->element, bus_);
        gst_harness_set_src_caps_str(h_, "application/x-oxu-test");
    }

    void Push(int count, gsize size)
    {
        for (int i = 0; i < count; i++)
            ASSERT_EQ(gst_harness_push(h_, gst_buffer_new_allocate(nullptr, size, nullptr)), GST_FLOW_OK);
    }

    void SetClock(GstClockTime t) { gst_test_clock_set_time(GST_TEST_CLOCK(clock_), t); }

    // Runs one tick with the wall clock at `wallOffset` after kWallStart and
    // returns the messages it posted.
    std::vector<Report> Tick(gint64 wallOffset)
    {
        wall_ = kWallStart + wallOffset;
        gst_oxu_counter_tick_now(counter_);
        std::vector<Report> out;
        while (GstMessage* m = gst_bus_pop_filtered(bus_, GST_MESSAGE_ELEMENT)) {
            const char* type = OxuMessageType(m);
            const GstStructure* s = gst_message_get_structure(m);
            Report r;
            r.type = type ? type : "";
            if (const char* v = gst_structure_get_string(s, "oxufps"))
                r.fps = v;
            if (const char* v = gst_structure_get_string(s, "oxubitrate"))
                r.bitrate = v;
            EXPECT_EQ(GST_MESSAGE_SRC(m), GST_OBJECT(h_->element));
            out.push_back(r);
            gst_message_unref(m);
        }
        return out;
    }

    static std::optional<Report> Find(const std::vector<Report>& reports, const char* type)
    {
        for (const Report& r : reports)
            if (r.type == type)
                return r;
        return std::nullopt;
    }

    GstClock* clock_ = nullptr;
    GstBus* bus_ = nullptr;
    GstHarness* h_ = nullptr;
    GstOxuCounter* counter_ = nullptr;
    std::atomic<gint64> wall_{kWallStart};
};

struct RateCase {
    const char* name;
    guint interval;
    int buffers;
    gsize size;
    std::vector<double> ticks; // seconds after the first tick; only the last reports
    const char* fps;
    const char* bitrate;
};

class CounterRateTest : public CounterTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(CounterRateTest, ReportsRatesOverTheElapsedWallTime)
{
    const RateCase& c = GetParam();
    Open();
    g_object_set(h_->element, "interval", c.interval, nullptr);

    // The first tick only starts the measuring interval.
    EXPECT_FALSE(Find(Tick(0), OXU_MESSAGE_COUNTER).has_value());
    Push(c.buffers, c.size);
    for (size_t i = 0; i + 1 < c.ticks.size(); i++)
        EXPECT_FALSE(Find(Tick(static_cast<gint64>(c.ticks[i] * kSecondNs)), OXU_MESSAGE_COUNTER).has_value())
            << "early report at " << c.ticks[i] << " s";

    std::vector<Report> reports = Tick(static_cast<gint64>(c.ticks.back() * kSecondNs));
    std::optional<Report> r = Find(reports, OXU_MESSAGE_COUNTER);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->fps, c.fps);
    EXPECT_EQ(r->bitrate, c.bitrate);
    EXPECT_FALSE(Find(reports, OXU_MESSAGE_IDLE).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Table, CounterRateTest,
    ::testing::Values(RateCase{"fifty_over_2_5s", 1, 50, 1000, {2.5}, "20", "160000"},
                      RateCase{"fraction_cut_off", 1, 25, 100, {1.004}, "24", "19920"},
                      RateCase{"interval_3_waits_for_3s", 3, 30, 10, {1, 2, 2.999, 3.75}, "8", "640"},
                      RateCase{"nothing_counted", 1, 0, 0, {1}, "0", "0"}),
    [](const ::testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

TEST_F(CounterTest, BitRateBeyondIntRangeReadsAsTheMaximum)
{
    Open();
    // 300 buffers of 1 MiB in one second are 2.5 Gbit/s; the buffers share one block.
    static std::vector<guint8> block(1 << 20);
    Tick(0);
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(gst_harness_push(h_, gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, block.data(),
                                                                   block.size(), 0, block.size(), nullptr, nullptr)),
                  GST_FLOW_OK);
    std::optional<Report> r = Find(Tick(kSecondNs), OXU_MESSAGE_COUNTER);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->fps, "300");
    EXPECT_EQ(r->bitrate, "2147483647");
}

TEST_F(CounterTest, IdleOnlyAfterStrictlyMoreThanTimeoutAndOnEveryTick)
{
    const GstClockTime start = 10 * GST_SECOND;
    SetClock(start);
    Open();
    Push(1, 100);
    Tick(0);

    struct Step {
        GstClockTime clock; // after the counted buffer
        bool pushBefore;
        bool idle;
        const char* fps;
    };
    const Step steps[] = {
        {8 * GST_SECOND, false, false, "1"},    // exactly the timeout: not yet
        {8 * GST_SECOND + 1, false, true, "0"}, // strictly more
        {9 * GST_SECOND, false, true, "0"},     // and again on the next tick, while reports go on
        {10 * GST_SECOND, true, false, "1"},    // a buffer ends the stall
    };
    gint64 wall = 0;
    for (const Step& s : steps) {
        SetClock(start + s.clock);
        if (s.pushBefore)
            Push(1, 100);
        wall += kSecondNs;
        std::vector<Report> reports = Tick(wall);
        EXPECT_EQ(Find(reports, OXU_MESSAGE_IDLE).has_value(), s.idle) << "at +" << s.clock << " ns";
        std::optional<Report> r = Find(reports, OXU_MESSAGE_COUNTER);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->fps, s.fps);
    }
}

TEST_F(CounterTest, EmptyBuffersNeitherCountNorKeepTheFlowAlive)
{
    Open();
    Push(1, 100);
    Tick(0);
    SetClock(7 * GST_SECOND);
    Push(5, 0);
    EXPECT_EQ(gst_harness_buffers_received(h_), 6u); // passed on all the same
    SetClock(8 * GST_SECOND + GST_MSECOND);
    std::vector<Report> reports = Tick(kSecondNs);
    EXPECT_TRUE(Find(reports, OXU_MESSAGE_IDLE).has_value());
    std::optional<Report> r = Find(reports, OXU_MESSAGE_COUNTER);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->fps, "1");
    EXPECT_EQ(r->bitrate, "800");
}

TEST_F(CounterTest, SrcPadWithoutPeerDropsButStillReports)
{
    Open(false);
    Tick(0);
    Push(10, 50);
    std::optional<Report> r = Find(Tick(kSecondNs), OXU_MESSAGE_COUNTER);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->fps, "10");
    EXPECT_EQ(r->bitrate, "4000");
}

TEST_F(CounterTest, StopAndStartKeepCountsAndStamps)
{
    Open();
    Push(10, 10);
    Tick(0);
    Push(5, 10);
    ASSERT_EQ(gst_element_set_state(h_->element, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    ASSERT_EQ(gst_element_set_state(h_->element, GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
    gst_harness_set_src_caps_str(h_, "application/x-oxu-test");
    Push(5, 10);

    // The first report after the restart divides everything since the previous one.
    std::vector<Report> reports = Tick(4 * kSecondNs);
    std::optional<Report> r = Find(reports, OXU_MESSAGE_COUNTER);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->fps, "5");
    EXPECT_EQ(r->bitrate, "400");
    EXPECT_FALSE(Find(reports, OXU_MESSAGE_IDLE).has_value());

    // The last-buffer stamp carried over too: no buffer since 0 makes 8 s + 1 ns idle.
    SetClock(8 * GST_SECOND + 1);
    EXPECT_TRUE(Find(Tick(5 * kSecondNs), OXU_MESSAGE_IDLE).has_value());
}

// Iterates the default main context until `done` or the deadline.
void IterateDefaultContext(const std::function<bool()>& done, guint deadlineMs)
{
    bool expired = false;
    guint id = g_timeout_add(
        deadlineMs,
        [](gpointer data) {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    while (!expired && !done())
        g_main_context_iteration(nullptr, TRUE);
    if (!expired)
        g_source_remove(id);
}

TEST_F(CounterTest, StartArmsATickOnTheDefaultContextAndStopRemovesIt)
{
    Open();
    g_object_set(h_->element, "timeout", 1u, nullptr);
    SetClock(5 * GST_SECOND);
    bool idle = false;
    IterateDefaultContext(
        [&] {
            while (GstMessage* m = gst_bus_pop_filtered(bus_, GST_MESSAGE_ELEMENT)) {
                idle = idle || g_strcmp0(OxuMessageType(m), OXU_MESSAGE_IDLE) == 0;
                gst_message_unref(m);
            }
            return idle;
        },
        5000);
    EXPECT_TRUE(idle);

    ASSERT_EQ(gst_element_set_state(h_->element, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    gst_harness_teardown(h_);
    h_ = nullptr;
    // Another tick would be due within this window; none may come.
    IterateDefaultContext([] { return false; }, 1500);
    GstMessage* late = gst_bus_pop_filtered(bus_, GST_MESSAGE_ELEMENT);
    EXPECT_EQ(late, nullptr);
    if (late)
        gst_message_unref(late);
}

// Counters are torn down while their ticks run on another thread: a tick must
// never touch a counter that is being finalized.
TEST_F(CounterTest, TeardownWhileTicksRunOnAnotherThread)
{
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread ticker([loop] { g_main_loop_run(loop); });

    constexpr int kCounters = 200;
    std::atomic<int> ticked{0};
    GstBus* bus = gst_bus_new();
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage*, gpointer data) {
            static_cast<std::atomic<int>*>(data)->fetch_add(1);
            return GST_BUS_DROP;
        },
        &ticked, nullptr);
    std::vector<GstElement*> counters;
    for (int i = 0; i < kCounters; i++) {
        GstElement* e = gst_element_factory_make("oxucounter", nullptr);
        ASSERT_NE(e, nullptr);
        gst_object_ref_sink(e);
        g_object_set(e, "timeout", 1u, nullptr);
        gst_element_set_bus(e, bus);
        ASSERT_EQ(gst_element_set_state(e, GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
        counters.push_back(e);
    }
    SetClock(10 * GST_SECOND); // every tick posts an idle message

    // Tear down as soon as the first burst of ticks has begun.
    gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (ticked.load() == 0 && g_get_monotonic_time() < deadline)
        g_usleep(1000);
    EXPECT_GT(ticked.load(), 0);
    for (GstElement* e : counters) {
        gst_element_set_state(e, GST_STATE_NULL);
        gst_object_unref(e);
    }

    g_main_loop_quit(loop);
    ticker.join();
    g_main_loop_unref(loop);
    gst_object_unref(bus);
}

} // namespace
