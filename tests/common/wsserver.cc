/*
 * Runs a CivetWeb WebSocket server inside the test process and records what its clients do. The
 * library's callbacks run on the server's own threads and store the latest request, received texts
 * and open connections under one mutex. New connections, texts and closes also wake the Wait
 * methods, which sleep in the test's thread. Sends take the same mutex and go to the last opened
 * connection. The remaining code makes short-lived certificates, points OpenSSL's trust at them
 * through the environment, and builds big-endian frames to send.
 */
#include "tests/common/wsserver.h"

#include <civetweb.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gst/common/oxuframe.h"

namespace oxutest {

namespace {
constexpr const char* kPath = "/api/v1/zvbveskweb";
}

WsTestServer::WsTestServer(const std::string& cert_pem, bool front)
{
    mg_init_library(MG_FEATURES_WEBSOCKET);
    // Requests longer than the library's 16 KiB default are taken, as a server may.
    // clang-format off
    const char* options[] = {
        "listening_ports", "127.0.0.1:0",
        "num_threads", "8",
        "enable_websocket_ping_pong", "no",
        "websocket_timeout_ms", "100",
        "max_request_size", "131072",
        nullptr};
    // clang-format on
    mg_callbacks callbacks{};
    // Port 0 lets the system choose a free port, so the real number has to be asked for once the
    // server listens. When either step fails, m_ctx stays or becomes null, and Running() tells the
    // caller, since nothing is thrown.
    m_ctx = mg_start(&callbacks, this, options);
    if (!m_ctx)
        return;
    mg_server_port sp[4];
    int n = mg_get_server_ports(m_ctx, 4, sp);
    if (n < 1) {
        mg_stop(m_ctx);
        m_ctx = nullptr;
        return;
    }
    m_port = sp[0].port;
    mg_set_websocket_handler(m_ctx, kPath, OnConnect, OnReady, OnData, OnClose, this);
    // The front comes last because it pipes to m_port, which must be known by then.
    if (!cert_pem.empty() || front)
        m_front.reset(new WsFront(cert_pem, m_port));
}

WsTestServer::~WsTestServer()
{
    m_front.reset();
    // OnClose locks m_mutex and edits m_open during this call. Both still exist here, because
    // members are destroyed only after the destructor's body.
    if (m_ctx)
        mg_stop(m_ctx); // ends every connection; close handlers run before it returns
}

int WsTestServer::OnConnect(const mg_connection* conn, void* user)
{
    auto* self = static_cast<WsTestServer*>(user);
    const mg_request_info* ri = mg_get_request_info(conn);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    // Query and headers are copied into strings, because tests read them from another thread later
    // on. Clearing the list first keeps headers of an earlier client from showing up in this
    // request.
    self->m_query = ri && ri->query_string ? ri->query_string : "";
    self->m_headers.clear();
    for (int i = 0; ri && i < ri->num_headers; i++)
        self->m_headers.emplace_back(ri->http_headers[i].name, ri->http_headers[i].value);
    // Zero lets the upgrade go on; another value would refuse it. The connection is counted only
    // in OnReady, when the handshake is complete.
    return 0;
}

void WsTestServer::OnReady(mg_connection* conn, void* user)
{
    auto* self = static_cast<WsTestServer*>(user);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_open.push_back(conn);
    self->m_accepted++;
    self->m_cond.notify_all();
    // A connection that is to be refused is still counted and listed first, so WaitAccepted sees
    // it. It leaves m_open only when OnClose runs.
    if (self->m_closeCode) {
        const std::string close = ClosePayload(self->m_closeCode, self->m_closeReason);
        mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, close.data(), close.size());
    }
}

int WsTestServer::OnData(mg_connection*, int flags, char* data, size_t length, void* user)
{
    auto* self = static_cast<WsTestServer*>(user);
    // The low four bits hold the opcode and the top bit marks a final fragment: 0x81 & 0x0F gives
    // 1, a text frame.
    int opcode = flags & 0x0F;
    // Returning 0 makes the library end the connection; 1 keeps it open. Data that is neither a
    // close nor text is ignored and keeps it open.
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE)
        return 0;
    if (opcode == MG_WEBSOCKET_OPCODE_TEXT) {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_texts.emplace_back(data, length);
        self->m_textsReceived++;
        self->m_cond.notify_all();
    }
    return 1;
}

void WsTestServer::OnClose(const mg_connection* conn, void* user)
{
    auto* self = static_cast<WsTestServer*>(user);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_open.erase(std::remove(self->m_open.begin(), self->m_open.end(), conn), self->m_open.end());
    self->m_cond.notify_all();
}

int WsTestServer::Accepted()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accepted;
}

int WsTestServer::Open()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_open.size());
}

bool WsTestServer::WaitAccepted(int n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, timeout, [&] { return m_accepted >= n; });
}

bool WsTestServer::WaitOpen(int n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Unlike WaitAccepted this asks for an exact number, so it can also wait for clients to leave,
    // with n = 0.
    return m_cond.wait_for(lock, timeout, [&] { return static_cast<int>(m_open.size()) == n; });
}

std::string WsTestServer::LastQuery()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_query;
}

// Header names are compared without regard to case, and the first match wins when a name is
// repeated. An empty result can also mean a header with an empty value; LastHadHeader tells the
// two apart.
std::string WsTestServer::LastHeader(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& h : m_headers)
        if (g_ascii_strcasecmp(h.first.c_str(), name.c_str()) == 0)
            return h.second;
    return std::string();
}

bool WsTestServer::LastHadHeader(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& h : m_headers)
        if (g_ascii_strcasecmp(h.first.c_str(), name.c_str()) == 0)
            return true;
    return false;
}

bool WsTestServer::WithLatest(const std::function<void(mg_connection*)>& f)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_open.empty())
        return false;
    // The mutex is not recursive, so `f` must not call Send, Open or other methods of this object
    // that lock it: that would deadlock.
    f(m_open.back());
    return true;
}

bool WsTestServer::Send(int opcode, const void* data, size_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_open.empty())
        return false;
    return mg_websocket_write(m_open.back(), opcode, static_cast<const char*>(data), length) > 0;
}

bool WsTestServer::SendBinary(const std::vector<uint8_t>& frame)
{
    return Send(MG_WEBSOCKET_OPCODE_BINARY, frame.data(), frame.size());
}

bool WsTestServer::SendFrame(int opcode, const std::vector<uint8_t>& frame)
{
    return Send(opcode, frame.data(), frame.size());
}

bool WsTestServer::SendText(const std::string& text)
{
    return Send(MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size());
}

// A close payload starts with the status in network byte order: 1000 is 0x03E8, so the bytes are
// 0x03, 0xE8, then the reason text.
std::string WsTestServer::ClosePayload(uint16_t code, const std::string& reason)
{
    std::string payload;
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xff);
    return payload + reason;
}

bool WsTestServer::SendClose(uint16_t code, const std::string& reason)
{
    const std::string close = ClosePayload(code, reason);
    return Send(MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, close.data(), close.size());
}

void WsTestServer::CloseAfterUpgrade(uint16_t code, const std::string& reason)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closeCode = code;
    m_closeReason = reason;
}

// Texts come out in order of arrival, one per call. On a timeout `text` is left as it was.
// TextsReceived() keeps counting the texts taken here.
bool WsTestServer::WaitText(std::string& text, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cond.wait_for(lock, timeout, [&] { return !m_texts.empty(); }))
        return false;
    text = m_texts.front();
    m_texts.pop_front();
    return true;
}

int WsTestServer::TextsReceived()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_textsReceived;
}

TempPem::TempPem(const std::string& name)
{
    gchar* tmp = g_dir_make_tmp("oxu-tls-XXXXXX", nullptr);
    if (!tmp)
        return;
    dir = tmp;
    g_free(tmp);
    const bool ip = name.find_first_not_of("0123456789.") == std::string::npos;
    const std::string pem = dir + "/server.pem";
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name +
                            " -addext subjectAltName=" + (ip ? "IP:" : "DNS:") + name + " -keyout " + dir +
                            "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1 && cat " + dir + "/cert.pem " + dir +
                            "/key.pem > " + pem;
    // The && in the command makes the result zero only if both openssl and cat succeed, so a set
    // path means that a complete file was written.
    if (std::system(cmd.c_str()) == 0)
        path = pem;
}

TempPem::~TempPem()
{
    for (const char* f : {"server.pem", "key.pem", "cert.pem"})
        g_remove((dir + "/" + f).c_str());
    if (!dir.empty())
        g_rmdir(dir.c_str());
}

TrustedPem::TrustedPem(bool tls, bool trusted)
{
    if (!tls)
        return;
    m_pem.reset(new TempPem("127.0.0.1"));
    // The environment belongs to the whole process, so this affects each context that loads the
    // default store while the object lives. FrontedServer names this class as its first base, so
    // the certificate exists before the server asks for Path().
    g_setenv("SSL_CERT_FILE", trusted ? m_pem->path.c_str() : "/nonexistent", TRUE);
    g_setenv("SSL_CERT_DIR", "/nonexistent", TRUE); // nor the system's store
}

TrustedPem::~TrustedPem()
{
    if (!m_pem)
        return;
    g_unsetenv("SSL_CERT_FILE");
    g_unsetenv("SSL_CERT_DIR");
}

// The vector is not grown: off + 4 must not exceed its size. The value 96 is stored as 00 00 00
// 60.
void PutBE32(std::vector<uint8_t>& b, size_t off, uint32_t v)
{
    b[off] = static_cast<uint8_t>(v >> 24);
    b[off + 1] = static_cast<uint8_t>(v >> 16);
    b[off + 2] = static_cast<uint8_t>(v >> 8);
    b[off + 3] = static_cast<uint8_t>(v);
}

std::vector<uint8_t> WireKeyPayload()
{
    std::vector<uint8_t> p(12 + 8, 0xaa);
    PutBE32(p, 0, 96);
    PutBE32(p, 4, 64);
    PutBE32(p, 8, 48);
    return p;
}

std::vector<uint8_t> MakeWireFrame(uint32_t type, uint32_t subtype, uint64_t seconds, uint32_t milliseconds,
                                   uint32_t extra, const std::vector<uint8_t>& payload, uint32_t reserved)
{
    std::vector<uint8_t> f(32 + payload.size());
    PutBE32(f, 0, type);
    PutBE32(f, 4, subtype);
    PutBE32(f, 8, reserved);
    // The 64-bit seconds take two words, high half first: 0x100000005 is stored as 1 at offset 12
    // and 5 at offset 16.
    PutBE32(f, 12, static_cast<uint32_t>(seconds >> 32));
    PutBE32(f, 16, static_cast<uint32_t>(seconds));
    PutBE32(f, 20, milliseconds);
    PutBE32(f, 24, static_cast<uint32_t>(payload.size()));
    PutBE32(f, 28, extra);
    std::copy(payload.begin(), payload.end(), f.begin() + 32);
    return f;
}

std::vector<uint8_t> WireFromFramed(GstBuffer* framed, uint64_t seconds, uint32_t milliseconds)
{
    GstMapInfo map;
    if (!gst_buffer_map(framed, &map, GST_MAP_READ))
        return {};
    OxuFrameHeader h = OxuFrameHeaderRead(map.data);
    // The buffer must be at least OXU_FRAME_HEADER_SIZE long, as the payload range starts there.
    // It is copied, so the conversion below leaves the source buffer unchanged and can run after
    // the unmap.
    std::vector<uint8_t> payload(map.data + OXU_FRAME_HEADER_SIZE, map.data + map.size);
    gst_buffer_unmap(framed, &map);
    auto host_word = [&payload](size_t off) {
        uint32_t v;
        std::memcpy(&v, payload.data() + off, sizeof(v));
        return v;
    };
    // Words are converted in place, each read in host order before its own bytes are overwritten.
    // A payload too short for the structure is passed on unconverted, which keeps the offsets
    // inside the vector.
    if (h.type == OXU_FRAME_MEDIAINFO && payload.size() >= OXU_MEDIAINFO_SIZE)
        for (size_t off : OXU_MEDIAINFO_WORD_OFFSETS)
            PutBE32(payload, off, host_word(off));
    if (h.subtype == OXU_SUBTYPE_KEY && payload.size() >= OXU_KEY_PREFIX_SIZE)
        for (size_t off = 0; off < OXU_KEY_PREFIX_SIZE; off += 4)
            PutBE32(payload, off, host_word(off));
    return MakeWireFrame(h.type, h.subtype, seconds, milliseconds, h.extra, payload);
}

} // namespace oxutest
