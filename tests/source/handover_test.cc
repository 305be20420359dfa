// The tunnel's loopback hand-over while another local party races CivetWeb's
// client to it. The test program's own listen() plays that party at its
// fastest: it connects to every new loopback listener before listen() even
// returns, so its peers always stand first in the queue, and a thread then
// plays each peer's part.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gst/gstoxuvesksrc.h"
#include "gst/source/oxuwstunnel.h"
#include "tests/common/buswarnings.h"
#include "tests/common/wsserver.h"

using namespace std::chrono_literals;
using oxutest::MakeWireFrame;

namespace {

// What a peer of the other party sends once connected.
enum class Peer {
    Upgrade, // the request CivetWeb's client sends, for "/", and a text frame behind it
    Guess,   // a full request line for a path of the right length
    Garbage, // bytes with no blank line, then nothing
    Prefix,  // the start of a request line, then nothing
    Silent,  // nothing
};

std::string PeerBytes(Peer peer)
{
    const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // A masked text frame "attacker" (mask 0).
    const std::string text = std::string("\x81\x88\0\0\0\0", 6) + "attacker";
    switch (peer) {
    case Peer::Upgrade:
        return "GET /" + head + text;
    case Peer::Guess:
        return "GET /" + std::string(32, '0') + head + text;
    case Peer::Garbage:
        return "\x16\x03\x01\x02\x00 no blank line\r\n";
    case Peer::Prefix:
        return "GET /";
    case Peer::Silent:
        break;
    }
    return std::string();
}

// The other local party. Armed, it connects one peer of each kind to every
// loopback listener the process opens; its thread reads all they receive.
class Raider {
public:
    Raider() : m_thread(&Raider::Run, this) {}
    ~Raider()
    {
        m_stop = true;
        m_thread.join();
        for (const Conn& c : m_conns)
            close(c.fd);
        for (const Conn& c : m_new)
            close(c.fd);
    }

    // With `refuse`, the raider shuts every listener down instead, so that
    // nobody can reach it.
    void Arm(int spared_port, bool refuse = false)
    {
        m_spared = spared_port;
        m_refuse = refuse;
        m_listeners = 0;
        m_received = 0;
        g_armed = this;
    }
    void Disarm() { g_armed = nullptr; }

    int Listeners() const { return m_listeners; }
    long BytesReceived() const { return m_received; }

    // Called by listen() for a socket now listening.
    static void OnListen(int fd)
    {
        if (Raider* r = g_armed)
            r->Raid(fd);
    }

private:
    void Raid(int listener)
    {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        if (getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
            a.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || ntohs(a.sin_port) == m_spared)
            return;
        m_listeners++;
        if (m_refuse) {
            shutdown(listener, SHUT_RDWR);
            return;
        }
        for (Peer peer : {Peer::Upgrade, Peer::Guess, Peer::Garbage, Peer::Prefix, Peer::Silent}) {
            // Not waiting: a queue that is full holds the connect back.
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0 || (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno != EINPROGRESS)) {
                ADD_FAILURE() << "cannot reach the listener: " << std::strerror(errno);
                if (fd >= 0)
                    close(fd);
                continue;
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_new.push_back({fd, PeerBytes(peer)});
        }
    }

    struct Conn {
        int fd;
        std::string unsent;
    };

    void Run()
    {
        while (!m_stop) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_conns.insert(m_conns.end(), m_new.begin(), m_new.end());
                m_new.clear();
            }
            std::vector<pollfd> p;
            for (const Conn& c : m_conns)
                p.push_back({c.fd, static_cast<short>(POLLIN | (c.unsent.empty() ? 0 : POLLOUT)), 0});
            if (poll(p.data(), p.size(), 5) <= 0)
                continue;
            std::vector<Conn> open;
            for (size_t i = 0; i < p.size(); i++) {
                Conn& c = m_conns[i];
                bool ended = false;
                if ((p[i].revents & POLLOUT) && !c.unsent.empty()) {
                    const ssize_t w = send(c.fd, c.unsent.data(), c.unsent.size(), MSG_NOSIGNAL);
                    if (w > 0)
                        c.unsent.erase(0, static_cast<size_t>(w));
                }
                if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    char buf[4096];
                    const ssize_t r = recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
                    if (r > 0)
                        m_received += r;
                    ended = r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                }
                if (ended)
                    close(c.fd);
                else
                    open.push_back(std::move(c));
            }
            m_conns.swap(open);
        }
    }

    static std::atomic<Raider*> g_armed;
    std::atomic<int> m_spared{0};
    std::atomic<bool> m_refuse{false};
    std::atomic<int> m_listeners{0};
    std::atomic<long> m_received{0};
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex; // guards m_new
    std::vector<Conn> m_new;
    std::vector<Conn> m_conns; // the thread's own
    std::thread m_thread;
};

std::atomic<Raider*> Raider::g_armed{nullptr};

} // namespace

extern "C" int listen(int fd, int backlog)
{
    using Listen = int (*)(int, int);
    static const auto real = reinterpret_cast<Listen>(dlsym(RTLD_NEXT, "listen"));
    const int r = real(fd, backlog);
    if (r == 0)
        Raider::OnListen(fd);
    return r;
}

namespace {

// oxuvesksrc in a pipeline against a server that the raider cannot touch.
class HandoverTest : public ::testing::Test {
protected:
    void Start(bool tls, std::chrono::milliseconds interval, bool refuse = false)
    {
        if (tls)
            fronted.reset(new oxutest::FrontedServer(true));
        else
            plain.reset(new oxutest::WsTestServer());
        server = tls ? static_cast<oxutest::WsTestServer*>(fronted.get()) : plain.get();
        ASSERT_TRUE(server->Running());
        GError* err = nullptr;
        pipeline = gst_parse_launch("oxuvesksrc name=src ! appsink name=sink sync=false max-buffers=0", &err);
        ASSERT_TRUE(pipeline) << (err ? err->message : "");
        src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
        sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        g_object_set(src, "host", server->Address().c_str(), "token", "T", "https", tls, nullptr);
        gst_oxu_vesk_src_set_check_interval(GST_OXU_VESK_SRC(src), interval);
        bus = gst_element_get_bus(pipeline);
        raider.Arm(server->Port(), refuse);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
    }

    void TearDown() override
    {
        raider.Disarm();
        if (pipeline)
            gst_element_set_state(pipeline, GST_STATE_NULL);
        for (GstObject* o : {GST_OBJECT(bus), GST_OBJECT(src), GST_OBJECT(sink), GST_OBJECT(pipeline)})
            if (o)
                gst_object_unref(o);
        bus = nullptr;
        src = sink = pipeline = nullptr;
        server = nullptr;
        fronted.reset();
        plain.reset();
    }

    // Sends key frames stamped `seconds` to the newest connection until one
    // reaches the sink; false after about `limit`.
    bool Delivered(uint64_t seconds, std::chrono::milliseconds limit = 10s)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            server->SendBinary(MakeWireFrame(1, 1, seconds, 0, 0, oxutest::WireKeyPayload()));
            const auto wait_until = std::chrono::steady_clock::now() + 300ms;
            while (std::chrono::steady_clock::now() < wait_until) {
                GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 100 * GST_MSECOND);
                if (!s)
                    continue;
                uint64_t secs = 0;
                gst_buffer_extract(gst_sample_get_buffer(s), 12, &secs, sizeof(secs));
                gst_sample_unref(s);
                if (secs == seconds)
                    return true;
            }
        }
        return false;
    }

    std::vector<oxutest::BusWarning> Warnings()
    {
        std::vector<oxutest::BusWarning> w;
        oxutest::TakeWarnings(bus, w);
        return w;
    }

    Raider raider;
    std::unique_ptr<oxutest::FrontedServer> fronted; // TLS
    std::unique_ptr<oxutest::WsTestServer> plain;    // TCP
    oxutest::WsTestServer* server = nullptr;         // the one in use
    GstElement* pipeline = nullptr;
    GstElement* src = nullptr;
    GstElement* sink = nullptr;
    GstBus* bus = nullptr;
};

// Over TCP and TLS, through restarts and the watchdog's reconnects, every
// connect reaches the pipeline; the other party's peers get no byte, and its
// frames never reach the server.
TEST_F(HandoverTest, NoOtherLocalPeerGetsOrSendsAByte)
{
    constexpr int kConnects = 60;
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        Start(tls, 300ms);
        int lost = 0;
        for (int k = 1; k <= kConnects; k++) {
            // Odd connects come from the watchdog, which finds the stream
            // silent after each delivery; even ones from a restart.
            if (k % 2 == 0) {
                gst_element_set_state(pipeline, GST_STATE_READY);
                gst_element_set_state(pipeline, GST_STATE_PLAYING);
            }
            if (!server->WaitAccepted(k, 10s) || !Delivered(static_cast<uint64_t>(k)))
                lost++;
        }
        EXPECT_EQ(lost, 0);
        EXPECT_GE(raider.Listeners(), kConnects);
        EXPECT_EQ(raider.BytesReceived(), 0);
        EXPECT_EQ(server->TextsReceived(), 0);
        for (const oxutest::BusWarning& w : Warnings())
            ADD_FAILURE() << "WARNING: " << w.text << " (" << w.debug << ")";
        TearDown();
    }
}

// A peer ahead of the library's client costs the first connect nothing: no
// WARNING, and frames flow long before the watchdog would retry.
TEST_F(HandoverTest, PeersAheadOfTheClientCostTheFirstConnectNothing)
{
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        Start(tls, 60s);
        ASSERT_TRUE(server->WaitAccepted(1, 10s));
        EXPECT_TRUE(Delivered(1, 5s));
        EXPECT_EQ(server->Accepted(), 1);
        EXPECT_EQ(raider.Listeners(), 1);
        EXPECT_EQ(raider.BytesReceived(), 0);
        EXPECT_TRUE(Warnings().empty());
        TearDown();
    }
}

// A hand-over that fails ends the tunnel at once: the server sees its
// connection closed long before the watchdog's next check.
TEST_F(HandoverTest, FailedHandOverClosesTheServerConnectionAtOnce)
{
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        Start(tls, 60s, true);
        ASSERT_TRUE(server->WaitAccepted(1, 10s));
        std::vector<oxutest::BusWarning> w;
        oxutest::TakeWarnings(bus, w, 10 * GST_SECOND);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_NE(w[0].text.find("the WebSocket library refused the connection"), std::string::npos) << w[0].text;
        EXPECT_TRUE(server->WaitOpen(0, 5s));
        EXPECT_EQ(raider.Listeners(), 1);
        TearDown();
    }
}

} // namespace
