// oxuvesksrc in real pipelines against the test WebSocket server.
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gst/gstoxuvesksrc.h"
#include "tests/common/wsserver.h"

using namespace std::chrono_literals;
using oxutest::MakeWireFrame;
using oxutest::WsTestServer;

namespace {

// A hang here would stall the whole suite: fail loudly instead.
GstStateChangeReturn SetStateWithin(GstElement* e, GstState state, std::chrono::seconds limit = 10s)
{
    auto done = std::async(std::launch::async, [=] {
        GstStateChangeReturn r = gst_element_set_state(e, state);
        if (r == GST_STATE_CHANGE_ASYNC)
            r = gst_element_get_state(e, nullptr, nullptr, GST_CLOCK_TIME_NONE);
        return r;
    });
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "state change to " << gst_element_state_get_name(state) << " hangs";
        std::abort();
    }
    return done.get();
}

std::vector<uint8_t> KeyPayload()
{
    std::vector<uint8_t> p(12 + 8, 0xaa);
    oxutest::PutBE32(p, 0, 96);
    oxutest::PutBE32(p, 4, 64);
    oxutest::PutBE32(p, 8, 48);
    return p;
}

class VeskSrcTest : public ::testing::Test {
protected:
    void Build(const char* sink_desc = "appsink name=sink sync=false max-buffers=0")
    {
        std::string desc = std::string("oxuvesksrc name=src ! ") + sink_desc;
        GError* err = nullptr;
        pipeline = gst_parse_launch(desc.c_str(), &err);
        ASSERT_TRUE(pipeline) << (err ? err->message : "");
        src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
        sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        g_object_set(src, "host", server.Address().c_str(), "token", "T", nullptr);
        gst_oxu_vesk_src_set_check_interval(GST_OXU_VESK_SRC(src), 1s);
    }

    void TearDown() override
    {
        if (pipeline)
            SetStateWithin(pipeline, GST_STATE_NULL);
        if (src)
            gst_object_unref(src);
        if (sink)
            gst_object_unref(sink);
        if (pipeline)
            gst_object_unref(pipeline);
    }

    // Seconds field of the next buffer, or -1 when none comes within `timeout`.
    int64_t PullSeconds(GstClockTime timeout = 5 * GST_SECOND)
    {
        GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), timeout);
        if (!s)
            return -1;
        GstBuffer* b = gst_sample_get_buffer(s);
        uint64_t secs = 0;
        gst_buffer_extract(b, 12, &secs, sizeof(secs));
        gst_sample_unref(s);
        return static_cast<int64_t>(secs);
    }

    // Sends one key frame and waits for it at the sink. A client is receiving
    // from the moment the server accepted it, so nothing is lost in between.
    bool SendUntilDelivered(uint64_t seconds)
    {
        return server.SendBinary(MakeWireFrame(1, 1, seconds, 0, 0, KeyPayload())) &&
               PullSeconds(10 * GST_SECOND) == static_cast<int64_t>(seconds);
    }

    WsTestServer server;
    GstElement* pipeline = nullptr;
    GstElement* src = nullptr;
    GstElement* sink = nullptr;
};

TEST_F(VeskSrcTest, StartNeedsHostAndToken)
{
    struct Case {
        const char* label;
        const char* host;
        const char* token;
        const char* pburl;
    };
    const Case cases[] = {
        {"no host", nullptr, "T", nullptr},
        {"no token", "127.0.0.1:1", nullptr, nullptr},
        {"pburl without token", "127.0.0.1:1", nullptr, "token=X"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        GstElement* e = gst_element_factory_make("oxuvesksrc", nullptr);
        ASSERT_TRUE(e);
        g_object_set(e, "host", c.host, "token", c.token, "pburl", c.pburl, nullptr);
        EXPECT_EQ(gst_element_set_state(e, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
        gst_element_set_state(e, GST_STATE_NULL);
        gst_object_unref(e);
    }
}

TEST_F(VeskSrcTest, PropertiesAndDefaults)
{
    GstElement* e = gst_element_factory_make("oxuvesksrc", nullptr);
    ASSERT_TRUE(e);
    gboolean h265 = FALSE, https = TRUE;
    gchar* host = nullptr;
    g_object_get(e, "h265", &h265, "https", &https, "host", &host, nullptr);
    EXPECT_TRUE(h265);
    EXPECT_FALSE(https);
    EXPECT_EQ(host, nullptr);
    GParamSpec* pbcmd = g_object_class_find_property(G_OBJECT_GET_CLASS(e), "pbcmd");
    ASSERT_TRUE(pbcmd);
    EXPECT_FALSE(pbcmd->flags & G_PARAM_READABLE);
    EXPECT_TRUE(g_object_class_find_property(G_OBJECT_GET_CLASS(e), "https")->flags & GST_PARAM_MUTABLE_PLAYING);
    g_object_set(e, "pbcmd", nullptr, nullptr); // never started: ignored
    g_object_set(e, "pbcmd", "x", nullptr);
    gst_object_unref(e);
}

TEST_F(VeskSrcTest, QueryOnTheWire)
{
    Build();
    g_object_set(src, "token", "a&b=c", "profile", "sub", "session", "", "h265", FALSE, nullptr);
    ASSERT_NE(SetStateWithin(pipeline, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    ASSERT_TRUE(server.WaitAccepted(1, 10s));
    EXPECT_EQ(server.LastQuery(), "token=a%26b%3Dc&hevc=false&profile=sub&session=");
    EXPECT_EQ(server.LastHost().rfind("127.0.0.1", 0), 0u);

    // pburl replaces the query from the next start on.
    SetStateWithin(pipeline, GST_STATE_READY);
    g_object_set(src, "pburl", "token=P&start=1", nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    ASSERT_TRUE(server.WaitAccepted(2, 10s));
    EXPECT_EQ(server.LastQuery(), "token=P&start=1");
}

TEST_F(VeskSrcTest, RestartDeliversAgainOverANewConnection)
{
    Build();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    ASSERT_TRUE(server.WaitAccepted(1, 10s));
    ASSERT_TRUE(SendUntilDelivered(1));

    ASSERT_NE(SetStateWithin(pipeline, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    ASSERT_TRUE(server.WaitAccepted(2, 10s));
    EXPECT_TRUE(SendUntilDelivered(2));
}

TEST_F(VeskSrcTest, TextBecomesBusMessageAndPbCmdReachesServer)
{
    Build();
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    ASSERT_TRUE(server.WaitAccepted(1, 10s));
    ASSERT_TRUE(SendUntilDelivered(1)); // the client is installed once frames flow

    ASSERT_TRUE(server.SendText("{\"ev\":1}"));
    GstMessage* m = nullptr;
    std::string msg;
    while (msg.empty() && (m = gst_bus_timed_pop_filtered(bus, 5 * GST_SECOND, GST_MESSAGE_ELEMENT))) {
        const GstStructure* s = gst_message_get_structure(m);
        if (gst_structure_has_name(s, "oxu") && g_strcmp0(gst_structure_get_string(s, "type"), "pbevent") == 0) {
            msg = gst_structure_get_string(s, "msg");
            EXPECT_EQ(GST_MESSAGE_SRC(m), GST_OBJECT(src));
        }
        gst_message_unref(m);
    }
    EXPECT_EQ(msg, "{\"ev\":1}");

    g_object_set(src, "pbcmd", nullptr, nullptr); // sends nothing
    // A command set while the watchdog swaps clients is lost: repeat it.
    const std::string cmd = "{\"cmd\":\"seek\"}";
    std::string got;
    for (int i = 0; i < 100 && got.empty(); i++) {
        g_object_set(src, "pbcmd", cmd.c_str(), nullptr);
        server.WaitText(got, 100ms);
    }
    EXPECT_EQ(got, cmd);
    gst_object_unref(bus);
}

TEST_F(VeskSrcTest, IdleSourceInPlayingStopsPromptly)
{
    Build("fakesink name=sink sync=false");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    ASSERT_TRUE(server.WaitAccepted(1, 10s));
    // Nothing arrives; the streaming thread waits in create. NULL must end it.
    EXPECT_EQ(SetStateWithin(pipeline, GST_STATE_NULL, 5s), GST_STATE_CHANGE_SUCCESS);
}

// The create step gives up on an empty queue only when flushing: a silent
// server (connection kept or closed) does not stop the stream for good.
TEST_F(VeskSrcTest, DeliveryResumesAfterSilenceLongerThanTheOldLimit)
{
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "server closes" : "server keeps the connection");
        Build();
        GstBus* bus = gst_element_get_bus(pipeline);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        ASSERT_TRUE(server.WaitAccepted(server.Accepted() + 1, 10s));
        ASSERT_TRUE(SendUntilDelivered(10));
        if (close)
            server.SendClose();
        EXPECT_EQ(PullSeconds(7 * GST_SECOND), -1); // longer than 601 polls of 10 ms
        EXPECT_TRUE(SendUntilDelivered(11));
        GstState state;
        gst_element_get_state(pipeline, &state, nullptr, 0);
        EXPECT_EQ(state, GST_STATE_PLAYING);
        GstMessage* err = gst_bus_pop_filtered(bus, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
        EXPECT_EQ(err, nullptr);
        if (err)
            gst_message_unref(err);
        gst_object_unref(bus);
        TearDown();
        pipeline = src = sink = nullptr;
    }
}

// 5000 frames as fast as the server can send them into a slow consumer: the
// pools drop what does not fit, what arrives is in order, and after a dropped
// video frame the next delivered video frame is a key frame.
TEST_F(VeskSrcTest, FloodIntoSlowConsumerKeepsOrder)
{
    Build("identity sleep-time=2000 ! appsink name=sink sync=false max-buffers=0");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    ASSERT_TRUE(server.WaitAccepted(1, 10s));
    ASSERT_TRUE(SendUntilDelivered(0));

    constexpr int kFrames = 5000;
    std::vector<uint8_t> other(4000, 0x11);
    for (int i = 1; i <= kFrames; i++) {
        bool key = i % 25 == 1;
        ASSERT_TRUE(server.SendBinary(MakeWireFrame(1, key ? 1 : 2, i, 0, 0, key ? KeyPayload() : other)));
    }
    int64_t last = 0;
    int delivered = 0;
    bool ordered = true, key_after_gap = true;
    for (int64_t s; (s = PullSeconds(3 * GST_SECOND)) >= 0;) {
        ordered = ordered && s > last;
        if (s != last + 1 && s % 25 != 1)
            key_after_gap = false;
        last = s;
        delivered++;
        if (s == kFrames)
            break;
    }
    EXPECT_TRUE(ordered);
    EXPECT_TRUE(key_after_gap);
    EXPECT_GT(delivered, 0);
    EXPECT_LE(delivered, kFrames);
}

// Stop while frames and text flow and another thread sets "pbcmd": the
// element's object lock, the client lock and the receiving thread never wait
// on each other.
TEST_F(VeskSrcTest, StopWhileStreamingWithPbCmdNeverDeadlocks)
{
    Build("fakesink name=sink sync=false");
    GstBus* bus = gst_element_get_bus(pipeline);
    std::atomic<bool> done{false};
    std::thread cmd([&] {
        while (!done)
            g_object_set(src, "pbcmd", "{\"cmd\":\"noop\"}", nullptr);
    });
    std::thread flow([&] {
        std::vector<uint8_t> payload = KeyPayload();
        for (uint64_t i = 0; !done; i++) {
            server.SendText("event");
            server.SendBinary(MakeWireFrame(1, 1, i, 0, 0, payload));
            if (i % 64 == 0)
                std::this_thread::sleep_for(1ms);
        }
    });
    for (int round = 0; round < 50; round++) {
        ASSERT_NE(SetStateWithin(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        ASSERT_TRUE(server.WaitAccepted(round + 1, 10s));
        ASSERT_NE(SetStateWithin(pipeline, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
        gst_bus_set_flushing(bus, TRUE); // drop the "pbevent" messages of this round
        gst_bus_set_flushing(bus, FALSE);
    }
    done = true;
    cmd.join();
    flow.join();
    gst_object_unref(bus);
}

} // namespace
