/*
 * Stands between WebSocket clients, plain or TLS, and a backend port, and lets a test interfere
 * with the opening handshake. AcceptLoop starts one Serve thread per client; Serve passes two hold
 * points, connects to the backend, and relays bytes, giving the first answer head to an optional
 * Rewrite. Hold state, counters, rewrite and socket list share m_mutex, and m_cond signals changes
 * in both directions between test and Serve threads. The free functions at the end build common
 * rewrites.
 */
#include "tests/common/wsfront.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "gst/source/oxuwstunnel.h"

namespace oxutest {

namespace {

// The client side of one connection, plain or TLS.
struct ClientSide {
    int fd;
    // Null for a plain connection; Serve creates and frees it.
    SSL* ssl;

    int Read(char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(recv(fd, buf, n, 0)); }
    bool Write(const std::string& bytes)
    {
        if (!ssl)
            return OxuSendAll(fd, bytes.data(), bytes.size());
        // SSL_write reports no positive count for zero bytes, so empty input is treated as
        // written.
        return bytes.empty() || SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
    }
    // A plain socket keeps nothing back in the process, so poll alone is enough for it.
    bool Pending() const { return ssl && SSL_pending(ssl) > 0; }
};

} // namespace

WsFront::WsFront(const std::string& cert_pem, int backend_port) : m_backend(backend_port)
{
    // Without a certificate no TLS context is made, and Serve then treats clients as plain.
    if (!cert_pem.empty()) {
        m_ctx = SSL_CTX_new(TLS_server_method());
        if (!m_ctx || SSL_CTX_use_certificate_chain_file(m_ctx, cert_pem.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_ctx, cert_pem.c_str(), SSL_FILETYPE_PEM) != 1)
            return;
    }
    if (pipe2(m_wake, O_CLOEXEC) != 0)
        return;
    int port = 0;
    m_listen = OxuListenLoopback(16, port);
    if (m_listen < 0)
        return;
    m_port = port;
    m_acceptor = std::thread(&WsFront::AcceptLoop, this);
}

WsFront::~WsFront()
{
    if (m_wake[1] >= 0) {
        char c = 1;
        (void)!write(m_wake[1], &c, 1);
    }
    if (m_acceptor.joinable())
        m_acceptor.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Held threads wait on the condition, not on a socket, so shutdown alone would not wake
        // them and the joins below would hang. The flag is set under the lock so that no waiter
        // misses it.
        m_stopping = true;
        for (int fd : m_fds)
            shutdown(fd, SHUT_RDWR);
    }
    m_cond.notify_all();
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

void WsFront::SetHold(Hold where)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = where;
    }
    // Wakes the Serve threads held elsewhere; those held at `where` go back to waiting.
    m_cond.notify_all();
}

void WsFront::SetRewrite(Rewrite rewrite)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rewrite = std::move(rewrite);
}

int WsFront::Accepted()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accepted;
}

bool WsFront::WaitAccepted(int n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, timeout, [&] { return m_accepted >= n; });
}

bool WsFront::WaitHeld(int n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // m_held counts connections held at this moment, so it falls again after a release, whereas
    // m_accepted only grows.
    return m_cond.wait_for(lock, timeout, [&] { return m_held >= n; });
}

// Blocks a Serve thread while the hold is set to `where` and passes straight through otherwise.
// The result is false once the front is stopping, which makes Serve give up the connection.
bool WsFront::WaitWhileHeld(Hold where)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_hold == where) {
        m_held++;
        // The condition is shared by waiters with different predicates, so all are woken and each
        // checks its own.
        m_cond.notify_all();
        m_cond.wait(lock, [&] { return m_stopping || m_hold != where; });
        m_held--;
    }
    return !m_stopping;
}

void WsFront::AcceptLoop()
{
    for (;;) {
        pollfd p[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno == EINTR)
            continue;
        if (p[1].revents)
            return;
        int client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_accepted++;
        m_cond.notify_all();
        // Registered before the thread starts, so the destructor can interrupt even a client stuck
        // in its handshake.
        m_fds.push_back(client);
        m_served.emplace_back(&WsFront::Serve, this, client);
    }
}

void WsFront::Serve(int client)
{
    ClientSide side{client, m_ctx ? SSL_new(m_ctx) : nullptr};
    if (side.ssl)
        SSL_set_fd(side.ssl, client);
    int backend = -1;
    // The order defines the hold points: at Accept the client is connected but gets no TLS reply,
    // at Backend any TLS handshake is done but nothing has been relayed. A failure or a stop skips
    // the rest.
    if (WaitWhileHeld(Hold::Accept) && (!side.ssl || SSL_accept(side.ssl) == 1) && WaitWhileHeld(Hold::Backend)) {
        backend = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Listed before connecting, so the destructor closes the socket even if connect fails.
            m_fds.push_back(backend);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(m_backend));
        if (connect(backend, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
            char buf[65536];
            std::string head; // the answer head until it is complete, then nothing
            bool in_head = true;
            for (bool open = true; open;) {
                // Data still inside OpenSSL is invisible to poll, so it is read before waiting
                // again.
                if (!side.Pending()) {
                    pollfd p[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
                    if (poll(p, 2, -1) < 0) {
                        open = errno == EINTR;
                        continue;
                    }
                    if (p[1].revents) {
                        ssize_t r = recv(backend, buf, sizeof(buf), 0);
                        if (r <= 0)
                            break;
                        if (!in_head) {
                            open = side.Write(std::string(buf, static_cast<size_t>(r)));
                            continue;
                        }
                        head.append(buf, static_cast<size_t>(r));
                        // The blank line may be split over two reads, so the search covers all
                        // bytes gathered so far. Until it is found the client receives nothing.
                        const size_t end = head.find("\r\n\r\n");
                        if (end == std::string::npos)
                            continue;
                        // Copied under the lock but called without it, so a slow rewrite does not
                        // block other connections. The one in force when the head completes is
                        // used.
                        Rewrite rewrite;
                        {
                            std::lock_guard<std::mutex> lock(m_mutex);
                            rewrite = m_rewrite;
                        }
                        const std::string answer = head.substr(0, end + 4);
                        // The head passed on includes its blank line. Bytes after it, such as a
                        // first WebSocket frame read together with the head, follow unchanged.
                        open = side.Write((rewrite ? rewrite(answer) : answer) + head.substr(end + 4));
                        in_head = false;
                        continue;
                    }
                }
                int r = side.Read(buf, sizeof(buf));
                open = r > 0 && send(backend, buf, static_cast<size_t>(r), MSG_NOSIGNAL) == r;
            }
            shutdown(backend, SHUT_RDWR);
        }
    }
    if (side.ssl)
        SSL_free(side.ssl);
    shutdown(client, SHUT_RDWR);
}

WsFront::Rewrite WithStatus(const std::string& status_line)
{
    // Keeps everything from the first line break on, so `status_line` is given without one. Serve
    // passes a complete head, so a break is always found.
    return [status_line](const std::string& head) { return status_line + head.substr(head.find("\r\n")); };
}

WsFront::Rewrite WithHeader(const std::string& name, const std::string& line)
{
    return [name, line](const std::string& head) {
        // The leading line break ties the match to the start of a header line; case must match,
        // and only the first such header is changed.
        const size_t at = head.find("\r\n" + name + ":");
        if (at == std::string::npos)
            return head;
        const size_t end = head.find("\r\n", at + 2);
        // Keeps the text up to the header line and from the next line on. For name A and line "A:
        // 9", the lines S, "A: 1", "B: 2" become S, "A: 9", "B: 2"; an empty `line` removes the
        // header.
        return head.substr(0, at + 2) + (line.empty() ? "" : line + "\r\n") + head.substr(end + 2);
    };
}

WsFront::Rewrite WithWrongAccept()
{
    // The value is constant, whereas a WebSocket client expects one computed from the key it sent.
    return WithHeader("Sec-WebSocket-Accept", "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=");
}

} // namespace oxutest
