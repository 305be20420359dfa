/*
 * Connects to the server, with TLS if asked, performs the upgrade, and then lets CivetWeb's client
 * talk to the server through a loopback socket. Connect does the remote half on the calling thread
 * and starts Pump, which admits the library's client by a random path, answers its upgrade and
 * carries bytes both ways until a side ends. Shutdown interrupts either half through the wake
 * pipe, the cancellable, the m_shut flag and shutdown() on the sockets. The pipe is never drained,
 * so a tunnel once shut down stays that way. The two connected sockets are closed by the
 * destructor alone, after the pump has been joined.
 */
#include "gst/source/oxuwstunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "gst/source/oxuwshandshake.h"

namespace {

// Longest head we read, blank line included; an upgrade head is a few hundred bytes.
constexpr size_t kMaxHead = 16384;
// Local peers that may wait unproven at once, and the listener's queue: room
// for CivetWeb's client behind a few others.
constexpr size_t kMaxLocalPeers = 8;
constexpr int kLocalBacklog = 16;
// At most what a pipe holds by default, so that the move into it never waits.
constexpr size_t kSpliceChunk = 65536;

std::string RandomHex(size_t bytes)
{
    unsigned char raw[32];
    // Asking for more than 32 bytes fails like RAND_bytes itself, with an empty string, which
    // Connect reports as an error.
    if (bytes > sizeof(raw) || RAND_bytes(raw, static_cast<int>(bytes)) != 1)
        return std::string();
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < bytes; i++) {
        hex += kDigits[raw[i] >> 4];
        hex += kDigits[raw[i] & 15];
    }
    return hex;
}

// Where a head ends (after its blank line) in `got`, searching from `from`; npos when it has not.
size_t HeadEnd(const std::string& got, size_t from)
{
    // The blank line may be cut across two reads, so the search backs up three bytes. If the first
    // 100 bytes ended in "\r\n\r", it starts at 97 and finds the mark that the next read
    // completes.
    const size_t end = got.find("\r\n\r\n", from < 3 ? 0 : from - 3);
    return end == std::string::npos ? end : end + 4;
}

// A peer of the loopback listener that has not yet proven itself, and what it sent.
struct LocalPeer {
    int fd;
    std::string got;
};

enum class PeerRead { kWaiting, kDropped, kProven };

// Reads what `peer` has sent, at most as far as the request line `line` it
// must send: dropped when it closes or does not begin as a request, proven by
// the whole line, compared in constant time.
PeerRead ReadLocalPeer(LocalPeer& peer, const std::string& line)
{
    char buf[256];
    // Reading no further than the request line leaves the rest of the head in the socket for
    // ReadLocalHead. A waiting peer has sent less than the whole line, so `want` is at least 1 and
    // a result of 0 means that the peer closed.
    const size_t want = std::min(sizeof(buf), line.size() - peer.got.size());
    const ssize_t r = recv(peer.fd, buf, want, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return PeerRead::kWaiting;
    if (r <= 0)
        return PeerRead::kDropped;
    peer.got.append(buf, static_cast<size_t>(r));
    // The fixed start holds nothing secret and is compared plainly, as far as it has come: "GE"
    // keeps waiting, "POST" is dropped at once.
    const size_t fixed = std::min(peer.got.size(), std::strlen("GET /"));
    if (peer.got.compare(0, fixed, line, 0, fixed) != 0)
        return PeerRead::kDropped;
    if (peer.got.size() < line.size())
        return PeerRead::kWaiting;
    return CRYPTO_memcmp(peer.got.data(), line.data(), line.size()) == 0 ? PeerRead::kProven : PeerRead::kDropped;
}

bool IsIpAddress(const std::string& host)
{
    in6_addr a6;
    in_addr a4;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

std::string TlsErrorText()
{
    // Takes the oldest queued error and drops the rest, so that nothing left over reaches a later
    // call on this thread.
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e)
        return "the server ended the connection";
    char text[256];
    ERR_error_string_n(e, text, sizeof(text));
    return text;
}

} // namespace

bool OxuSendAll(int fd, const char* data, size_t n)
{
    // send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer into an
    // error instead of a SIGPIPE, which would end the process by default. The socket must be
    // blocking, because EAGAIN counts as a failure here.
    while (n) {
        ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int OxuListenLoopback(int backlog, int& port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, so the kernel picks a free port, and getsockname writes it back into `a`.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, backlog) != 0 ||
                    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)) {
        close(fd);
        fd = -1;
    }
    port = fd >= 0 ? ntohs(a.sin_port) : 0;
    return fd;
}

OxuWsTunnel::OxuWsTunnel() : m_cancel(g_cancellable_new())
{
    // Non-blocking, so that repeated Shutdown calls cannot stall on a full pipe. Connect tests for
    // the -1 before it does anything else.
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        m_wake[0] = m_wake[1] = -1;
}

OxuWsTunnel::~OxuWsTunnel()
{
    // The order matters: Shutdown ends the pump's waits, the join ends its use of the sockets and
    // of m_ssl, and only then may they be released. A descriptor closed earlier could be reused
    // elsewhere while the pump still worked on its number.
    Shutdown();
    if (m_thread.joinable())
        m_thread.join();
    if (m_ssl)
        SSL_free(m_ssl);
    if (m_ctx)
        SSL_CTX_free(m_ctx);
    for (int fd : {m_remote.load(), m_listen, m_local.load(), m_wake[0], m_wake[1], m_splice[0], m_splice[1]})
        if (fd >= 0)
            close(fd);
    g_object_unref(m_cancel);
}

void OxuWsTunnel::Shutdown()
{
    // Must be set before the descriptors are read below: AcceptLocalClient stores m_local first
    // and reads this flag second, so one of the two threads sees the other's write.
    m_shut = true;
    if (m_wake[1] >= 0) {
        char c = 1;
        (void)!write(m_wake[1], &c, 1);
    }
    g_cancellable_cancel(m_cancel);
    // Wakes a blocked read or write on either side of the pump. Both
    // descriptors stay open until the destructor, so neither can be reused here.
    if (int remote = m_remote; remote >= 0)
        shutdown(remote, SHUT_RDWR);
    if (int local = m_local; local >= 0)
        shutdown(local, SHUT_RDWR);
}

mg_connection* OxuWsTunnel::Connect(const Options& o, const std::string& request, const std::string& key,
                                    mg_websocket_data_handler data_func, mg_websocket_close_handler close_func,
                                    void* user_data, std::string& error, Step& failed)
{
    m_timeout = o.timeout;
    // WaitReady and AcceptLocalClient both measure against this one point, so time spent early is
    // missing later: of 5000 ms, a TCP connect that takes 3000 leaves 2000 for all the rest.
    m_deadline = std::chrono::steady_clock::now() + o.timeout;
    failed = Step::Open;
    if (m_wake[0] < 0) {
        error = "cannot create a pipe";
        return nullptr;
    }
    if (!Open(o, error))
        return nullptr;
    failed = Step::Send;
    if (!SendRequest(request, error))
        return nullptr;
    failed = Step::Answer;
    std::string head;
    if (!ReadHead(head, error) || !OxuWsCheckUpgradeAnswer(head, key, error))
        return nullptr;

    // The server has upgraded: the library's client upgrades against our
    // loopback end and then reads the server's frames through it.
    failed = Step::Hand;
    // splice moves the raw bytes of the socket, which under TLS would still be encrypted, so the
    // pipe is made for plain connections only.
    if (!o.tls && pipe2(m_splice, O_CLOEXEC) != 0)
        m_splice[0] = m_splice[1] = -1; // then the pump copies
    const int remote = m_remote;
    // Up to here the deadline needed a non-blocking socket. The pump's write helpers take a
    // would-block result as a failure, so the flag has to go before the thread starts.
    fcntl(remote, F_SETFL, fcntl(remote, F_GETFL) & ~O_NONBLOCK);
    // Other local processes can reach the loopback port too; this path of 32 hex digits is how the
    // pump recognises the library's client.
    m_secret = RandomHex(16);
    if (m_secret.empty()) {
        error = "no random bytes for the local path";
        return nullptr;
    }
    int port = 0;
    m_listen = OxuListenLoopback(kLocalBacklog, port);
    if (m_listen < 0) {
        error = std::string("cannot listen on loopback: ") + std::strerror(errno);
        return nullptr;
    }
    // Must run before the library's call, which waits for an upgrade answer that the pump gives.
    // m_secret, m_pending and m_listen have to be final by now, as the new thread reads them
    // without a lock.
    m_thread = std::thread(&OxuWsTunnel::Pump, this);
    char ebuf[256] = "";
    const std::string path = "/" + m_secret;
    mg_connection* conn = mg_connect_websocket_client("127.0.0.1", port, 0, ebuf, sizeof(ebuf), path.c_str(), nullptr,
                                                      data_func, close_func, user_data);
    if (!conn) {
        error = std::string("the WebSocket library refused the connection: ") + ebuf;
        // Nothing may stay connected to the server without the library's client.
        Shutdown();
        m_thread.join();
    }
    return conn;
}

bool OxuWsTunnel::WaitReady(int fd, short events, const char* what, std::string& error)
{
    for (;;) {
        // Rounded up, so that 0.4 ms left polls for 1 ms and not for 0, which would spin. Computed
        // anew in each round, so interruptions do not extend the wait.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = "timed out after " + std::to_string(m_timeout.count()) + " ms " + what;
            return false;
        }
        pollfd p[2] = {{fd, events, 0}, {m_wake[0], POLLIN, 0}};
        int r = poll(p, 2, static_cast<int>(left.count()));
        if (r < 0 && errno != EINTR) {
            error = std::string("poll failed: ") + std::strerror(errno);
            return false;
        }
        // Looked at before the socket, so a stop wins even when data is ready.
        if (r > 0 && p[1].revents) {
            error = "stopped";
            return false;
        }
        // Errors and hang-ups also count as ready; the caller's next call on the socket learns
        // what happened.
        if (r > 0 && p[0].revents)
            return true;
    }
}

bool OxuWsTunnel::ConnectTcp(const std::string& host, int port, std::string& error)
{
    GList* addresses = nullptr;
    // A numeric host skips the resolver. Either way the result is a list of address objects owned
    // here and released together after the loop.
    if (GInetAddress* numeric = g_inet_address_new_from_string(host.c_str())) {
        addresses = g_list_append(nullptr, numeric);
    } else {
        // Cancellable: a lookup that hangs on the network ends with Shutdown.
        GResolver* resolver = g_resolver_get_default();
        GError* e = nullptr;
        addresses = g_resolver_lookup_by_name(resolver, host.c_str(), m_cancel, &e);
        g_object_unref(resolver);
        if (!addresses) {
            error = "cannot resolve " + host + (e ? std::string(": ") + e->message : std::string());
            g_clear_error(&e);
            return false;
        }
    }
    std::string why = "no address";
    int fd = -1;
    // Addresses are tried in order until one connects, all under the same deadline; `why` keeps
    // the latest failure.
    for (GList* a = addresses; a && fd < 0 && !m_shut; a = a->next) {
        GSocketAddress* address = g_inet_socket_address_new(G_INET_ADDRESS(a->data), static_cast<guint16>(port));
        sockaddr_storage native{};
        const auto len = static_cast<socklen_t>(g_socket_address_get_native_size(address));
        const bool ok = g_socket_address_to_native(address, &native, sizeof(native), nullptr);
        g_object_unref(address);
        if (!ok)
            continue;
        fd = socket(native.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        int rc = connect(fd, reinterpret_cast<sockaddr*>(&native), len);
        // POLLOUT only says that the attempt has ended, and SO_ERROR tells whether it succeeded.
        // If the wait itself fails, rc stays -1 and `why` already holds its text.
        if (rc < 0 && errno == EINPROGRESS && WaitReady(fd, POLLOUT, "while connecting", why)) {
            int err = 0;
            socklen_t elen = sizeof(err);
            rc = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0 ? 0 : -1;
            if (rc < 0)
                why = std::strerror(err);
        } else if (rc < 0 && errno != EINPROGRESS) {
            why = std::strerror(errno);
        }
        if (rc < 0) {
            close(fd);
            fd = -1;
        }
    }
    g_list_free_full(addresses, g_object_unref);
    if (fd < 0) {
        error = why;
        return false;
    }
    // Without this, Nagle's algorithm could hold a small frame back until earlier data is
    // acknowledged.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    m_remote = fd; // from here on only the destructor closes it
    return true;
}

bool OxuWsTunnel::Open(const Options& o, std::string& error)
{
    if (!ConnectTcp(o.host, o.port, error))
        return false;
    return !o.tls || Handshake(o, error);
}

bool OxuWsTunnel::Handshake(const Options& o, std::string& error)
{
    m_ctx = SSL_CTX_new(TLS_client_method());
    if (!m_ctx) {
        error = "cannot create a TLS context";
        return false;
    }
    SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
    // The system store; OpenSSL also honours SSL_CERT_FILE and SSL_CERT_DIR.
    const bool trusted = o.ca_file.empty() ? SSL_CTX_set_default_verify_paths(m_ctx) == 1
                                           : SSL_CTX_load_verify_locations(m_ctx, o.ca_file.c_str(), nullptr) == 1;
    if (!trusted) {
        error = "cannot load trusted certificates";
        return false;
    }
    // This makes SSL_connect itself fail on a bad chain or name, so no separate check follows a
    // successful handshake.
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
    // Both calls read the same file, so it has to hold the certificate chain and its private key
    // in PEM form.
    if (!o.client_cert.empty() && (SSL_CTX_use_certificate_chain_file(m_ctx, o.client_cert.c_str()) != 1 ||
                                   SSL_CTX_use_PrivateKey_file(m_ctx, o.client_cert.c_str(), SSL_FILETYPE_PEM) != 1)) {
        error = "cannot load the client certificate";
        return false;
    }
    m_ssl = SSL_new(m_ctx);
    const std::string& name = o.name.empty() ? o.host : o.name;
    X509_VERIFY_PARAM* param = SSL_get0_param(m_ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An IP literal is matched against the certificate's address entries and sends no SNI name; a
    // host name gets both SNI and the name check.
    const bool named = IsIpAddress(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1
                                         : (SSL_set_tlsext_host_name(m_ssl, name.c_str()) == 1 &&
                                            X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0) == 1);
    if (!named) {
        error = "bad server name " + name;
        return false;
    }
    SSL_set_fd(m_ssl, m_remote);
    for (;;) {
        // SSL_get_error also looks at this thread's error queue, so a leftover entry could make a
        // plain WANT_READ look like a failure.
        ERR_clear_error();
        const int r = SSL_connect(m_ssl);
        if (r == 1)
            return true;
        const int e = SSL_get_error(m_ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            // For a refused certificate the verify result names the cause, such as expiry, which
            // the general handshake error does not.
            const long v = SSL_get_verify_result(m_ssl);
            error = std::string("TLS handshake failed: ") +
                    (v != X509_V_OK ? X509_verify_cert_error_string(v) : TlsErrorText());
            return false;
        }
        if (!WaitReady(m_remote, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, "in the TLS handshake", error))
            return false;
    }
}

ssize_t OxuWsTunnel::Transfer(bool write, char* buf, size_t n, const char* what, std::string& error)
{
    const int fd = m_remote;
    for (;;) {
        short wait = write ? POLLOUT : POLLIN;
        if (m_ssl) {
            ERR_clear_error();
            const int r =
                write ? SSL_write(m_ssl, buf, static_cast<int>(n)) : SSL_read(m_ssl, buf, static_cast<int>(n));
            if (r > 0)
                return r;
            const int e = SSL_get_error(m_ssl, r);
            // The peer's orderly TLS close is returned as 0, just as recv reports an end of
            // stream.
            if (e == SSL_ERROR_ZERO_RETURN)
                return 0;
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                error = std::string(what) + ": " + TlsErrorText();
                return -1;
            }
            // A TLS write may have to wait for input and a read for output, so OpenSSL's answer
            // sets the direction, not `write`.
            wait = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        } else {
            const ssize_t r = write ? send(fd, buf, n, MSG_NOSIGNAL) : recv(fd, buf, n, 0);
            if (r >= 0)
                return r;
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                error = std::string(what) + ": " + std::strerror(errno);
                return -1;
            }
        }
        // The next round repeats the call with the same buffer and length, as SSL_write requires
        // by default after a WANT result.
        if (!WaitReady(fd, wait, what, error))
            return -1;
    }
}

bool OxuWsTunnel::SendRequest(std::string request, std::string& error)
{
    for (size_t done = 0; done < request.size();) {
        const ssize_t w = Transfer(true, &request[done], request.size() - done, "sending the upgrade request", error);
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

bool OxuWsTunnel::ReadHead(std::string& head, std::string& error)
{
    char buf[4096];
    std::string got;
    size_t end = std::string::npos;
    while (end == std::string::npos) {
        const ssize_t r = Transfer(false, buf, sizeof(buf), "waiting for the upgrade answer", error);
        // Transfer leaves `error` untouched when it returns 0, so the text is supplied here.
        if (r == 0)
            error = "the server closed the connection without an upgrade answer";
        if (r <= 0)
            return false;
        const size_t before = got.size();
        got.append(buf, static_cast<size_t>(r));
        end = HeadEnd(got, before);
        // Counted in bytes received, however they were cut into reads.
        if (end == std::string::npos ? got.size() >= kMaxHead : end > kMaxHead) {
            // A head that ends exactly at byte 16384 passes; 16384 bytes without an end do not,
            // since the end could only lie beyond.
            error = "the server's answer head is longer than " + std::to_string(kMaxHead) + " bytes";
            return false;
        }
    }
    head = got.substr(0, end);
    // Frames may arrive right behind the answer. With 200 bytes read and a head of 160, the other
    // 40 wait here for AnswerLocalUpgrade; without them the library would start in the middle of
    // the stream.
    m_pending = got.substr(end);
    return true;
}

int OxuWsTunnel::ReadRemote(char* buf, int n)
{
    for (;;) {
        int r = m_ssl ? SSL_read(m_ssl, buf, n) : static_cast<int>(recv(m_remote, buf, n, 0));
        if (r < 0 && !m_ssl && errno == EINTR)
            continue;
        return r;
    }
}

bool OxuWsTunnel::SpliceRemote()
{
    const ssize_t n = splice(m_remote, nullptr, m_splice[1], nullptr, kSpliceChunk, SPLICE_F_MOVE);
    // An interrupted call has moved nothing, so true simply lets Pump poll again.
    if (n < 0 && errno == EINTR)
        return true;
    if (n <= 0)
        return false;
    // The pipe is emptied completely before returning: leftovers could fill it, and the next move
    // into it would then wait with nobody to drain it.
    for (ssize_t left = n; left > 0;) {
        const ssize_t w = splice(m_splice[0], nullptr, m_local, nullptr, static_cast<size_t>(left), SPLICE_F_MOVE);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        left -= w;
    }
    return true;
}

bool OxuWsTunnel::WriteRemote(const char* data, size_t n)
{
    if (!m_ssl)
        return OxuSendAll(m_remote, data, n);
    while (n) {
        // Pump passes at most 65536 bytes, so the length fits an int.
        int w = SSL_write(m_ssl, data, static_cast<int>(n));
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Peers wait side by side, each read as it sends (ReadLocalPeer), until one
// proves itself or the deadline passes; a dropped peer gets no byte. The
// constant-time compare means a peer learns nothing of the secret from when
// it is dropped.
bool OxuWsTunnel::AcceptLocalClient(std::string& head)
{
    // The first line the library's client sends for the path chosen in Connect: 5 + 32 + 11 = 48
    // bytes.
    const std::string line = "GET /" + m_secret + " HTTP/1.1\r\n";
    std::vector<LocalPeer> peers; // oldest first
    int chosen = -1;
    while (chosen < 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || m_shut)
            break;
        // Slots 0 and 1 are fixed, so peers[i] belongs to p[i + 2]. The list must therefore stay
        // unchanged until the loop below is done, and new peers are accepted only after it.
        std::vector<pollfd> p = {{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
        for (const LocalPeer& peer : peers)
            p.push_back({peer.fd, POLLIN, 0});
        if (poll(p.data(), p.size(), static_cast<int>(left.count())) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[0].revents)
            break;
        std::vector<LocalPeer> kept;
        for (size_t i = 0; i < peers.size(); i++) {
            LocalPeer& peer = peers[i];
            const PeerRead read = p[i + 2].revents ? ReadLocalPeer(peer, line) : PeerRead::kWaiting;
            // Each peer is chosen, moved to `kept` or closed, so no descriptor is lost; a second
            // proven peer in the same round is closed too.
            if (read == PeerRead::kProven && chosen < 0) {
                chosen = peer.fd;
                head = peer.got;
            } else if (read == PeerRead::kWaiting) {
                kept.push_back(std::move(peer));
            } else {
                close(peer.fd);
            }
        }
        peers.swap(kept);
        if (chosen < 0 && p[1].revents) {
            const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                // A full table loses its longest-waiting peer: the library's
                // client sends its request as soon as it is connected.
                if (peers.size() == kMaxLocalPeers) {
                    close(peers.front().fd);
                    peers.erase(peers.begin());
                }
                peers.push_back({fd, std::string()});
            } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
                break; // the listener itself failed: no client can come
            }
        }
    }
    close(m_listen); // the client is in, or the hand-over is over
    m_listen = -1;
    for (const LocalPeer& peer : peers)
        close(peer.fd);
    if (chosen < 0)
        return false;
    // OxuSendAll will write to this socket and needs it blocking.
    fcntl(chosen, F_SETFL, fcntl(chosen, F_GETFL) & ~O_NONBLOCK);
    m_local = chosen;
    // Either Shutdown sees the local socket and shuts it down, or this sees Shutdown.
    return !m_shut;
}

bool OxuWsTunnel::ReadLocalHead(std::string& head)
{
    char buf[4096];
    // `head` already holds the request line taken by ReadLocalPeer, and reading goes on from
    // there.
    size_t end = HeadEnd(head, 0);
    while (end == std::string::npos) {
        if (head.size() >= kMaxHead)
            return false;
        std::string error;
        // The socket is blocking by now, so polling first is what keeps the deadline. The text is
        // dropped, since Pump only needs to know that the step failed.
        if (!WaitReady(m_local, POLLIN, "", error))
            return false;
        const ssize_t r = recv(m_local, buf, std::min(sizeof(buf), kMaxHead - head.size()), 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        const size_t before = head.size();
        head.append(buf, static_cast<size_t>(r));
        end = HeadEnd(head, before);
    }
    // The library waits for our answer before it sends a frame.
    return end == head.size();
}

// The library's client asks for an upgrade that the server has already
// granted: answer it here, then hand over what the server sent past its head.
bool OxuWsTunnel::AnswerLocalUpgrade(const std::string& head)
{
    // The library's client made a key of its own, so the server's answer would not match it and a
    // new one is computed.
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " +
                               OxuWsAcceptKey(OxuHttpHeaderValue(head, "Sec-WebSocket-Key")) + "\r\n\r\n";
    // The answer must precede the frames. An empty m_pending sends nothing and counts as success.
    return OxuSendAll(m_local, answer.data(), answer.size()) && OxuSendAll(m_local, m_pending.data(), m_pending.size());
}

void OxuWsTunnel::Pump()
{
    std::string head;
    // A failed step skips the loop and goes straight to the shutdowns below, so the server side
    // ends as well.
    if (AcceptLocalClient(head) && ReadLocalHead(head) && AnswerLocalUpgrade(head)) {
        char buf[65536];
        for (;;) {
            // Bytes already decrypted inside OpenSSL do not make the socket readable; without this
            // the poll could sleep on them until the server sends more.
            if (m_ssl && SSL_pending(m_ssl) > 0) {
                int r = ReadRemote(buf, sizeof(buf));
                if (r <= 0 || !OxuSendAll(m_local, buf, static_cast<size_t>(r)))
                    break;
                continue;
            }
            // No timeout applies once the hand-over is done: a silent stream waits here until
            // data, an end or the wake pipe.
            pollfd p[3] = {{m_local, POLLIN, 0}, {m_remote, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (poll(p, 3, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (p[2].revents)
                break;
            if (p[1].revents && m_splice[0] >= 0) {
                if (!SpliceRemote())
                    break;
            } else if (p[1].revents) {
                int r = ReadRemote(buf, sizeof(buf));
                if (r <= 0 || !OxuSendAll(m_local, buf, static_cast<size_t>(r)))
                    break;
            }
            // Both directions share this thread, so SSL_read and SSL_write never run on m_ssl at
            // the same time, which OpenSSL does not allow.
            if (p[0].revents) {
                ssize_t r = recv(m_local, buf, sizeof(buf), 0);
                if (r <= 0 || !WriteRemote(buf, static_cast<size_t>(r)))
                    break;
            }
        }
    }
    // The TLS close message has to go out while m_remote can still send.
    if (m_ssl)
        SSL_shutdown(m_ssl);
    shutdown(m_remote, SHUT_RDWR);
    // m_local is still -1 when no client was admitted. Otherwise this gives the library's
    // receiving thread its end of stream.
    if (m_local >= 0)
        shutdown(m_local, SHUT_RDWR);
    m_finished = true;
}
