#pragma once
// One WebSocket client connection to the streaming server over CivetWeb.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

struct mg_connection;
class OxuWsTunnel;

// Callbacks of a client; they run on the library's receiving thread.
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
                           IOxuVeskWSClientDelegate* delegate);
    OxuVeskWebSocketClient(const OxuVeskWebSocketClient&) = delete;
    OxuVeskWebSocketClient& operator=(const OxuVeskWebSocketClient&) = delete;
    // Closes the connection; returns once the receiving thread has ended.
    ~OxuVeskWebSocketClient();

    // One connect attempt; with TLS the server's chain and name are verified.
    bool Connect();
    bool Connected() const { return m_connected; }
    // One text frame; false when not connected or the write failed.
    bool SendText(const std::string& text);

    static int WSDataHandler(mg_connection* conn, int flags, char* data, size_t length, void* user);
    static void WSCloseHandler(const mg_connection* conn, void* user);

private:
    void Close();

    mg_connection* m_handle = nullptr;
    std::atomic<bool> m_connected{false};
    std::string m_host, m_port, m_path;
    bool m_tls;
    IOxuVeskWSClientDelegate* m_delegate;
    std::unique_ptr<OxuWsTunnel> m_tunnel; // carries the TLS session when m_tls
    char m_error[4096];
};
