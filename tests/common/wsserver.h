#pragma once
// A real WebSocket server for the source tests: CivetWeb's own server on
// 127.0.0.1 with an ephemeral port, serving the streaming server's API path.
// Frames go to the most recent client; every wait is bounded.

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/common/wsfront.h"

struct mg_connection;
struct mg_context;

namespace oxutest {

class WsTestServer {
public:
    // With `cert_pem` (certificate and key in one PEM file) clients reach the
    // server through a TLS front only; with `front` through a plain one.
    explicit WsTestServer(const std::string& cert_pem = std::string(), bool front = false);
    ~WsTestServer();
    WsTestServer(const WsTestServer&) = delete;
    WsTestServer& operator=(const WsTestServer&) = delete;

    bool Running() const { return m_ctx != nullptr && (!m_front || m_front->Running()); }
    int Port() const { return m_front ? m_front->Port() : m_port; }
    // The front clients connect to; null without one.
    WsFront* Front() { return m_front.get(); }
    std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }

    // Connections accepted since start, and the ones still open.
    int Accepted();
    int Open();
    // Waits until Accepted() >= n.
    bool WaitAccepted(int n, std::chrono::milliseconds timeout);
    bool WaitOpen(int n, std::chrono::milliseconds timeout);

    // Query text and headers of the latest upgrade request ("" when absent).
    std::string LastQuery();
    std::string LastHost() { return LastHeader("Host"); }
    std::string LastHeader(const std::string& name);
    bool LastHadHeader(const std::string& name);

    // Runs `f` on the latest open connection under the server's lock; false when none.
    bool WithLatest(const std::function<void(mg_connection*)>& f);

    // To the latest open client; false when there is none or the write failed.
    bool SendBinary(const std::vector<uint8_t>& frame);
    bool SendFrame(int opcode, const std::vector<uint8_t>& frame);
    bool SendText(const std::string& text);
    // Starts the closing handshake with the latest client: status `code`, then `reason`.
    bool SendClose(uint16_t code = 1000, const std::string& reason = std::string());
    // Every later connection is closed right after its upgrade with `code` and
    // `reason`, as a server does with a token it refuses; 0 ends that.
    void CloseAfterUpgrade(uint16_t code, const std::string& reason = std::string());

    // Next text frame received from any client.
    bool WaitText(std::string& text, std::chrono::milliseconds timeout);
    int TextsReceived();

private:
    static int OnConnect(const mg_connection* conn, void* self);
    static void OnReady(mg_connection* conn, void* self);
    static int OnData(mg_connection* conn, int flags, char* data, size_t length, void* self);
    static void OnClose(const mg_connection* conn, void* self);
    bool Send(int opcode, const void* data, size_t length);
    static std::string ClosePayload(uint16_t code, const std::string& reason);

    mg_context* m_ctx = nullptr;
    std::unique_ptr<WsFront> m_front;
    int m_port = 0;
    std::mutex m_mutex; // held over every write, so a connection is not closed under it
    std::condition_variable m_cond;
    std::vector<mg_connection*> m_open;
    int m_accepted = 0;
    std::string m_query;
    std::vector<std::pair<std::string, std::string>> m_headers;
    std::deque<std::string> m_texts;
    int m_textsReceived = 0;
    uint16_t m_closeCode = 0; // CloseAfterUpgrade
    std::string m_closeReason;
};

// A self-signed certificate for `name` (an IP address or a DNS name) with its
// key, in one PEM file under a temporary directory removed with the object;
// `path` is empty when the certificate could not be made.
struct TempPem {
    explicit TempPem(const std::string& name);
    ~TempPem();
    TempPem(const TempPem&) = delete;
    TempPem& operator=(const TempPem&) = delete;
    std::string dir, path;
};

// Trust, for OpenSSL's default store (SSL_CERT_FILE, read whenever a context is
// made), in a fresh certificate for 127.0.0.1, or in nothing; unset again
// with the object. Set it up before any connection exists.
class TrustedPem {
public:
    TrustedPem(bool tls, bool trusted);
    ~TrustedPem();
    TrustedPem(const TrustedPem&) = delete;
    TrustedPem& operator=(const TrustedPem&) = delete;
    // The certificate's PEM file; empty without TLS.
    std::string Path() const { return m_pem ? m_pem->path : std::string(); }

private:
    std::unique_ptr<TempPem> m_pem;
};

// A test server that clients reach through a front: plain TCP, or TLS with a
// certificate that OpenSSL trusts (or, with `trusted` false, does not).
class FrontedServer : private TrustedPem, public WsTestServer {
public:
    explicit FrontedServer(bool tls, bool trusted = true) : TrustedPem(tls, trusted), WsTestServer(Path(), true) {}
};

// A wire frame: 32-byte big-endian header and the payload as given.
std::vector<uint8_t> MakeWireFrame(uint32_t type, uint32_t subtype, uint64_t seconds, uint32_t milliseconds,
                                   uint32_t extra, const std::vector<uint8_t>& payload, uint32_t reserved = 0);

// The wire form of a header-framed buffer in host order (as the sources push
// them): header, key-frame prefix and media-information words big-endian, the
// header restamped with `seconds` and `milliseconds`.
std::vector<uint8_t> WireFromFramed(GstBuffer* framed, uint64_t seconds, uint32_t milliseconds);

// Puts a big-endian u32 at `offset` of `bytes`.
void PutBE32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);

// A small key-frame payload as it goes on the wire: the prefix {H.264, 64, 48}
// big-endian, then eight bytes of 0xaa.
std::vector<uint8_t> WireKeyPayload();

} // namespace oxutest
