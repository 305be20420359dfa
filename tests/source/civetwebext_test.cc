// The two functions added beside CivetWeb's own, against the test server.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "gst/source/oxucivetwebext.h"
#include "tests/common/wsserver.h"

using namespace std::chrono_literals;
using oxutest::WsTestServer;

namespace {

// What a client's callbacks saw, handed to the test thread.
struct Received {
    // Guards frames and closed, which the client's receiving thread writes while the test thread
    // reads.
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::pair<int, std::string>> frames; // opcode, bytes
    bool closed = false;
    // Set this before connecting: OnData reads it without the mutex.
    bool echo_close = false;

    // Counts frames since the connection began, control frames such as Close included, so n is a
    // total and not the number still to come. Frames that arrived before the call count too; false
    // means the timeout passed.
    bool WaitFrames(size_t n, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, timeout, [&] { return frames.size() >= n; });
    }
};

// Runs on the client's receiving thread. The opcode is the low four bits of flags, so a final text
// frame, 0x81, is stored as 1. The explicit length keeps zero bytes in the data.
int OnData(mg_connection* conn, int flags, char* data, size_t length, void* user)
{
    auto* r = static_cast<Received*>(user);
    int opcode = flags & 0x0F;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        r->frames.emplace_back(opcode, std::string(data, length));
        r->cond.notify_all();
    }
    // Answers with the same payload, so the peer gets its own status code back. The mutex is
    // already released here, so a slow write cannot hold up the test thread.
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE && r->echo_close)
        mg_websocket_client_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, data, length);
    // A nonzero result tells CivetWeb to keep the connection open.
    return 1;
}

void OnClose(const mg_connection*, void* user)
{
    auto* r = static_cast<Received*>(user);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->closed = true;
    r->cond.notify_all();
}

// The callbacks keep a pointer to r, so r must outlive the connection. Extra headers are passed as
// raw text and need their own line ends, as in "X-Oxu: yes\r\n".
mg_connection* Connect(int port, Received& r, char* err, size_t err_size, const char* path, const char* extra = nullptr,
                       int tls = 0, const char* ca = nullptr)
{
    // Zeroed so that options not set below, such as a client certificate, stay null.
    mg_client_options o{};
    o.host = "127.0.0.1";
    o.port = port;
    o.server_cert = ca;
    return mg_connect_websocket_client_impl2(&o, tls, err, err_size, path, extra, OnData, OnClose, &r);
}

TEST(ConnectImpl2, UpgradesWithItsOwnRequestAndRunsTheCallbacks)
{
    WsTestServer server;
    Received r;
    char err[256] = "";
    mg_connection* c = Connect(server.Port(), r, err, sizeof(err), "/api/v1/zvbveskweb?token=T", "X-Oxu: yes\r\n");
    ASSERT_TRUE(c) << err;
    // The server must have accepted the client before its request can be examined or anything sent
    // to it.
    ASSERT_TRUE(server.WaitAccepted(1, 5s));
    EXPECT_EQ(server.LastQuery(), "token=T");
    EXPECT_EQ(server.LastHeader("X-Oxu"), "yes");
    EXPECT_EQ(server.LastHeader("Sec-WebSocket-Version"), "13");
    EXPECT_FALSE(server.LastHadHeader("Host"));
    EXPECT_FALSE(server.LastHadHeader("Origin"));

    ASSERT_TRUE(server.SendText("hello"));
    ASSERT_TRUE(server.SendBinary({1, 2, 3}));
    ASSERT_TRUE(r.WaitFrames(2, 5s));
    {
        // The receiving thread is still running at this point, so frames may only be read under
        // the mutex.
        std::lock_guard<std::mutex> lock(r.mutex);
        EXPECT_EQ(r.frames[0], std::make_pair(int(MG_WEBSOCKET_OPCODE_TEXT), std::string("hello")));
        EXPECT_EQ(r.frames[1], std::make_pair(int(MG_WEBSOCKET_OPCODE_BINARY), std::string("\x01\x02\x03")));
    }
    ASSERT_GT(mg_websocket_client_write(c, MG_WEBSOCKET_OPCODE_TEXT, "up", 2), 0);
    std::string got;
    ASSERT_TRUE(server.WaitText(got, 5s));
    EXPECT_EQ(got, "up");

    mg_close_connection(c); // joins the receiving thread: the close callback has run
    EXPECT_TRUE(r.closed);
}

// Each failure must return null and leave a message in err. The front's connection count shows how
// far the attempt got: a bad reply takes one connection, while a line break in the path must be
// caught before any is made.
TEST(ConnectImpl2, FailuresLeaveTheirText)
{
    WsTestServer server("", true);
    struct Case {
        const char* label;
        int port;
        const char* path;
        oxutest::WsFront::Rewrite rewrite;
        const char* error; // null: any non-empty text
        bool connects;     // a TCP connection reaches the server
    };
    const Case cases[] = {
        {"no handler at the path", server.Port(), "/nothing/here", nullptr, "Unexpected server reply", true},
        {"101 with the Accept of another key", server.Port(), "/api/v1/zvbveskweb", oxutest::WithWrongAccept(),
         "Unexpected server reply", true},
        {"a line break in the path", server.Port(), "/api/v1/zvbveskweb?a\r\nX-Evil: 1", nullptr,
         "Error sending request", false},
        {"refused", 1, "/api/v1/zvbveskweb", nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Set in each round, since a null rewrite also clears the one left by the case before.
        server.Front()->SetRewrite(c.rewrite);
        const int accepted = server.Front()->Accepted();
        Received r;
        // Starts empty for each case, so a message from an earlier failure cannot satisfy the
        // check.
        char err[256] = "";
        EXPECT_EQ(Connect(c.port, r, err, sizeof(err), c.path), nullptr);
        // The text for a refused connection is not fixed here; it only has to be there.
        if (c.error)
            EXPECT_STREQ(err, c.error);
        else
            EXPECT_NE(err[0], '\0');
        EXPECT_EQ(server.Front()->Accepted(), accepted + (c.connects ? 1 : 0));
    }
}

TEST(ConnectImpl2, TlsVerifiesAgainstTheGivenCa)
{
    oxutest::TempPem pem("127.0.0.1"), other("127.0.0.1");
    WsTestServer server(pem.path);
    ASSERT_TRUE(server.Running());
    Received r;
    char err[256] = "";
    EXPECT_EQ(Connect(server.Port(), r, err, sizeof(err), "/api/v1/zvbveskweb", nullptr, 1, other.path.c_str()),
              nullptr);
    EXPECT_NE(err[0], '\0');
    mg_connection* c = Connect(server.Port(), r, err, sizeof(err), "/api/v1/zvbveskweb", nullptr, 1, pem.path.c_str());
    ASSERT_TRUE(c) << err;
    ASSERT_TRUE(server.SendText("secure"));
    EXPECT_TRUE(r.WaitFrames(1, 5s));
    mg_close_connection(c);
}

TEST(WsForceClose, ClosesServerConnectionsOnly)
{
    WsTestServer server;
    Received r;
    r.echo_close = true; // an RFC 6455 peer answers the Close
    char err[256] = "";
    mg_connection* c = Connect(server.Port(), r, err, sizeof(err), "/api/v1/zvbveskweb");
    ASSERT_TRUE(c) << err;
    // Waits until the server side counts as open, because WithLatest() below works on that
    // connection.
    ASSERT_TRUE(server.WaitOpen(1, 5s));

    mg_wsforce_close_connection(nullptr);
    mg_wsforce_close_connection(c); // a client connection: nothing happens
    // Delivery of this text proves that neither call above closed anything. It is also frame 0,
    // which makes the Close frame 1.
    ASSERT_TRUE(server.SendText("still open"));
    ASSERT_TRUE(r.WaitFrames(1, 5s));

    ASSERT_TRUE(server.WithLatest([](mg_connection* conn) { mg_wsforce_close_connection(conn); }));
    ASSERT_TRUE(r.WaitFrames(2, 5s));
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        EXPECT_EQ(r.frames[1].first, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE);
        // The Close payload is the status code in big-endian order: 0x03e8 = 1000, normal closure.
        EXPECT_EQ(r.frames[1].second, std::string("\x03\xe8", 2));
    }
    EXPECT_TRUE(server.WaitOpen(0, 5s)); // the read loop ended and the library closed it
    mg_close_connection(c);
}

} // namespace
