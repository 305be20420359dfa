// OxuVeskSrcConnection against a real CivetWeb server on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gst/source/oxuvaqueue.h"
#include "gst/source/oxuvesksrcconnection.h"
#include "tests/common/wsserver.h"

using namespace std::chrono_literals;
using oxutest::MakeWireFrame;
using oxutest::PutBE32;
using oxutest::WsTestServer;

namespace {

struct Pulled {
    uint32_t type = 0, subtype = 0, reserved = 0, length = 0, extra = 0, ms = 0;
    uint64_t seconds = 0;
    std::vector<uint8_t> payload;
};

uint32_t HostWord(const std::vector<uint8_t>& b, size_t off)
{
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        owner = gst_element_factory_make("fakesrc", nullptr);
        gst_object_ref_sink(owner);
        bus = gst_bus_new();
        gst_element_set_bus(owner, bus);
        queue.Prefill();
    }

    void TearDown() override
    {
        conn.reset();
        gst_element_set_bus(owner, nullptr);
        gst_object_unref(bus);
        gst_object_unref(owner);
    }

    void Connect(const std::string& address, bool tls = false, std::chrono::milliseconds interval = 10s)
    {
        conn.reset(new OxuVeskSrcConnection(address, "token=T&hevc=true&profile=main", tls, queue,
                                            GST_OBJECT_CAST(owner), OxuVeskSrcTiming{interval}));
    }

    // The next delivered frame, waiting up to about 3 s.
    bool Pull(Pulled& out)
    {
        GstBuffer* buf = nullptr;
        if (OxuVAQueueCreate(&queue, flushing, &buf, 3s) != GST_FLOW_OK)
            return false;
        GstMapInfo map;
        gst_buffer_map(buf, &map, GST_MAP_READ);
        OxuFrameHeader h = OxuFrameHeaderRead(map.data);
        out.type = h.type;
        out.subtype = h.subtype;
        out.reserved = h.reserved;
        out.seconds = h.seconds;
        out.ms = h.milliseconds;
        out.length = h.length;
        out.extra = h.extra;
        out.payload.assign(map.data + 32, map.data + map.size);
        gst_buffer_unmap(buf, &map);
        gst_buffer_unref(buf);
        return true;
    }

    std::string NextPbEvent(GstClockTime timeout = 3 * GST_SECOND)
    {
        GstMessage* m = gst_bus_timed_pop_filtered(bus, timeout, GST_MESSAGE_ELEMENT);
        if (!m)
            return "<none>";
        const GstStructure* s = gst_message_get_structure(m);
        std::string out = gst_structure_has_name(s, "oxu") ? std::string(gst_structure_get_string(s, "type")) + ":" +
                                                                 gst_structure_get_string(s, "msg")
                                                           : "<other>";
        gst_message_unref(m);
        return out;
    }

    // A command sent while a reconnect swaps clients is lost by design: repeat it.
    bool PlayCmdUntilReceived(const std::string& cmd)
    {
        const auto until = std::chrono::steady_clock::now() + 10s;
        std::string got;
        while (std::chrono::steady_clock::now() < until) {
            conn->PlayCmd(cmd);
            if (server.WaitText(got, 100ms) && got == cmd)
                return true;
        }
        return false;
    }

    WsTestServer server;
    GstElement* owner = nullptr;
    GstBus* bus = nullptr;
    OxuVAQueue queue{"test"};
    std::atomic<bool> flushing{false};
    std::unique_ptr<OxuVeskSrcConnection> conn;
};

TEST_F(ConnectionTest, BinaryFramesArriveInHostOrder)
{
    ASSERT_TRUE(server.Running());
    Connect(server.Address());
    ASSERT_TRUE(server.WaitAccepted(1, 5s));
    EXPECT_EQ(server.LastQuery(), "token=T&hevc=true&profile=main");
    EXPECT_EQ(server.LastHost(), server.Address()); // not the default port: it goes with the host

    // Key frame: prefix words big-endian on the wire, coded bytes as they are.
    std::vector<uint8_t> key(12 + 4);
    PutBE32(key, 0, OXU_CODEC_H264);
    PutBE32(key, 4, 1920);
    PutBE32(key, 8, 1080);
    key[12] = 0;
    key[13] = 0;
    key[14] = 1;
    key[15] = 0x65;
    const uint64_t secs = (1ull << 32) + 77;
    ASSERT_TRUE(
        server.SendBinary(MakeWireFrame(OXU_FRAME_VIDEO, OXU_SUBTYPE_KEY, secs, 999, 0x01020304, key, 0xdeadbeef)));

    // Media information: the ten words converted, the opaque bytes untouched.
    std::vector<uint8_t> info(OXU_MEDIAINFO_SIZE);
    for (size_t i = 0; i < info.size(); i++)
        info[i] = static_cast<uint8_t>(i * 7);
    for (size_t k = 0; k < 10; k++)
        PutBE32(info, OXU_MEDIAINFO_WORD_OFFSETS[k], 1000 + k);
    PutBE32(info, 0, OXU_CODEC_H264);
    PutBE32(info, 4116, OXU_CODEC_NONE);
    const std::vector<uint8_t> info_wire = info;
    ASSERT_TRUE(server.SendBinary(MakeWireFrame(OXU_FRAME_MEDIAINFO, OXU_SUBTYPE_MEDIAINFO, 1, 2, 3, info)));

    Pulled f;
    ASSERT_TRUE(Pull(f));
    EXPECT_EQ(f.type, OXU_FRAME_VIDEO);
    EXPECT_EQ(f.subtype, OXU_SUBTYPE_KEY);
    EXPECT_EQ(f.reserved, 0u);
    EXPECT_EQ(f.seconds, secs);
    EXPECT_EQ(f.ms, 999u);
    EXPECT_EQ(f.extra, 0x01020304u);
    ASSERT_EQ(f.length, 16u);
    EXPECT_EQ(HostWord(f.payload, 0), OXU_CODEC_H264);
    EXPECT_EQ(HostWord(f.payload, 4), 1920u);
    EXPECT_EQ(HostWord(f.payload, 8), 1080u);
    EXPECT_EQ(std::vector<uint8_t>(f.payload.begin() + 12, f.payload.end()), (std::vector<uint8_t>{0, 0, 1, 0x65}));

    ASSERT_TRUE(Pull(f));
    EXPECT_EQ(f.type, OXU_FRAME_MEDIAINFO);
    ASSERT_EQ(f.payload.size(), OXU_MEDIAINFO_SIZE);
    EXPECT_EQ(HostWord(f.payload, 0), OXU_CODEC_H264);
    EXPECT_EQ(HostWord(f.payload, 4116), OXU_CODEC_NONE);
    for (size_t k = 1; k < 10; k++) {
        if (k != 5) {
            EXPECT_EQ(HostWord(f.payload, OXU_MEDIAINFO_WORD_OFFSETS[k]), 1000 + k) << "word " << k;
        }
    }
    auto opaque_same = [&](size_t from, size_t to) {
        return std::equal(f.payload.begin() + from, f.payload.begin() + to, info_wire.begin() + from);
    };
    EXPECT_TRUE(opaque_same(16, 4112));
    EXPECT_TRUE(opaque_same(4132, 8228));
    EXPECT_TRUE(opaque_same(8232, 8264));
}

TEST_F(ConnectionTest, ShortFramesAreDropped)
{
    struct Case {
        uint64_t id;
        uint32_t type, subtype;
        size_t length; // whole wire frame
        bool kept;
    };
    const Case cases[] = {
        {1, OXU_FRAME_VIDEO, OXU_SUBTYPE_OTHER, 31, false},
        {2, OXU_FRAME_AUDIO, OXU_SUBTYPE_OTHER, 32, true},
        {3, OXU_FRAME_MEDIAINFO, OXU_SUBTYPE_MEDIAINFO, 8295, false},
        {4, OXU_FRAME_MEDIAINFO, OXU_SUBTYPE_MEDIAINFO, 8296, true},
        {5, OXU_FRAME_VIDEO, OXU_SUBTYPE_KEY, 43, false},
        {6, OXU_FRAME_VIDEO, OXU_SUBTYPE_KEY, 44, true},
    };
    Connect(server.Address());
    ASSERT_TRUE(server.WaitAccepted(1, 5s));
    std::vector<uint64_t> want;
    for (const Case& c : cases) {
        std::vector<uint8_t> frame =
            MakeWireFrame(c.type, c.subtype, c.id, 0, 0, std::vector<uint8_t>(c.length < 32 ? 0 : c.length - 32));
        frame.resize(c.length);
        ASSERT_TRUE(server.SendBinary(frame));
        if (c.kept)
            want.push_back(c.id);
    }
    std::vector<uint64_t> got;
    Pulled f;
    for (size_t i = 0; i < want.size() && Pull(f); i++) {
        got.push_back(f.seconds);
        EXPECT_EQ(f.payload.size(), cases[f.seconds - 1].length - 32);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(queue.Queued(), 0u);
}

TEST_F(ConnectionTest, ContinuationFrameIsAMediaFrame)
{
    Connect(server.Address());
    ASSERT_TRUE(server.WaitAccepted(1, 5s));
    ASSERT_TRUE(server.SendFrame(0x0, MakeWireFrame(OXU_FRAME_AUDIO, OXU_SUBTYPE_OTHER, 5, 0, 0, {9, 9})));
    Pulled f;
    ASSERT_TRUE(Pull(f));
    EXPECT_EQ(f.seconds, 5u);
    EXPECT_EQ(f.payload, (std::vector<uint8_t>{9, 9}));
}

TEST_F(ConnectionTest, TextFramesBecomePbEventsAndPbCmdReachesServer)
{
    Connect(server.Address());
    ASSERT_TRUE(server.WaitAccepted(1, 5s));
    ASSERT_TRUE(server.SendText("{\"state\":\"playing\"}"));
    ASSERT_TRUE(server.SendText(std::string("ab\0cd", 5)));
    EXPECT_EQ(NextPbEvent(), "pbevent:{\"state\":\"playing\"}");
    EXPECT_EQ(NextPbEvent(), "pbevent:ab");

    // The receiving side runs before the watchdog installs the client, so a
    // command this early may find no client yet and send nothing: repeat it.
    EXPECT_TRUE(conn->PlayCmd("{\"cmd\":\"pause\"}"));
    EXPECT_TRUE(PlayCmdUntilReceived("{\"cmd\":\"pause\"}"));
}

TEST_F(ConnectionTest, SilentServerIsReconnectedEveryInterval)
{
    Connect(server.Address(), false, 200ms);
    ASSERT_TRUE(server.WaitAccepted(1, 5s));
    // Each check without a byte replaces the client, still open or not.
    ASSERT_TRUE(server.WaitAccepted(3, 10s));
    EXPECT_TRUE(PlayCmdUntilReceived("after-reconnect"));
}

TEST_F(ConnectionTest, TextOnlyServerKeepsTheConnection)
{
    Connect(server.Address(), false, 1s);
    ASSERT_TRUE(server.WaitAccepted(1, 5s));
    const auto until = std::chrono::steady_clock::now() + 3500ms;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(server.SendText("tick"));
        std::this_thread::sleep_for(20ms); // pacing the server, not synchronisation
    }
    EXPECT_EQ(server.Accepted(), 1);
}

TEST_F(ConnectionTest, ServerCloseStopsPbCmdUntilReconnect)
{
    Connect(server.Address(), false, 1s);
    ASSERT_TRUE(server.WaitAccepted(1, 5s));
    // Long enough to pass for a media frame, which a close frame is not.
    ASSERT_TRUE(server.SendClose(1001, std::string(40, 'r')));
    ASSERT_TRUE(server.WaitOpen(0, 5s));
    EXPECT_EQ(queue.Queued(), 0u);
    conn->PlayCmd("lost"); // no connection: nothing sent, nothing reported
    // The closed connection is replaced at a check without new bytes.
    ASSERT_TRUE(server.WaitAccepted(2, 10s));
    EXPECT_TRUE(PlayCmdUntilReceived("found"));
    std::string got;
    EXPECT_FALSE(server.WaitText(got, 0ms)); // "lost" never arrived
}

TEST_F(ConnectionTest, AddressWithoutTwoPartsStaysIdle)
{
    for (const char* address : {"127.0.0.1", "127.0.0.1:", ":1:2", ""}) {
        SCOPED_TRACE(address);
        Connect(address, false, 50ms);
        EXPECT_FALSE(server.WaitAccepted(1, 300ms));
        conn->PlayCmd("x");
        conn.reset();
    }
}

TEST(SplitString, KeepsEmptyPiecesButNotAnEmptyRest)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(OxuVeskSrcConnection::VeskSrcSplitString("a:1", ":"), (V{"a", "1"}));
    EXPECT_EQ(OxuVeskSrcConnection::VeskSrcSplitString(":1", ":"), (V{"", "1"}));
    EXPECT_EQ(OxuVeskSrcConnection::VeskSrcSplitString("a::1", ":"), (V{"a", "", "1"}));
    EXPECT_EQ(OxuVeskSrcConnection::VeskSrcSplitString("a:", ":"), (V{"a"}));
    EXPECT_EQ(OxuVeskSrcConnection::VeskSrcSplitString("", ":"), V{});
}

// Receiving thread posting "pbevent", "pbcmd" under the owner's object lock and
// a client being closed (replaced by the watchdog, or the connection
// destroyed), all at once: none may wait on another.
TEST_F(ConnectionTest, CloseTextAndPbCmdNeverDeadlock)
{
    std::atomic<bool> done{false};
    std::atomic<OxuVeskSrcConnection*> current{nullptr};
    std::thread cmd([&] {
        while (!done) {
            GST_OBJECT_LOCK(owner);
            if (OxuVeskSrcConnection* c = current)
                c->PlayCmd("cmd");
            GST_OBJECT_UNLOCK(owner);
        }
    });
    // Bursts with pauses longer than the check interval, so that replacements
    // happen while text is in flight.
    std::thread text([&] {
        for (int i = 0; !done; i++) {
            server.SendText("event");
            if (i % 200 == 0)
                std::this_thread::sleep_for(40ms);
        }
    });
    for (int round = 0; round < 50; round++) {
        Connect(server.Address(), false, 20ms);
        ASSERT_TRUE(server.WaitAccepted(round + 1, 10s));
        GST_OBJECT_LOCK(owner);
        current = conn.get();
        GST_OBJECT_UNLOCK(owner);
        std::this_thread::sleep_for(5ms); // let traffic build up (not synchronisation)
        GST_OBJECT_LOCK(owner);
        current = nullptr; // as the element's stop detaches it under the object lock
        GST_OBJECT_UNLOCK(owner);
        conn.reset();
        gst_bus_set_flushing(bus, TRUE);
        gst_bus_set_flushing(bus, FALSE);
    }
    done = true;
    cmd.join();
    text.join();
}

} // namespace

namespace {

// TLS: the server's certificate is self-signed; trust comes only from SSL_CERT_FILE.
class TlsConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        owner = gst_element_factory_make("fakesrc", nullptr);
        gst_object_ref_sink(owner);
        queue.Prefill();
        g_unsetenv("SSL_CERT_FILE");
        g_unsetenv("SSL_CERT_DIR");
    }
    void TearDown() override
    {
        conn.reset();
        g_unsetenv("SSL_CERT_FILE");
        gst_object_unref(owner);
    }
    void Connect(const std::string& address)
    {
        conn.reset(
            new OxuVeskSrcConnection(address, "token=T", true, queue, GST_OBJECT_CAST(owner), OxuVeskSrcTiming{300ms}));
    }

    GstElement* owner = nullptr;
    OxuVAQueue queue{"tls"};
    std::unique_ptr<OxuVeskSrcConnection> conn;
};

TEST_F(TlsConnectionTest, UntrustedCertificateIsRejected)
{
    oxutest::TempPem pem("127.0.0.1");
    ASSERT_FALSE(pem.path.empty());
    WsTestServer server(pem.path);
    ASSERT_TRUE(server.Running());
    g_setenv("SSL_CERT_DIR", "/nonexistent", TRUE); // nothing trusted: not even the system store
    g_setenv("SSL_CERT_FILE", "/nonexistent", TRUE);
    Connect(server.Address());
    // Several checks pass, each retrying: none gets through the handshake.
    EXPECT_FALSE(server.WaitAccepted(1, 1500ms));
}

TEST_F(TlsConnectionTest, TrustedCertificateForAnotherNameIsRejected)
{
    oxutest::TempPem pem("other.example");
    WsTestServer server(pem.path);
    ASSERT_TRUE(server.Running());
    g_setenv("SSL_CERT_FILE", pem.path.c_str(), TRUE);
    Connect(server.Address());
    EXPECT_FALSE(server.WaitAccepted(1, 1500ms));
}

TEST_F(TlsConnectionTest, TrustedCertificateIsAcceptedOnEveryReconnect)
{
    oxutest::TempPem pem("127.0.0.1");
    WsTestServer server(pem.path);
    ASSERT_TRUE(server.Running());
    g_setenv("SSL_CERT_FILE", pem.path.c_str(), TRUE);
    Connect(server.Address());
    ASSERT_TRUE(server.WaitAccepted(1, 5s));
    EXPECT_EQ(server.LastHost(), server.Address());
    EXPECT_EQ(server.LastQuery(), "token=T");

    // A frame in flight while the watchdog replaces a still silent client is
    // lost with it (the check interval is short here): send until one arrives.
    std::atomic<bool> flushing{false};
    GstBuffer* buf = nullptr;
    for (int i = 0; i < 20 && !buf; i++) {
        server.SendBinary(MakeWireFrame(OXU_FRAME_AUDIO, OXU_SUBTYPE_OTHER, 42, 0, 0, {1, 2, 3}));
        if (OxuVAQueueCreate(&queue, flushing, &buf, 500ms) != GST_FLOW_OK)
            buf = nullptr;
    }
    ASSERT_TRUE(buf);
    EXPECT_EQ(gst_buffer_get_size(buf), 35u);
    gst_buffer_unref(buf);

    // Silence: the replacement connects over TLS as well.
    ASSERT_TRUE(server.WaitAccepted(2, 10s));
}

} // namespace

namespace {

// One unmasked binary WebSocket frame, as a server sends it (payload < 64 KiB).
std::string WsBinaryFrame(const std::vector<uint8_t>& payload)
{
    std::string f(1, '\x82');
    if (payload.size() < 126) {
        f += static_cast<char>(payload.size());
    } else {
        f += static_cast<char>(126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xff);
    }
    f.append(payload.begin(), payload.end());
    return f;
}

// A connection to a server behind a front, plain or TLS.
class FrontedServerTest : public ::testing::Test {
protected:
    void Serve(bool tls)
    {
        server.reset(new oxutest::FrontedServer(tls));
        ASSERT_TRUE(server->Running());
        owner = gst_element_factory_make("fakesrc", nullptr);
        gst_object_ref_sink(owner);
        queue.Prefill();
    }
    void TearDown() override
    {
        conn.reset();
        server.reset();
        if (owner)
            gst_object_unref(owner);
        owner = nullptr;
    }
    void Connect(const std::string& query, bool tls, std::chrono::milliseconds interval = 200ms)
    {
        conn.reset(new OxuVeskSrcConnection(server->Address(), query, tls, queue, GST_OBJECT_CAST(owner),
                                            OxuVeskSrcTiming{interval, 5s}));
    }
    // Sends frames until one is delivered; false after about 10 s.
    bool DeliveredWithin10s()
    {
        std::atomic<bool> flushing{false};
        for (int i = 0; i < 20; i++) {
            server->SendBinary(MakeWireFrame(OXU_FRAME_AUDIO, OXU_SUBTYPE_OTHER, 7, 0, 0, {7}));
            GstBuffer* buf = nullptr;
            if (OxuVAQueueCreate(&queue, flushing, &buf, 500ms) == GST_FLOW_OK) {
                gst_buffer_unref(buf);
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<oxutest::FrontedServer> server;
    GstElement* owner = nullptr;
    OxuVAQueue queue{"fronted"};
    std::unique_ptr<OxuVeskSrcConnection> conn;
};

// A 101 whose Accept does not answer the key sent is a failed connect: the
// frame that the server sends right behind it never reaches the queue, and
// the watchdog retries until an answer is right.
TEST_F(FrontedServerTest, UpgradeAnswerIsChecked)
{
    struct Case {
        const char* label;
        bool tls;
        oxutest::WsFront::Rewrite rewrite;
    };
    const Case cases[] = {
        {"wrong Accept", false, oxutest::WithWrongAccept()},
        {"wrong Accept over TLS", true, oxutest::WithWrongAccept()},
        {"no Accept", false, oxutest::WithHeader("Sec-WebSocket-Accept", "")},
        {"no Upgrade", false, oxutest::WithHeader("Upgrade", "")},
        {"status 200", false, oxutest::WithStatus("HTTP/1.1 200 OK")},
    };
    const std::string frame = WsBinaryFrame(MakeWireFrame(OXU_FRAME_AUDIO, OXU_SUBTYPE_OTHER, 1, 0, 0, {1, 2}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Serve(c.tls);
        server->Front()->SetRewrite([&](const std::string& head) { return c.rewrite(head) + frame; });
        Connect("token=T", c.tls);
        ASSERT_TRUE(server->Front()->WaitAccepted(3, 10s)); // two retries after a refused answer
        EXPECT_EQ(queue.Queued(), 0u);

        server->Front()->SetRewrite(nullptr);
        EXPECT_TRUE(DeliveredWithin10s());
        TearDown();
    }
}

// A request head far longer than 16 KiB is sent whole, over TLS as over TCP.
TEST_F(FrontedServerTest, LongRequestGoesOutOverBothPaths)
{
    const std::string query = "token=T&pad=" + std::string(40000, 'a');
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "TCP");
        Serve(tls);
        Connect(query, tls, 10s);
        ASSERT_TRUE(server->WaitAccepted(1, 10s));
        EXPECT_EQ(server->LastQuery(), query);
        EXPECT_TRUE(DeliveredWithin10s());
        TearDown();
    }
}

} // namespace
