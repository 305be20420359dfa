// OxuWsTunnel against a scripted server that writes an upgrade answer of a
// chosen size, whole or one byte at a time.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "gst/source/oxuwshandshake.h"
#include "gst/source/oxuwstunnel.h"

namespace {

// Accepts one connection, reads its request and answers with a 101 of
// exactly `size` bytes (padded by one header); then waits for the end.
class ScriptedServer {
public:
    // The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns. If listening fails, no thread runs and the destructor has nothing to
    // join or close.
    ScriptedServer(size_t size, bool bytewise) : m_size(size), m_bytewise(bytewise)
    {
        m_listen = OxuListenLoopback(4, m_port);
        if (m_listen >= 0)
            m_thread = std::thread(&ScriptedServer::Serve, this);
    }
    // The join comes before the close because Serve still polls and accepts on m_listen.
    ~ScriptedServer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listen >= 0)
            close(m_listen);
    }
    int Port() const { return m_port; }

private:
    // Waits up to 10 s for `fd` to be readable; false on stop or timeout.
    bool Readable(int fd)
    {
        // Short 10 ms polls let a stop be noticed quickly instead of after the whole wait.
        for (int i = 0; i < 1000 && !m_stop; i++) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) > 0)
                return true;
        }
        return false;
    }

    void Serve()
    {
        if (!Readable(m_listen))
            return;
        const int fd = accept(m_listen, nullptr, nullptr);
        if (fd < 0)
            return;
        int one = 1;
        // Without this, Nagle's algorithm could hold back the single bytes of a bytewise answer
        // and merge them.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos && Readable(fd)) {
            const ssize_t r = recv(fd, buf, sizeof(buf), 0);
            if (r <= 0)
                break;
            request.append(buf, static_cast<size_t>(r));
        }
        // The accept value is computed from the key the client sent, so the handshake is valid and
        // the head's size is what decides the outcome.
        std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " +
                           OxuWsAcceptKey(OxuHttpHeaderValue(request, "Sec-WebSocket-Key")) + "\r\nX-Pad: ";
        const size_t rest = std::string("\r\n\r\n").size();
        // With a 28-character accept value the head is 134 bytes here, so a size of 16384 gives
        // 16384 - 134 - 4 = 16246 padding bytes. The comparison keeps the unsigned subtraction
        // from wrapping when the size is too small.
        head += std::string(m_size > head.size() + rest ? m_size - head.size() - rest : 0, 'a') + "\r\n\r\n";
        // A client that refuses the answer may close before all of it is sent; MSG_NOSIGNAL turns
        // that into a failed send rather than a SIGPIPE that ends the test process.
        for (size_t done = 0; done < head.size();) {
            const size_t n = m_bytewise ? 1 : head.size() - done;
            const ssize_t w = send(fd, head.data() + done, n, MSG_NOSIGNAL);
            if (w <= 0)
                break;
            done += static_cast<size_t>(w);
        }
        // Keeps the connection open until the client ends it, so an early close by the server
        // cannot influence the result.
        while (Readable(fd) && recv(fd, buf, sizeof(buf), 0) > 0) {
        }
        close(fd);
    }

    size_t m_size;
    bool m_bytewise;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Returning 1 tells CivetWeb to keep the WebSocket connection open.
int NoData(mg_connection*, int, char*, size_t, void*)
{
    return 1;
}

// The limit counts the bytes of the head, blank line included, however the
// server cuts them into writes.
TEST(WsTunnel, AnswerHeadOfMoreThan16KiBIsRefused)
{
    struct Case {
        size_t size;
        bool bytewise;
        bool connects;
    };
    // 16384 is the last accepted size and 16385 the first refused, each tried with both ways of
    // writing.
    const Case cases[] = {
        {16384, false, true}, {16385, false, false}, {16384, true, true}, {16385, true, false}, {20000, false, false},
    };
    mg_init_library(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.bytewise ? " bytes, one at a time" : " bytes in one write"));
        ScriptedServer server(c.size, c.bytewise);
        ASSERT_GT(server.Port(), 0);
        const std::string key = OxuWsFreshKey();
        OxuWsTunnel::Options o;
        o.host = "127.0.0.1";
        o.port = server.Port();
        o.timeout = std::chrono::seconds(10);
        OxuWsTunnel tunnel;
        std::string error;
        // Starts at a step other than the expected one, so the check below passes only if Connect
        // sets it.
        OxuWsTunnel::Step failed = OxuWsTunnel::Step::Open;
        mg_connection* conn = tunnel.Connect(o, OxuWsUpgradeRequest("/", "127.0.0.1", key, ""), key, NoData, nullptr,
                                             nullptr, error, failed);
        EXPECT_EQ(conn != nullptr, c.connects) << error;
        if (conn) {
            tunnel.Shutdown();
            mg_close_connection(conn);
        } else {
            // Step and text together tie the failure to the size limit, not to a refused
            // connection or a time-out.
            EXPECT_EQ(failed, OxuWsTunnel::Step::Answer);
            EXPECT_NE(error.find("longer than 16384 bytes"), std::string::npos) << error;
        }
    }
    mg_exit_library();
}

} // namespace
