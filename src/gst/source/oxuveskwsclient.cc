/*
 * Runs one WebSocket connection from upgrade to close: the tunnel does the network work,
 * CivetWeb's client the framing. Connect passes the two static handlers with `this` as user data,
 * and they forward frames and the close to the delegate, so the object has to outlive the
 * receiving thread. m_connected is set after a successful connect, cleared by the close handler
 * and read by SendText.
 */
#include "gst/source/oxuveskwsclient.h"

#include <cstdlib>

#include "gst/source/oxuwshandshake.h"

OxuVeskWebSocketClient::OxuVeskWebSocketClient(std::string host, std::string port, std::string path, bool tls,
                                               IOxuVeskWSClientDelegate* delegate, std::chrono::milliseconds timeout)
    : m_host(std::move(host)), m_port(std::move(port)), m_path(std::move(path)), m_tls(tls), m_delegate(delegate),
      m_timeout(timeout)
{}

OxuVeskWebSocketClient::~OxuVeskWebSocketClient()
{
    m_tunnel.Shutdown(); // the library's receiving thread sees its end at once
    if (m_handle)
        mg_close_connection(m_handle); // joins the receiving thread
}

void OxuVeskWebSocketClient::Cancel()
{
    m_tunnel.Shutdown();
}

bool OxuVeskWebSocketClient::Connect(std::string& error)
{
    // Base-10 from the start of the text: no digits gives 0, the rest is ignored.
    const long port = std::strtol(m_port.c_str(), nullptr, 10);
    const std::string key = OxuWsFreshKey();
    const std::string request =
        OxuWsUpgradeRequest(m_path, OxuWsHostField(m_host, static_cast<int>(port), m_tls), key, std::string());
    // An empty string from either helper above is its sign of failure and is turned into a message
    // here, before any socket is opened.
    if (port <= 0 || port > 65535) {
        error = "\"" + m_port + "\" is no port number";
    } else if (key.empty()) {
        error = "no random bytes for the WebSocket key";
    } else if (request.empty()) {
        error = "the request would hold a control character";
    } else {
        OxuWsTunnel::Options o;
        o.host = m_host;
        o.port = static_cast<int>(port);
        o.tls = m_tls;
        o.timeout = m_timeout;
        OxuWsTunnel::Step failed;
        m_handle = m_tunnel.Connect(o, request, key, WSDataHandler, WSCloseHandler, this, error, failed);
    }
    if (m_handle)
        m_connected = true;
    m_delegate->OnConnected(m_connected);
    return m_connected;
}

bool OxuVeskWebSocketClient::SendText(const std::string& text)
{
    // m_handle stays set after a close, because the destructor still has to pass it to
    // mg_close_connection; the flag is what stops writes from then on.
    if (!m_handle || !m_connected)
        return false;
    return mg_websocket_client_write(m_handle, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size()) > 0;
}

int OxuVeskWebSocketClient::WSDataHandler(mg_connection*, int flags, char* data, size_t length, void* user)
{
    auto* self = static_cast<OxuVeskWebSocketClient*>(user);
    return self->m_delegate->OnData(flags, data, length);
}

void OxuVeskWebSocketClient::WSCloseHandler(const mg_connection*, void* user)
{
    auto* self = static_cast<OxuVeskWebSocketClient*>(user);
    self->m_connected = false;
    self->m_delegate->OnClose();
}
