// oxuvesksrc in real pipelines against the test WebSocket server.
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gst/gstoxuvesksrc.h"
#include "gst/source/oxuwstunnel.h"
#include "tests/common/debuglog.h"
#include "tests/common/waituntil.h"
#include "tests/common/wsserver.h"

using namespace std::chrono_literals;
using oxutest::MakeWireFrame;
using oxutest::WsFront;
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
        return server.SendBinary(MakeWireFrame(1, 1, seconds, 0, 0, oxutest::WireKeyPayload())) &&
               PullSeconds(10 * GST_SECOND) == static_cast<int64_t>(seconds);
    }

    WsTestServer server;
    GstElement* pipeline = nullptr;
    GstElement* src = nullptr;
    GstElement* sink = nullptr;
};

// The error names what is missing; the state change fails.
TEST_F(VeskSrcTest, StartNeedsHostAndToken)
{
    struct Case {
        const char* label;
        const char* host;
        const char* token;
        const char* pburl;
        const char* text;
    };
    const Case cases[] = {
        {"no host", nullptr, "T", nullptr, "\"host\" is not set"},
        {"no token", "127.0.0.1:1", nullptr, nullptr, "\"token\" is not set"},
        {"neither", nullptr, nullptr, nullptr, "\"host\" and \"token\" are not set"},
        {"pburl without token", "127.0.0.1:1", nullptr, "token=X", "\"token\" is not set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        GstElement* e = gst_element_factory_make("oxuvesksrc", nullptr);
        ASSERT_TRUE(e);
        GstBus* bus = gst_bus_new();
        gst_element_set_bus(e, bus);
        g_object_set(e, "host", c.host, "token", c.token, "pburl", c.pburl, nullptr);
        EXPECT_EQ(gst_element_set_state(e, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
        GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        ASSERT_TRUE(m);
        GError* err = nullptr;
        gst_message_parse_error(m, &err, nullptr);
        EXPECT_TRUE(g_error_matches(err, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS)) << err->message;
        EXPECT_STREQ(err->message, c.text);
        g_error_free(err);
        gst_message_unref(m);
        gst_element_set_state(e, GST_STATE_NULL);
        gst_element_set_bus(e, nullptr);
        gst_object_unref(bus);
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
    EXPECT_EQ(server.LastHost(), server.Address());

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
        ASSERT_TRUE(server.SendBinary(MakeWireFrame(1, key ? 1 : 2, i, 0, 0, key ? oxutest::WireKeyPayload() : other)));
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
        std::vector<uint8_t> payload = oxutest::WireKeyPayload();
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

namespace {

using Clock = std::chrono::steady_clock;

// A port on which nothing listens.
int ClosedPort()
{
    int port = 0;
    close(OxuListenLoopback(1, port));
    return port;
}

// oxuvesksrc ! appsink against a server that is missing, mute, untrusted or
// answers wrongly, and what the application sees on the bus meanwhile.
class VeskSrcFailureTest : public ::testing::Test {
protected:
    static constexpr const char* kToken = "SECRET-TOKEN";
    static constexpr const char* kSession = "SESSION-ID";

    void Serve(bool tls, bool trusted = true)
    {
        server.reset(new oxutest::FrontedServer(tls, trusted));
        ASSERT_TRUE(server->Running());
    }

    void Build(const std::string& address, bool tls, std::chrono::milliseconds connect_timeout)
    {
        GError* err = nullptr;
        pipeline = gst_parse_launch("oxuvesksrc name=src ! appsink name=sink sync=false max-buffers=0", &err);
        ASSERT_TRUE(pipeline) << (err ? err->message : "");
        src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
        sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        bus = gst_element_get_bus(pipeline);
        g_object_set(src, "host", address.c_str(), "token", kToken, "session", kSession, "https", tls, nullptr);
        gst_oxu_vesk_src_set_check_interval(GST_OXU_VESK_SRC(src), 300ms);
        gst_oxu_vesk_src_set_connect_timeout(GST_OXU_VESK_SRC(src), connect_timeout);
        url = std::string(tls ? "wss://" : "ws://") + address +
              "/api/v1/zvbveskweb?token=&hevc=true&profile=main&session=";
    }

    void TearDown() override
    {
        if (pipeline)
            SetStateWithin(pipeline, GST_STATE_NULL, 5s);
        for (GstElement* e : {src, sink, pipeline})
            if (e)
                gst_object_unref(e);
        if (bus)
            gst_object_unref(bus);
        src = sink = pipeline = nullptr;
        bus = nullptr;
        server.reset();
    }

    // No stop waits on the network: NULL comes at once.
    void ExpectPromptNull()
    {
        const auto t0 = Clock::now();
        EXPECT_EQ(SetStateWithin(pipeline, GST_STATE_NULL, 5s), GST_STATE_CHANGE_SUCCESS);
        EXPECT_LT(Clock::now() - t0, 1s);
    }

    // True once `info` (the source's INFO lines) has logged the end of an outage, within 10 s.
    bool LoggedOutageEnd(const oxutest::DebugLog& info)
    {
        return oxutest::WaitUntil(
            [&] {
                for (const std::string& m : info.Messages())
                    if (m == "connected again to " + url)
                        return true;
                return false;
            },
            10000);
    }

    // The next WARNING of the source within `timeout`: its error and debug text.
    bool NextWarning(GError** error, std::string& debug, GstClockTime timeout = 10 * GST_SECOND)
    {
        GstMessage* m = gst_bus_timed_pop_filtered(bus, timeout, GST_MESSAGE_WARNING);
        if (!m)
            return false;
        gchar* d = nullptr;
        gst_message_parse_warning(m, error, &d);
        debug = d ? d : "";
        g_free(d);
        EXPECT_EQ(GST_MESSAGE_SRC(m), GST_OBJECT(src));
        gst_message_unref(m);
        return true;
    }

    bool SendUntilDelivered(uint64_t seconds)
    {
        for (int i = 0; i < 20; i++) {
            server->SendBinary(MakeWireFrame(1, 1, seconds, 0, 0, oxutest::WireKeyPayload()));
            GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), GST_SECOND / 2);
            if (s) {
                gst_sample_unref(s);
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<oxutest::FrontedServer> server;
    GstElement* pipeline = nullptr;
    GstElement* src = nullptr;
    GstElement* sink = nullptr;
    GstBus* bus = nullptr;
    std::string url;
};

// A server that accepts the connection and says nothing holds no state
// change: the connect runs on the watchdog thread, and stop ends it at once,
// during the TCP wait, the TLS handshake or the wait for the upgrade answer.
TEST_F(VeskSrcFailureTest, MuteServerHoldsNoStateChange)
{
    struct Case {
        const char* label;
        bool tls;
        WsFront::Hold hold;
    };
    const Case cases[] = {
        {"TCP, no upgrade answer", false, WsFront::Hold::Accept},
        {"TLS, no handshake", true, WsFront::Hold::Accept},
        {"TLS, no upgrade answer", true, WsFront::Hold::Backend},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Serve(c.tls);
        server->Front()->SetHold(c.hold);
        // Only a stop or the server can end an attempt here.
        Build(server->Address(), c.tls, 60s);

        const auto t0 = Clock::now();
        EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        EXPECT_LT(Clock::now() - t0, 1s);
        ASSERT_TRUE(server->Front()->WaitHeld(1, 10s));

        // The server begins to answer: the pending attempt goes through.
        server->Front()->SetHold(WsFront::Hold::None);
        ASSERT_TRUE(server->WaitAccepted(1, 10s));
        EXPECT_TRUE(SendUntilDelivered(1));

        // Mute again; the server's close (or, on a slow machine, the watchdog
        // finding the stream silent first) makes it reconnect into the silence.
        server->Front()->SetHold(c.hold);
        server->SendClose();
        ASSERT_TRUE(server->Front()->WaitHeld(1, 10s));
        ExpectPromptNull();
        TearDown();
    }
}

// Every way of failing to connect posts one WARNING at the start of the
// outage, with the URL (no token, no session) and the reason; the watchdog
// keeps trying, and the recovery is logged at INFO. A later outage warns again.
TEST_F(VeskSrcFailureTest, ConnectFailureIsWarnedOncePerOutage)
{
    const WsFront::Rewrite status_403 = oxutest::WithStatus("HTTP/1.1 403 Forbidden");
    struct Case {
        const char* label;
        bool server, tls, trusted;
        WsFront::Hold hold;
        WsFront::Rewrite rewrite;
        const char* reason;
        bool recovers; // the fault can be taken away again
    };
    const Case cases[] = {
        {"refused", false, false, true, WsFront::Hold::None, nullptr, "Connection refused", false},
        {"no answer", true, false, true, WsFront::Hold::Accept, nullptr, "upgrade answer", true},
        {"TLS failure", true, true, false, WsFront::Hold::None, nullptr, "TLS handshake failed", false},
        {"HTTP status 403", true, false, true, WsFront::Hold::None, status_403, "HTTP status 403", true},
        {"bad Accept", true, true, true, WsFront::Hold::None, oxutest::WithWrongAccept(), "Sec-WebSocket-Accept", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        oxutest::DebugLog info("oxuvesksrc", GST_LEVEL_INFO);
        oxutest::DebugLog attempts("oxuvesksrc", GST_LEVEL_DEBUG); // last: the threshold is DEBUG
        std::string address = "127.0.0.1:" + std::to_string(ClosedPort());
        if (c.server) {
            Serve(c.tls, c.trusted);
            server->Front()->SetHold(c.hold);
            server->Front()->SetRewrite(c.rewrite);
            address = server->Address();
        }
        // Only the mute server needs the attempt cut short; the others answer,
        // and a loaded machine must not turn their answer into a time-out.
        Build(address, c.tls, c.hold == WsFront::Hold::Accept ? 300ms : 5000ms);
        ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

        GError* err = nullptr;
        std::string debug;
        ASSERT_TRUE(NextWarning(&err, debug));
        EXPECT_TRUE(g_error_matches(err, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ)) << err->message;
        const std::string text = err->message;
        g_clear_error(&err);
        EXPECT_NE(text.find(url), std::string::npos) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        for (const char* secret : {kToken, kSession}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
            EXPECT_EQ(debug.find(secret), std::string::npos) << debug;
        }

        // Several more attempts fail; none of them posts again.
        const auto failed_attempts = [&] {
            int n = 0;
            for (const std::string& m : attempts.Messages())
                n += m.find("cannot connect to " + url) != std::string::npos;
            return n;
        };
        ASSERT_TRUE(oxutest::WaitUntil([&] { return failed_attempts() >= 4; }, 20000));
        EXPECT_FALSE(NextWarning(&err, debug, 0));

        if (c.recovers) {
            server->Front()->SetHold(WsFront::Hold::None);
            server->Front()->SetRewrite(nullptr);
            EXPECT_TRUE(SendUntilDelivered(1));
            EXPECT_TRUE(LoggedOutageEnd(info));
            EXPECT_FALSE(NextWarning(&err, debug, 0));

            // A new outage: the stream falls silent and the server refuses the
            // reconnect. (A close of the server's is an outage of its own, with
            // its own WARNING: ServerCloseIsWarnedOncePerOutage.)
            server->Front()->SetRewrite(status_403);
            ASSERT_TRUE(NextWarning(&err, debug));
            EXPECT_NE(std::string(err->message).find("HTTP status 403"), std::string::npos) << err->message;
            g_clear_error(&err);
        }
        ExpectPromptNull();
        TearDown();
    }
}

// A server that takes the upgrade and then closes, as one does with a token
// that it refuses, starts an outage: one WARNING with the close code and its
// reason. The reconnects that it closes the same way are that same outage;
// the stream coming back ends it, and a later close warns again.
TEST_F(VeskSrcFailureTest, ServerCloseIsWarnedOncePerOutage)
{
    oxutest::DebugLog info("oxuvesksrc", GST_LEVEL_INFO);
    Serve(false);
    server->CloseAfterUpgrade(1008, "bad token");
    Build(server->Address(), false, 300ms);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    GError* err = nullptr;
    std::string debug;
    ASSERT_TRUE(NextWarning(&err, debug));
    EXPECT_TRUE(g_error_matches(err, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ)) << err->message;
    std::string text = err->message;
    g_clear_error(&err);
    EXPECT_NE(text.find(url), std::string::npos) << text;
    EXPECT_NE(text.find("1008"), std::string::npos) << text;
    EXPECT_NE(text.find("\"bad token\""), std::string::npos) << text;
    for (const char* secret : {kToken, kSession}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
        EXPECT_EQ(debug.find(secret), std::string::npos) << debug;
    }

    // Closed again on every reconnect: no second WARNING.
    ASSERT_TRUE(server->WaitAccepted(4, 20s));
    EXPECT_FALSE(NextWarning(&err, debug, 0));

    server->CloseAfterUpgrade(0);
    EXPECT_TRUE(SendUntilDelivered(1));
    EXPECT_TRUE(LoggedOutageEnd(info));
    EXPECT_FALSE(NextWarning(&err, debug, 0));

    // A new outage, with a close that gives no reason.
    ASSERT_TRUE(server->SendClose(1001));
    ASSERT_TRUE(NextWarning(&err, debug));
    text = err->message;
    g_clear_error(&err);
    EXPECT_NE(text.find("1001"), std::string::npos) << text;
    ExpectPromptNull();
}

// Settings that cannot give a connection are refused with a WARNING naming
// the property, and nothing is sent: "pburl" goes into the request line
// whole, so a control character would add lines of its own.
TEST_F(VeskSrcFailureTest, UnusableSettingsAreWarnedAbout)
{
    struct Case {
        const char* host; // null: the server's address
        const char* pburl;
        const char* property;
    };
    const Case cases[] = {
        {nullptr, "token=T\r\nX-Evil: 1", "\"pburl\""},
        {nullptr, "token=T\nGET / HTTP/1.1", "\"pburl\""},
        {nullptr, "token=T\x01", "\"pburl\""},
        {nullptr, "token=T\x7f", "\"pburl\""},
        {"127.0.0.1", nullptr, "\"host\""},
        {"::1:8080", nullptr, "\"host\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.pburl ? c.pburl : c.host));
        Serve(false);
        Build(c.host ? c.host : server->Address(), false, 300ms);
        g_object_set(src, "pburl", c.pburl, nullptr);
        ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        GError* err = nullptr;
        std::string debug;
        ASSERT_TRUE(NextWarning(&err, debug));
        EXPECT_TRUE(g_error_matches(err, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS));
        EXPECT_NE(std::string(err->message).find(c.property), std::string::npos) << err->message;
        g_clear_error(&err);
        // Several check intervals pass without a connection.
        EXPECT_FALSE(server->Front()->WaitAccepted(1, 1s));
        ExpectPromptNull();
        TearDown();
    }
}

} // namespace
