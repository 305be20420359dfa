#pragma once
// A TLS front for the test WebSocket server: accepts TLS on 127.0.0.1 with a
// given certificate and pipes each connection to a plain local port.
// (The distribution's CivetWeb server crashes on TLS connections with
// OpenSSL 3: it looks up SSL_get_peer_certificate, which OpenSSL 3 no longer
// exports.)

#include <openssl/ssl.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace oxutest {

class TlsFront {
public:
    TlsFront(const std::string& cert_pem, int backend_port);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    bool Running() const { return m_port != 0; }
    int Port() const { return m_port; }

private:
    void AcceptLoop();
    void Serve(int client);

    SSL_CTX* m_ctx = nullptr;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    int m_port = 0;
    int m_backend;
    std::thread m_acceptor;
    std::mutex m_mutex; // guards m_served and m_fds
    std::vector<std::thread> m_served;
    std::vector<int> m_fds;
};

} // namespace oxutest
