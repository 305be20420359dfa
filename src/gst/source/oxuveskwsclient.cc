#include "gst/source/oxuveskwsclient.h"

#include <civetweb.h>

#include <cstdlib>

#include "gst/source/oxuwstunnel.h"

OxuVeskWebSocketClient::OxuVeskWebSocketClient(std::string host, std::string port, std::string path, bool tls,
                                               IOxuVeskWSClientDelegate* delegate)
    : m_host(std::move(host)), m_port(std::move(port)), m_path(std::move(path)), m_tls(tls), m_delegate(delegate)
{
    m_error[0] = '\0';
}

OxuVeskWebSocketClient::~OxuVeskWebSocketClient()
{
    Close();
}

void OxuVeskWebSocketClient::Close()
{
    if (m_tunnel)
        m_tunnel->Shutdown(); // the library's receiving thread sees its end at once
    if (m_handle) {
        mg_close_connection(m_handle); // joins the receiving thread
        m_handle = nullptr;
    }
    m_tunnel.reset();
    m_connected = false;
}

bool OxuVeskWebSocketClient::Connect()
{
    Close();
    // Base-10 from the start of the text: no digits gives 0, the rest is ignored.
    int port = static_cast<int>(std::strtol(m_port.c_str(), nullptr, 10));
    if (!m_tls) {
        m_handle = mg_connect_websocket_client(m_host.c_str(), port, 0, m_error, sizeof(m_error), m_path.c_str(),
                                               nullptr, WSDataHandler, WSCloseHandler, this);
    } else {
        // TLS is ours (verified chain and name); the library talks to its loopback end.
        std::string error;
        OxuWsTunnel::Options o;
        o.host = m_host;
        o.port = port;
        o.tls = true;
        m_tunnel = OxuWsTunnel::Open(o, error);
        int local = m_tunnel ? m_tunnel->Start(true, m_host) : 0;
        if (local)
            m_handle = mg_connect_websocket_client("127.0.0.1", local, 0, m_error, sizeof(m_error), m_path.c_str(),
                                                   nullptr, WSDataHandler, WSCloseHandler, this);
        if (!m_handle)
            m_tunnel.reset();
    }
    if (m_handle)
        m_connected = true;
    m_delegate->OnConnected(m_connected);
    return m_connected;
}

bool OxuVeskWebSocketClient::SendText(const std::string& text)
{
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
