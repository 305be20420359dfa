#pragma once
// A byte pipe between a loopback socket and a server connection that we open
// and, for TLS, verify ourselves. CivetWeb's client checks neither the
// certificate's host name nor lets a caller write its own upgrade request;
// pointing the library's client at the loopback end keeps the library's
// receiving thread and callbacks while the wire to the server is ours.

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

class OxuWsTunnel {
public:
    struct Options {
        std::string host; // connect target
        int port = 0;
        bool tls = false;
        std::string name;        // name the certificate must carry; host when empty
        std::string ca_file;     // trusted CAs; the system store when empty
        std::string client_cert; // PEM with certificate and key, optional
    };

    // Connects (and completes the TLS handshake with verification); null and
    // `error` set on failure.
    static std::unique_ptr<OxuWsTunnel> Open(const Options& options, std::string& error);
    ~OxuWsTunnel();
    OxuWsTunnel(const OxuWsTunnel&) = delete;
    OxuWsTunnel& operator=(const OxuWsTunnel&) = delete;

    // Direct exchange with the server, before Start only.
    bool Write(const std::string& bytes);
    // Reads the server's answer head, up to and including its blank line.
    bool ReadHead(std::string& head);

    // Starts the pump behind a fresh 127.0.0.1 listener and returns its port
    // (0 on failure). With `forward_upgrade` the first request read from the
    // loopback side goes to the server with its Host line set to `host_header`;
    // otherwise the server has already upgraded and the request is answered here.
    int Start(bool forward_upgrade, const std::string& host_header);
    // Ends both sides at once; the loopback peer sees its connection end.
    void Shutdown();
    bool Finished() const { return m_finished; }

private:
    OxuWsTunnel() = default;
    void Pump(bool forward_upgrade, std::string host_header);
    bool PumpUpgrade(bool forward_upgrade, const std::string& host_header);
    int ReadRemote(char* buf, int n);
    bool WriteRemote(const char* data, size_t n);

    int m_remote = -1;
    int m_listen = -1;
    std::atomic<int> m_local{-1};
    int m_wake[2] = {-1, -1};
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    std::string m_pending; // server bytes read past the answer head
    std::thread m_thread;
    std::atomic<bool> m_finished{false};
};

// Sec-WebSocket-Accept for a client key (RFC 6455 section 4.2.2).
std::string OxuWsAcceptKey(const std::string& key);

// Value of header `name` (case-insensitive) in an HTTP head, or empty.
std::string OxuHttpHeaderValue(const std::string& head, const char* name);
