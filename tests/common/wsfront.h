#pragma once
// A front for the test WebSocket server: accepts plain TCP or, with a
// certificate, TLS on 127.0.0.1 and pipes each connection to the server's
// plain local port. To stand in for a server that misbehaves it can hold its
// connections mute and rewrite the head of the server's answer.
// (The distribution's CivetWeb server crashes on TLS connections with
// OpenSSL 3: it looks up SSL_get_peer_certificate, which OpenSSL 3 no longer
// exports.)

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace oxutest {

class WsFront {
public:
    // Where a connection waits, without reading or writing, while held.
    enum class Hold {
        None,
        Accept,  // right after the TCP accept: before any TLS handshake
        Backend, // after the TLS handshake: the upgrade request stays unread
    };
    using Rewrite = std::function<std::string(const std::string& head)>;

    // Plain TCP when `cert_pem` (certificate and key in one PEM file) is empty.
    WsFront(const std::string& cert_pem, int backend_port);
    ~WsFront();
    WsFront(const WsFront&) = delete;
    WsFront& operator=(const WsFront&) = delete;

    bool Running() const { return m_port != 0; }
    int Port() const { return m_port; }

    // Connections at `where`, and those already waiting there, wait until it
    // changes; Hold::None lets every held connection go on.
    void SetHold(Hold where);
    // The server's answer head (up to its blank line) is replaced by what
    // `rewrite` returns, which may also carry bytes of its own after the head.
    // Applies to connections whose answer arrives from now on; empty to stop.
    void SetRewrite(Rewrite rewrite);

    // TCP connections accepted so far, and those waiting at a hold point now.
    int Accepted();
    bool WaitAccepted(int n, std::chrono::milliseconds timeout);
    bool WaitHeld(int n, std::chrono::milliseconds timeout);

private:
    void AcceptLoop();
    void Serve(int client);
    bool WaitWhileHeld(Hold where);

    SSL_CTX* m_ctx = nullptr;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    int m_port = 0;
    int m_backend;
    std::thread m_acceptor;
    std::mutex m_mutex; // guards everything below
    std::condition_variable m_cond;
    Hold m_hold = Hold::None;
    Rewrite m_rewrite;
    bool m_stopping = false;
    int m_accepted = 0;
    int m_held = 0;
    std::vector<std::thread> m_served;
    std::vector<int> m_fds;
};

// Rewrites of an answer head, for SetRewrite: the status line replaced, and
// the line of header `name` replaced by `line` (dropped when `line` is empty).
WsFront::Rewrite WithStatus(const std::string& status_line);
WsFront::Rewrite WithHeader(const std::string& name, const std::string& line);
// A 101 whose Sec-WebSocket-Accept answers no key.
WsFront::Rewrite WithWrongAccept();

} // namespace oxutest
