/*
 * Terminates TLS on a loopback port and relays the plain bytes to a backend port. AcceptLoop runs
 * on its own thread and gives each client a Serve thread, which does the handshake, connects to
 * the backend and copies both ways. m_fds lists the open sockets so that the destructor can shut
 * them down to unblock those threads; closing is left to the destructor.
 */
#include "tests/common/tlsfront.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace oxutest {

TlsFront::TlsFront(const std::string& cert_pem, int backend_port) : m_backend(backend_port)
{
    m_ctx = SSL_CTX_new(TLS_server_method());
    // An early return leaves m_port at 0, which makes Running() false, and starts no thread; the
    // destructor frees whatever had been created.
    if (!m_ctx || SSL_CTX_use_certificate_chain_file(m_ctx, cert_pem.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_ctx, cert_pem.c_str(), SSL_FILETYPE_PEM) != 1 || pipe2(m_wake, O_CLOEXEC) != 0)
        return;
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The port in `a` is 0, so the kernel picks a free one and getsockname reads it back.
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(m_listen, 16) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return;
    m_port = ntohs(a.sin_port);
    m_acceptor = std::thread(&TlsFront::AcceptLoop, this);
}

TlsFront::~TlsFront()
{
    if (m_wake[1] >= 0) {
        char c = 1;
        (void)!write(m_wake[1], &c, 1);
    }
    // Joined first, so that no further client or thread can be added while the rest is taken down.
    if (m_acceptor.joinable())
        m_acceptor.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int fd : m_fds)
            shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock, since a Serve thread may still need it to register its backend. The
    // sockets are closed only afterwards, so no thread can use a number that has been reused.
    for (std::thread& t : m_served)
        t.join();
    for (int fd : m_fds)
        close(fd);
    for (int fd : {m_listen, m_wake[0], m_wake[1]})
        if (fd >= 0)
            close(fd);
    if (m_ctx)
        SSL_CTX_free(m_ctx);
}

void TlsFront::AcceptLoop()
{
    for (;;) {
        pollfd p[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno == EINTR)
            continue;
        // Tested before accepting, so a stop wins over waiting clients.
        if (p[1].revents)
            return;
        int client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fds.push_back(client);
        m_served.emplace_back(&TlsFront::Serve, this, client);
    }
}

void TlsFront::Serve(int client)
{
    SSL* ssl = SSL_new(m_ctx);
    SSL_set_fd(ssl, client);
    int backend = -1;
    if (SSL_accept(ssl) == 1) {
        backend = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(m_backend));
        if (connect(backend, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_fds.push_back(backend);
            }
            char buf[65536];
            for (bool open = true; open;) {
                // Bytes that OpenSSL has already decrypted no longer show up in poll on the
                // socket. They are read first, or the loop could sleep with data in hand.
                if (SSL_pending(ssl) == 0) {
                    pollfd p[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
                    if (poll(p, 2, -1) < 0) {
                        open = errno == EINTR;
                        continue;
                    }
                    if (p[1].revents) {
                        ssize_t r = recv(backend, buf, sizeof(buf), 0);
                        open = r > 0 && SSL_write(ssl, buf, static_cast<int>(r)) == r;
                        continue;
                    }
                }
                int r = SSL_read(ssl, buf, sizeof(buf));
                open = r > 0 && send(backend, buf, static_cast<size_t>(r), MSG_NOSIGNAL) == r;
            }
            shutdown(backend, SHUT_RDWR);
        }
    }
    SSL_free(ssl);
    // Only shut down here: the peer sees the end at once, while the number stays reserved for the
    // destructor.
    shutdown(client, SHUT_RDWR);
}

} // namespace oxutest
