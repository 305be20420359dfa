#include "gst/source/oxuwstunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int kConnectTimeoutMs = 10000;
constexpr size_t kMaxHead = 16384;

// Connects with a bounded wait; the socket is left blocking.
int ConnectTcp(const std::string& host, int port, std::string& error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) {
        error = "cannot resolve " + host;
        return -1;
    }
    int fd = -1;
    for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0)
            continue;
        int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc < 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof(err);
            if (poll(&p, 1, kConnectTimeoutMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
                err == 0)
                rc = 0;
        }
        if (rc < 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    if (fd < 0) {
        error = "cannot connect to " + host;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

bool IsIpAddress(const std::string& host)
{
    in6_addr a6;
    in_addr a4;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

bool SendAll(int fd, const char* data, size_t n)
{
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

// The head with its Host line (if any) replaced by `host`.
std::string WithHost(const std::string& head, const std::string& host)
{
    std::string out;
    size_t first = head.find("\r\n");
    out = head.substr(0, first + 2);
    out += "Host: " + host + "\r\n";
    for (size_t pos = first + 2; pos < head.size();) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos)
            break;
        if (!(end - pos > 5 && strncasecmp(head.c_str() + pos, "Host:", 5) == 0))
            out.append(head, pos, end + 2 - pos);
        pos = end + 2;
    }
    return out;
}

} // namespace

// Value of header `name` (case-insensitive) in an HTTP head, or empty.
std::string OxuHttpHeaderValue(const std::string& head, const char* name)
{
    size_t nlen = std::strlen(name);
    for (size_t pos = head.find("\r\n"); pos != std::string::npos; pos = head.find("\r\n", pos + 2)) {
        size_t line = pos + 2;
        if (head.size() - line > nlen && strncasecmp(head.c_str() + line, name, nlen) == 0 &&
            head[line + nlen] == ':') {
            size_t v = head.find_first_not_of(" \t", line + nlen + 1);
            size_t end = head.find("\r\n", line);
            if (v == std::string::npos || v > end)
                return std::string();
            return head.substr(v, end - v);
        }
    }
    return std::string();
}

std::string OxuWsAcceptKey(const std::string& key)
{
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
    unsigned char b64[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

std::unique_ptr<OxuWsTunnel> OxuWsTunnel::Open(const Options& o, std::string& error)
{
    std::unique_ptr<OxuWsTunnel> t(new OxuWsTunnel());
    t->m_remote = ConnectTcp(o.host, o.port, error);
    if (t->m_remote < 0)
        return nullptr;
    if (!o.tls)
        return t;

    t->m_ctx = SSL_CTX_new(TLS_client_method());
    if (!t->m_ctx) {
        error = "SSL_CTX_new failed";
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(t->m_ctx, TLS1_2_VERSION);
    // The system store; OpenSSL also honours SSL_CERT_FILE and SSL_CERT_DIR.
    bool trusted = o.ca_file.empty() ? SSL_CTX_set_default_verify_paths(t->m_ctx) == 1
                                     : SSL_CTX_load_verify_locations(t->m_ctx, o.ca_file.c_str(), nullptr) == 1;
    if (!trusted) {
        error = "cannot load trusted certificates";
        return nullptr;
    }
    SSL_CTX_set_verify(t->m_ctx, SSL_VERIFY_PEER, nullptr);
    if (!o.client_cert.empty() &&
        (SSL_CTX_use_certificate_chain_file(t->m_ctx, o.client_cert.c_str()) != 1 ||
         SSL_CTX_use_PrivateKey_file(t->m_ctx, o.client_cert.c_str(), SSL_FILETYPE_PEM) != 1)) {
        error = "cannot load client certificate";
        return nullptr;
    }
    t->m_ssl = SSL_new(t->m_ctx);
    const std::string& name = o.name.empty() ? o.host : o.name;
    X509_VERIFY_PARAM* param = SSL_get0_param(t->m_ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool named = IsIpAddress(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1
                                   : (SSL_set_tlsext_host_name(t->m_ssl, name.c_str()) == 1 &&
                                      X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0) == 1);
    if (!named) {
        error = "bad server name " + name;
        return nullptr;
    }
    SSL_set_fd(t->m_ssl, t->m_remote);
    timeval tv{kConnectTimeoutMs / 1000, 0};
    setsockopt(t->m_remote, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (SSL_connect(t->m_ssl) != 1 || SSL_get_verify_result(t->m_ssl) != X509_V_OK) {
        long v = SSL_get_verify_result(t->m_ssl);
        error = std::string("TLS handshake failed: ") + X509_verify_cert_error_string(v);
        ERR_clear_error();
        return nullptr;
    }
    tv = {0, 0};
    setsockopt(t->m_remote, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return t;
}

OxuWsTunnel::~OxuWsTunnel()
{
    Shutdown();
    if (m_thread.joinable())
        m_thread.join();
    if (m_ssl)
        SSL_free(m_ssl);
    if (m_ctx)
        SSL_CTX_free(m_ctx);
    for (int fd : {m_remote, m_listen, m_local.load(), m_wake[0], m_wake[1]})
        if (fd >= 0)
            close(fd);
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

bool OxuWsTunnel::WriteRemote(const char* data, size_t n)
{
    if (!m_ssl)
        return SendAll(m_remote, data, n);
    while (n) {
        int w = SSL_write(m_ssl, data, static_cast<int>(n));
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool OxuWsTunnel::Write(const std::string& bytes)
{
    return WriteRemote(bytes.data(), bytes.size());
}

bool OxuWsTunnel::ReadHead(std::string& head)
{
    char buf[4096];
    std::string got;
    size_t end;
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
        if (got.size() > kMaxHead)
            return false;
        int r = ReadRemote(buf, sizeof(buf));
        if (r <= 0)
            return false;
        got.append(buf, static_cast<size_t>(r));
    }
    head = got.substr(0, end + 4);
    m_pending = got.substr(end + 4);
    return true;
}

int OxuWsTunnel::Start(bool forward_upgrade, const std::string& host_header)
{
    if (pipe2(m_wake, O_CLOEXEC) != 0)
        return 0;
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(m_listen, 1) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    m_thread = std::thread(&OxuWsTunnel::Pump, this, forward_upgrade, host_header);
    return ntohs(a.sin_port);
}

void OxuWsTunnel::Shutdown()
{
    if (m_wake[1] >= 0) {
        char c = 1;
        (void)!write(m_wake[1], &c, 1);
    }
    // Wakes a blocked read on either side; the descriptors close in the destructor.
    if (m_remote >= 0)
        shutdown(m_remote, SHUT_RDWR);
    int local = m_local;
    if (local >= 0)
        shutdown(local, SHUT_RDWR);
}

bool OxuWsTunnel::PumpUpgrade(bool forward_upgrade, const std::string& host_header)
{
    std::string head;
    char buf[4096];
    size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        ssize_t r = recv(m_local, buf, sizeof(buf), 0);
        if (r <= 0 || head.size() > kMaxHead)
            return false;
        head.append(buf, static_cast<size_t>(r));
    }
    std::string rest = head.substr(end + 4);
    head.resize(end + 4);
    if (forward_upgrade) {
        std::string request = WithHost(head, host_header) + rest;
        return WriteRemote(request.data(), request.size());
    }
    std::string key = OxuHttpHeaderValue(head, "Sec-WebSocket-Key");
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " +
                         OxuWsAcceptKey(key) + "\r\n\r\n";
    return SendAll(m_local, answer.data(), answer.size()) && SendAll(m_local, m_pending.data(), m_pending.size()) &&
           WriteRemote(rest.data(), rest.size());
}

void OxuWsTunnel::Pump(bool forward_upgrade, std::string host_header)
{
    pollfd accept_wait[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    while (poll(accept_wait, 2, -1) < 0 && errno == EINTR) {
    }
    if (accept_wait[0].revents & POLLIN)
        m_local = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    close(m_listen);
    m_listen = -1;

    if (m_local >= 0 && !(accept_wait[1].revents & POLLIN) && PumpUpgrade(forward_upgrade, host_header)) {
        char buf[65536];
        for (;;) {
            if (m_ssl && SSL_pending(m_ssl) > 0) {
                int r = ReadRemote(buf, sizeof(buf));
                if (r <= 0 || !SendAll(m_local, buf, static_cast<size_t>(r)))
                    break;
                continue;
            }
            pollfd p[3] = {{m_local, POLLIN, 0}, {m_remote, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (poll(p, 3, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (p[2].revents)
                break;
            if (p[1].revents) {
                int r = ReadRemote(buf, sizeof(buf));
                if (r <= 0 || !SendAll(m_local, buf, static_cast<size_t>(r)))
                    break;
            }
            if (p[0].revents) {
                ssize_t r = recv(m_local, buf, sizeof(buf), 0);
                if (r <= 0 || !WriteRemote(buf, static_cast<size_t>(r)))
                    break;
            }
        }
    }
    if (m_ssl)
        SSL_shutdown(m_ssl);
    shutdown(m_remote, SHUT_RDWR);
    if (m_local >= 0)
        shutdown(m_local, SHUT_RDWR);
    m_finished = true;
}
