/*
 * Starts the closing handshake on server-side WebSocket connections and opens client ones through
 * a tunnel object. A connect clears the error buffer, builds the upgrade request around a fresh
 * key, and lets the tunnel turn both into a connection handle. On success the tunnel moves into a
 * process-wide registry, so it outlives the call that made it; on failure it is destroyed at
 * return and the caller gets null with an error text.
 */
#include "gst/source/oxucivetwebext.h"

#include <strings.h>

#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "gst/source/oxuwshandshake.h"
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
        // Sweeping here, before the new tunnel goes in, keeps the list from growing with each
        // reconnect: finished tunnels are destroyed while the lock is held.
        m_tunnels.remove_if([](const std::unique_ptr<OxuWsTunnel>& x) { return x->Finished(); });
        m_tunnels.push_back(std::move(t));
    }

private:
    std::mutex m_mutex;
    std::list<std::unique_ptr<OxuWsTunnel>> m_tunnels;
};

TunnelRegistry& Registry()
{
    // Built at the first connect and destroyed at process exit, which is when the destructor ends
    // the tunnels still in the list.
    static TunnelRegistry registry;
    return registry;
}

// Copies a text into the caller's buffer, cut to fit and zero-terminated. With only_if_empty a
// text already there stays.
void SetError(char* buf, size_t size, const char* text, bool only_if_empty)
{
    if (!buf || !size || (only_if_empty && buf[0]))
        return;
    std::snprintf(buf, size, "%s", text);
}

// The library's texts for a connect that failed at `failed`.
const char* StepError(OxuWsTunnel::Step failed, const std::string& error)
{
    switch (failed) {
    case OxuWsTunnel::Step::Open:
        // The result may point into `error`, so the caller has to keep that string alive until the
        // text is copied.
        return error.empty() ? "Unexpected error" : error.c_str();
    case OxuWsTunnel::Step::Send:
        return "Error sending request";
    case OxuWsTunnel::Step::Answer:
        return "Unexpected server reply";
    case OxuWsTunnel::Step::Hand:
        break;
    }
    return "Unexpected error";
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
    // The status code goes out high byte first: 0x03 * 256 + 0xe8 = 1000. The cast is needed
    // because 0xe8 does not fit a signed char.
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
    const std::string key = OxuWsFreshKey();
    const std::string request = OxuWsUpgradeRequest(path, std::string(), key, extra_headers ? extra_headers : "");
    // An empty key or request means that it could not be built, so the attempt ends before a
    // tunnel exists.
    if (key.empty() || request.empty()) {
        SetError(error_buffer, error_buffer_size, "Error sending request", false);
        return nullptr;
    }
    auto tunnel = std::make_unique<OxuWsTunnel>();
    std::string error;
    OxuWsTunnel::Step failed;
    mg_connection* conn = tunnel->Connect(o, request, key, data_func, close_func, user_data, error, failed);
    if (!conn) {
        SetError(error_buffer, error_buffer_size, StepError(failed, error), failed != OxuWsTunnel::Step::Send);
        return nullptr;
    }
    // Without this hand-over the unique_ptr would destroy the tunnel at return, while the caller
    // holds its connection.
    Registry().Add(std::move(tunnel));
    return conn;
}
