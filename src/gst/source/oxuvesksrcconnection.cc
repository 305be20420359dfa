#include "gst/source/oxuvesksrcconnection.h"

#include <civetweb.h>

#include <algorithm>
#include <cstring>

#include "gst/common/oxugiotypes.h"
#include "gst/common/oxumessage.h"
#include "gst/source/oxuvaqueue.h"
#include "gst/source/oxuveskquery.h"

// The element's category: GStreamer hands back the one registered under this name.
GST_DEBUG_CATEGORY_STATIC(oxu_vesk_connection_debug);
#define GST_CAT_DEFAULT oxu_vesk_connection_debug

std::once_flag OxuVeskSrcConnection::m_gInit;

namespace {

constexpr std::chrono::milliseconds kWatchdogTick{10};

// Reads byte by byte, so p needs no alignment and the host's byte order does not matter: 00 00 01
// 02 gives 258.
inline uint32_t ReadBE32(const char* p)
{
    const auto* u = reinterpret_cast<const uint8_t*>(p);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

inline uint64_t ReadBE64(const char* p)
{
    return (uint64_t(ReadBE32(p)) << 32) | ReadBE32(p + 4);
}

constexpr size_t kMaxCloseReason = 123;

// Server text for a message: valid UTF-8, control characters as '?'.
std::string PrintableText(const char* data, size_t length)
{
    gchar* valid = g_utf8_make_valid(data, static_cast<gssize>(length));
    std::string text(valid);
    g_free(valid);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return text;
}

// Rewrites one big-endian word in place in host order.
inline void SwapBE32(char* p)
{
    uint32_t v = ReadBE32(p);
    std::memcpy(p, &v, sizeof(v));
}

} // namespace

OxuVeskSrcConnection::OxuVeskSrcConnection(std::string address, std::string query, bool tls, OxuVAQueue& queue,
                                           GstObject* owner, OxuVeskSrcTiming timing)
    : m_address(std::move(address)), m_query(std::move(query)), m_tls(tls), m_queue(queue), m_owner(owner),
      m_timing(timing)
{
    // Shared by all connections of the process: the first one does the set-up, and others built at
    // the same time wait until it is done.
    std::call_once(m_gInit, [] {
        mg_init_library(MG_FEATURES_TLS);
        GST_DEBUG_CATEGORY_INIT(oxu_vesk_connection_debug, "oxuvesksrc", 0, "oxuvesksrc element");
    });
    OxuRegisterGioNetworkTypes(); // the watchdog thread resolves and connects
    // This form goes into messages, hence the query without its token and session values; m_path
    // below carries the real one.
    m_url = std::string(m_tls ? "wss://" : "ws://") + m_address + kApiPath + OxuVeskQueueName(m_query);

    std::vector<std::string> parts = VeskSrcSplitString(m_address, ":");
    // "cam:8080" gives two parts and goes on; "cam" and "cam:" give one and "a:b:c" three, so
    // those make no connection.
    if (parts.size() != 2) {
        GST_ELEMENT_WARNING(m_owner, RESOURCE, SETTINGS,
                            ("\"host\" is not of the form host:port: \"%s\"", m_address.c_str()),
                            ("no connection is made"));
        return; // idle: nothing to connect to
    }
    m_host = parts[0];
    m_port = parts[1];
    m_path = std::string(kApiPath) + m_query;
    // Started last, because the watchdog thread reads m_host, m_port and m_path without a lock.
    Start();
}

OxuVeskSrcConnection::~OxuVeskSrcConnection()
{
    // The order matters: the flag stops new attempts, Cancel cuts short one in progress, and the
    // join ensures that no thread can install another client after the slot is emptied.
    m_stop = true;
    {
        std::lock_guard<std::mutex> lock(m_connectingLock);
        if (m_connecting)
            m_connecting->Cancel();
    }
    if (m_watchdog) {
        m_watchdog->join();
        m_watchdog.reset();
    }
    std::unique_ptr<OxuVeskWebSocketClient> old;
    {
        std::lock_guard<std::mutex> lock(m_clientLock);
        old = std::move(m_client);
    }
    old.reset(); // no OnData runs after this
}

bool OxuVeskSrcConnection::Start()
{
    if (!m_watchdog)
        m_watchdog.reset(new std::thread(RunData, this));
    return true;
}

void OxuVeskSrcConnection::RunData(void* self)
{
    if (self)
        static_cast<OxuVeskSrcConnection*>(self)->RunData1();
}

void OxuVeskSrcConnection::RunData1()
{
    Reconnect(); // the first connect
    // The interval is counted in short sleeps so that a stop is noticed within about one tick:
    // 2000 ms makes 200 sleeps. An interval below 10 ms divides to 0 and is raised to 1.
    const long sleeps_per_check = std::max<long>(1, m_timing.check_interval / kWatchdogTick);
    long counter = 0;
    while (!m_stop) {
        std::this_thread::sleep_for(kWatchdogTick);
        if (++counter >= sleeps_per_check) {
            CheckClient();
            counter = 0;
        }
    }
}

bool OxuVeskSrcConnection::CheckClient()
{
    uint64_t now;
    {
        std::lock_guard<std::mutex> lock(m_receiveLock);
        now = m_received;
    }
    // Progress means any bytes since the last check, so a connection that is open but silent is
    // replaced just like a broken one.
    if (static_cast<int64_t>(now) > m_lastCount) {
        m_lastCount = static_cast<int64_t>(now);
        return true;
    }
    Reconnect();
    // now was read before the reconnect, so bytes that arrive while it runs count as progress at
    // the next check.
    m_lastCount = static_cast<int64_t>(now);
    return true;
}

void OxuVeskSrcConnection::Reconnect()
{
    // The slot stays empty between the detach and the install; meanwhile
    // "pbcmd" finds no client and sends nothing.
    std::unique_ptr<OxuVeskWebSocketClient> old;
    {
        std::lock_guard<std::mutex> lock(m_clientLock);
        // Moved out under the lock but destroyed after its release, so the teardown does not hold
        // up PlayCmd.
        old = std::move(m_client);
    }
    old.reset();
    std::unique_ptr<OxuVeskWebSocketClient> fresh(
        new OxuVeskWebSocketClient(m_host, m_port, m_path, m_tls, this, m_timing.connect_timeout));
    {
        // Either the destructor finds the client here and cancels it, or this sees the stop.
        std::lock_guard<std::mutex> lock(m_connectingLock);
        if (m_stop)
            return;
        m_connecting = fresh.get();
    }
    std::string error;
    // Connect may block until its timeout, so no lock is held here; the destructor needs
    // m_connectingLock to cancel it.
    const bool connected = fresh->Connect(error);
    {
        std::lock_guard<std::mutex> lock(m_connectingLock);
        // Cleared while fresh still exists, so the destructor cannot cancel a client that is
        // already gone.
        m_connecting = nullptr;
    }
    if (m_stop)
        return; // the attempt was cut short: nothing to report
    Report(connected, error);
    // The client is installed even when the attempt failed, which is why PlayCmd asks Connected().
    // If no bytes arrive, the next check replaces it.
    std::lock_guard<std::mutex> lock(m_clientLock);
    m_client = std::move(fresh);
}

void OxuVeskSrcConnection::Report(bool connected, const std::string& error)
{
    if (connected)
        return; // the outage ends with the first frame (Recovered)
    GST_DEBUG_OBJECT(m_owner, "cannot connect to %s: %s", m_url.c_str(), error.c_str());
    if (m_failing.exchange(true))
        return;
    GST_ELEMENT_WARNING(m_owner, RESOURCE, OPEN_READ, ("Could not connect to %s: %s", m_url.c_str(), error.c_str()),
                        ("retried every %lld ms", static_cast<long long>(m_timing.check_interval.count())));
}

//  Close frame payload, both parts optional:
//  0        2
// +--------+------------------------------------
// | status | reason, UTF-8, at most 123 bytes
// +--------+------------------------------------
void OxuVeskSrcConnection::ReportClose(const char* data, size_t length)
{
    std::string closed = "The server closed the connection to " + m_url;
    if (length >= 2) {
        const unsigned code = (unsigned(uint8_t(data[0])) << 8) | uint8_t(data[1]);
        closed += ": " + std::to_string(code);
        if (length > 2)
            closed += " \"" + PrintableText(data + 2, std::min<size_t>(length - 2, kMaxCloseReason)) + "\"";
    }
    GST_DEBUG_OBJECT(m_owner, "%s", closed.c_str());
    if (m_failing.exchange(true))
        return;
    GST_ELEMENT_WARNING(m_owner, RESOURCE, READ, ("%s", closed.c_str()),
                        ("reconnecting once the stream has been silent for %lld ms",
                         static_cast<long long>(m_timing.check_interval.count())));
}

void OxuVeskSrcConnection::Recovered()
{
    if (m_failing.load(std::memory_order_relaxed) && m_failing.exchange(false))
        GST_INFO_OBJECT(m_owner, "connected again to %s", m_url.c_str());
}

bool OxuVeskSrcConnection::PlayCmd(std::string command)
{
    // Held during the send as well, so Reconnect cannot take the client away halfway. Without a
    // connected client the command is dropped, not kept for later.
    std::lock_guard<std::mutex> lock(m_clientLock);
    if (m_client && m_client->Connected())
        m_client->SendText(command);
    return true;
}

bool OxuVeskSrcConnection::OnConnected(bool)
{
    return true;
}

bool OxuVeskSrcConnection::OnClose()
{
    return true;
}

//  Media frame as received (big-endian):
//  0      4        8        12             20     24      28     32
// +------+--------+--------+--------------+------+-------+------+---------
// | type |subtype |reserved| seconds (64) |  ms  |length | extra| payload
// +------+--------+--------+--------------+------+-------+------+---------
// Words at 8 and 24 are not read; the payload length is the frame length - 32.
int OxuVeskSrcConnection::OnData(int flags, char* data, size_t length)
{
    {
        std::lock_guard<std::mutex> lock(m_receiveLock);
        m_received += length;
    }
    if ((flags & 0x0F) == MG_WEBSOCKET_OPCODE_TEXT) {
        // The text ends at its first NUL, as a C string does.
        std::string text(data, length);
        OxuPostPbEvent(GST_ELEMENT_CAST(m_owner), text.c_str());
        return 1;
    }
    if ((flags & 0x0F) == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) {
        ReportClose(data, length);
        return 1;
    }
    if (length < OXU_FRAME_HEADER_SIZE)
        return 1;
    Recovered();
    const size_t size = length - OXU_FRAME_HEADER_SIZE;
    if (size > UINT32_MAX)
        return 1;
    __VideoFrame f{};
    f.type = ReadBE32(data);
    f.subtype = ReadBE32(data + 4);
    f.seconds = ReadBE64(data + 12);
    f.milliseconds = ReadBE32(data + 20);
    f.extra = ReadBE32(data + 28);
    f.size = static_cast<uint32_t>(size);
    f.data = reinterpret_cast<uint8_t*>(data + OXU_FRAME_HEADER_SIZE);
    f.extra2 = 0;

    if (f.type == OXU_FRAME_MEDIAINFO) {
        if (size < OXU_MEDIAINFO_SIZE)
            return 1;
        for (size_t off : OXU_MEDIAINFO_WORD_OFFSETS)
            SwapBE32(data + OXU_FRAME_HEADER_SIZE + off);
    }
    if (f.subtype == OXU_SUBTYPE_KEY) {
        if (size < OXU_KEY_PREFIX_SIZE)
            return 1;
        for (size_t off = 0; off < OXU_KEY_PREFIX_SIZE; off += 4)
            SwapBE32(data + OXU_FRAME_HEADER_SIZE + off);
    }
    m_queue.PostFrame(f);
    return 1;
}

std::vector<std::string> OxuVeskSrcConnection::VeskSrcSplitString(std::string text, std::string delimiter)
{
    std::vector<std::string> parts;
    // An empty delimiter would match at every start without moving on, and the loop below would
    // not end.
    if (delimiter.empty()) {
        if (!text.empty())
            parts.push_back(text);
        return parts;
    }
    size_t start = 0;
    for (size_t pos; (pos = text.find(delimiter, start)) != std::string::npos; start = pos + delimiter.size())
        parts.push_back(text.substr(start, pos - start));
    // An empty piece is kept at the start or in the middle but not at the end: "a::b" gives "a",
    // "" and "b", while "a:" gives just "a".
    if (start < text.size())
        parts.push_back(text.substr(start));
    return parts;
}
