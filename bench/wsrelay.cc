// What one server connection costs the client process: a server in a child
// process streams 64 KiB binary frames as fast as the client takes them, and
// this process, which only receives, prints its CPU per 100 MB and the
// threads that the connection adds.
//   --road tunnel: OxuVeskWebSocketClient (our socket, CivetWeb's client
//                  through the loopback tunnel), over ws or, with --tls, wss;
//   --road direct: CivetWeb's own client straight to the server (ws only).
// Usage: oxu-wsrelay [--road tunnel|direct] [--tls] [--frames N]
#include <civetweb.h>
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/processusage.h"
#include "gst/source/oxuveskwsclient.h"
#include "tests/common/wsserver.h"

namespace {

constexpr size_t kFrameBytes = 65536;

// Counts what arrives and notes the threads halfway through.
struct Counter : IOxuVeskWSClientDelegate {
    explicit Counter(uint64_t total) : total(total) {}
    bool OnConnected(bool) override { return true; }
    bool OnClose() override { return true; }
    int OnData(int, char*, size_t length) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        received += length;
        if (!half_threads && received >= total / 2)
            half_threads = oxubench::Threads();
        if (received >= total)
            cond.notify_all();
        return 1;
    }
    bool Wait(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, limit, [&] { return received >= total; });
    }
    const uint64_t total;
    std::mutex mutex;
    std::condition_variable cond;
    uint64_t received = 0;
    int half_threads = 0;
};

int DirectData(mg_connection*, int flags, char* data, size_t length, void* user)
{
    return static_cast<Counter*>(user)->OnData(flags, data, length);
}

// The server: frames to the one client, then waits until `done` closes.
[[noreturn]] void Serve(const std::string& cert, int frames, int port_out, int done)
{
    int rc = 1;
    {
        oxutest::WsTestServer server(cert);
        const int port = server.Running() ? server.Port() : 0;
        if (write(port_out, &port, sizeof(port)) == static_cast<ssize_t>(sizeof(port)) && port &&
            server.WaitAccepted(1, std::chrono::seconds(20))) {
            const std::vector<uint8_t> frame(kFrameBytes, 0x5a);
            rc = 0;
            for (int i = 0; i < frames && rc == 0; i++)
                rc = server.SendBinary(frame) ? 0 : 1;
        }
        char c;
        (void)!read(done, &c, 1);
    }
    _exit(rc);
}

} // namespace

int main(int argc, char** argv)
{
    std::string road = "tunnel";
    bool tls = false;
    int frames = 5000; // 328 MB
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--road") && i + 1 < argc)
            road = argv[++i];
        else if (!std::strcmp(argv[i], "--tls"))
            tls = true;
        else if (!std::strcmp(argv[i], "--frames") && i + 1 < argc)
            frames = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--road tunnel|direct] [--tls] [--frames N]\n", argv[0]);
            return 2;
        }
    }
    if ((road != "tunnel" && road != "direct") || (road == "direct" && tls) || frames <= 0) {
        std::fprintf(stderr, "wsrelay: the roads are tunnel (ws or wss) and direct (ws)\n");
        return 2;
    }
    // Trust for both processes; the child serves with it.
    std::unique_ptr<oxutest::TempPem> pem;
    if (tls) {
        pem.reset(new oxutest::TempPem("127.0.0.1"));
        g_setenv("SSL_CERT_FILE", pem->path.c_str(), TRUE);
    }
    int port_pipe[2], done_pipe[2];
    if (pipe(port_pipe) != 0 || pipe(done_pipe) != 0)
        return 1;
    const pid_t child = fork();
    if (child == 0) {
        close(done_pipe[1]);
        Serve(pem ? pem->path : std::string(), frames, port_pipe[1], done_pipe[0]);
    }
    close(done_pipe[0]);
    int port = 0;
    if (child < 0 || read(port_pipe[0], &port, sizeof(port)) != static_cast<ssize_t>(sizeof(port)) || !port) {
        std::fprintf(stderr, "wsrelay: no server\n");
        return 1;
    }

    mg_init_library(MG_FEATURES_TLS);
    const uint64_t total = static_cast<uint64_t>(frames) * kFrameBytes;
    Counter counter(total);
    const int threads_before = oxubench::Threads();
    const double cpu_before = oxubench::CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<OxuVeskWebSocketClient> client;
    mg_connection* direct = nullptr;
    std::string error;
    bool connected;
    if (road == "tunnel") {
        client.reset(
            new OxuVeskWebSocketClient("127.0.0.1", std::to_string(port), "/api/v1/zvbveskweb?token=T", tls, &counter));
        connected = client->Connect(error);
    } else {
        char ebuf[256] = "";
        direct = mg_connect_websocket_client("127.0.0.1", port, 0, ebuf, sizeof(ebuf), "/api/v1/zvbveskweb?token=T",
                                             nullptr, DirectData, nullptr, &counter);
        connected = direct != nullptr;
        error = ebuf;
    }
    const bool all = connected && counter.Wait(std::chrono::seconds(120));
    const double cpu = oxubench::CpuSeconds() - cpu_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    client.reset();
    if (direct)
        mg_close_connection(direct);
    close(done_pipe[1]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!all) {
        std::fprintf(stderr, "wsrelay: %s\n", connected ? "the stream stalled" : error.c_str());
        return 1;
    }
    const double mb = total / 1e6;
    std::printf("road=%s scheme=%s mb=%.0f cpu_s=%.3f cpu_s_per_100mb=%.3f mb_per_s=%.0f threads_added=%d\n",
                road.c_str(), tls ? "wss" : "ws", mb, cpu, cpu * 100 / mb, mb / wall,
                counter.half_threads - threads_before);
    return 0;
}
