#include "gst/source/oxucivetwebext.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>

#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "gst/source/oxuwstunnel.h"

namespace {

// Owner of the tunnels behind impl2 connections: a tunnel ends when its
// handle is closed and is joined at the next connect or at process exit.
class TunnelRegistry {
public:
    ~TunnelRegistry()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tunnels.clear(); // shuts down and joins what still runs
    }
    void Add(std::unique_ptr<OxuWsTunnel> t)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tunnels.remove_if([](const std::unique_ptr<OxuWsTunnel>& x) { return x->Finished(); });
        m_tunnels.push_back(std::move(t));
    }

private:
    std::mutex m_mutex;
    std::list<std::unique_ptr<OxuWsTunnel>> m_tunnels;
};

TunnelRegistry& Registry()
{
    static TunnelRegistry registry;
    return registry;
}

void SetError(char* buf, size_t size, const char* text, bool only_if_empty)
{
    if (!buf || !size || (only_if_empty && buf[0]))
        return;
    std::snprintf(buf, size, "%s", text);
}

std::string FreshKey()
{
    unsigned char nonce[16];
    if (RAND_bytes(nonce, sizeof(nonce)) != 1)
        return std::string();
    unsigned char b64[25];
    EVP_EncodeBlock(b64, nonce, sizeof(nonce));
    return std::string(reinterpret_cast<char*>(b64), 24);
}

// True for "HTTP/1.x 101 ..." carrying the accept value for `key`.
bool Upgraded(const std::string& head, const std::string& key)
{
    size_t sp = head.find(' ');
    return head.compare(0, 5, "HTTP/") == 0 && sp != std::string::npos && head.compare(sp + 1, 4, "101 ") == 0 &&
           OxuHttpHeaderValue(head, "Sec-WebSocket-Accept") == OxuWsAcceptKey(key);
}

} // namespace

extern "C" void mg_wsforce_close_connection(struct mg_connection* conn)
{
    if (!conn)
        return;
    // Only server contexts listen; a client connection's context has no port.
    mg_server_port port;
    if (mg_get_server_ports(mg_get_context(conn), 1, &port) < 1)
        return;
    const char* upgrade = mg_get_header(conn, "Upgrade");
    if (!upgrade || strcasecmp(upgrade, "websocket") != 0)
        return;
    static const char kNormalClosure[2] = {0x03, static_cast<char>(0xe8)};
    mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, kNormalClosure, sizeof(kNormalClosure));
}

extern "C" struct mg_connection* mg_connect_websocket_client_impl2(const struct mg_client_options* options, int use_ssl,
                                                                   char* error_buffer, size_t error_buffer_size,
                                                                   const char* path, const char* extra_headers,
                                                                   mg_websocket_data_handler data_func,
                                                                   mg_websocket_close_handler close_func,
                                                                   void* user_data)
{
    if (error_buffer && error_buffer_size)
        error_buffer[0] = '\0';
    if (!options || !options->host || !path) {
        SetError(error_buffer, error_buffer_size, "Unexpected error", true);
        return nullptr;
    }
    OxuWsTunnel::Options o;
    o.host = options->host;
    o.port = options->port;
    o.tls = use_ssl != 0;
    o.name = options->host_name ? options->host_name : "";
    o.ca_file = options->server_cert ? options->server_cert : "";
    o.client_cert = options->client_cert ? options->client_cert : "";
    std::string error;
    std::unique_ptr<OxuWsTunnel> tunnel = OxuWsTunnel::Open(o, error);
    if (!tunnel) {
        SetError(error_buffer, error_buffer_size, error.empty() ? "Unexpected error" : error.c_str(), true);
        return nullptr;
    }
    const std::string key = FreshKey();
    std::string request = std::string("GET ") + path +
                          " HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                          "\r\nSec-WebSocket-Version: 13\r\n" + (extra_headers ? extra_headers : "") + "\r\n";
    if (key.empty() || !tunnel->Write(request)) {
        SetError(error_buffer, error_buffer_size, "Error sending request", false);
        return nullptr;
    }
    std::string head;
    if (!tunnel->ReadHead(head) || !Upgraded(head, key)) {
        SetError(error_buffer, error_buffer_size, "Unexpected server reply", true);
        return nullptr;
    }
    // The server has upgraded; the library's client upgrades against the
    // tunnel's loopback end and then reads the server's frames through it.
    int local = tunnel->Start(false, std::string());
    mg_connection* conn = local ? mg_connect_websocket_client("127.0.0.1", local, 0, error_buffer, error_buffer_size,
                                                              path, nullptr, data_func, close_func, user_data)
                                : nullptr;
    if (!conn) {
        SetError(error_buffer, error_buffer_size, "Unexpected error", true);
        return nullptr;
    }
    Registry().Add(std::move(tunnel));
    return conn;
}
