#pragma once
// One WebSocket client connection to the streaming server: our own bounded,
// cancellable connect and checked upgrade (OxuWsTunnel), then CivetWeb's
// client for the frames.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "gst/source/oxuwstunnel.h"

// Callbacks of a client; OnData and OnClose run on the library's receiving thread.
class IOxuVeskWSClientDelegate {
public:
    virtual ~IOxuVeskWSClientDelegate() = default;
    virtual bool OnConnected(bool connected) = 0;
    // `flags` is the frame's first header byte; nonzero keeps the connection open.
    virtual int OnData(int flags, char* data, size_t length) = 0;
    virtual bool OnClose() = 0;
};

class OxuVeskWebSocketClient {
public:
    OxuVeskWebSocketClient(std::string host, std::string port, std::string path, bool tls,
                           IOxuVeskWSClientDelegate* delegate,
                           std::chrono::milliseconds timeout = OxuWsTunnel::kConnectTimeout);
    OxuVeskWebSocketClient(const OxuVeskWebSocketClient&) = delete;
    OxuVeskWebSocketClient& operator=(const OxuVeskWebSocketClient&) = delete;
    // Closes the connection; returns once the receiving thread has ended.
    ~OxuVeskWebSocketClient();

    // The one connect attempt of this client, within the timeout; with TLS the
    // server's chain and name are verified. False with `error` saying why.
    bool Connect(std::string& error);
    // Ends a Connect in progress at once; any thread.
    void Cancel();
    bool Connected() const { return m_connected; }
    // One text frame; false when not connected or the write failed.
    bool SendText(const std::string& text);

    static int WSDataHandler(mg_connection* conn, int flags, char* data, size_t length, void* user);
    static void WSCloseHandler(const mg_connection* conn, void* user);

private:
    mg_connection* m_handle = nullptr;
    std::atomic<bool> m_connected{false};
    std::string m_host, m_port, m_path;
    bool m_tls;
    IOxuVeskWSClientDelegate* m_delegate;
    std::chrono::milliseconds m_timeout;
    OxuWsTunnel m_tunnel; // the wire to the server; exists from construction so that Cancel reaches it
};
