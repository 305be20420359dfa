#pragma once
// The connection of one oxuvesksrc element with the streaming server: frames
// into the element's queue, text frames out as "pbevent" messages, playback
// commands in as text frames, and a reconnect whenever the server stays silent
// for one check interval. Every connect runs on the watchdog thread, the first
// one as soon as it starts, so that no state change waits on the network. An
// outage starts with a failed connect or the server's close and lasts until a
// media frame arrives again: its first failure is posted as a WARNING, its end
// logged at INFO.

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gst/source/oxuveskwsclient.h"

class OxuVAQueue;

struct OxuVeskSrcTiming {
    std::chrono::milliseconds check_interval{10010};                          // 1001 sleeps of 10 ms
    std::chrono::milliseconds connect_timeout = OxuWsTunnel::kConnectTimeout; // one attempt, at most
};

class OxuVeskSrcConnection : public IOxuVeskWSClientDelegate {
public:
    static constexpr const char* kApiPath = "/api/v1/zvbveskweb?";

    OxuVeskSrcConnection(std::string address, std::string query, bool tls, OxuVAQueue& queue, GstObject* owner,
                         OxuVeskSrcTiming timing = OxuVeskSrcTiming());
    // Ends a connect in progress at once and joins every thread of this object.
    ~OxuVeskSrcConnection() override;

    // Sends `command` as one text frame when connected; always true.
    bool PlayCmd(std::string command);
    bool Start();

    bool OnConnected(bool connected) override;
    int OnData(int flags, char* data, size_t length) override;
    bool OnClose() override;

    static std::vector<std::string> VeskSrcSplitString(std::string text, std::string delimiter);

private:
    static void RunData(void* self);
    void RunData1();
    bool CheckClient();
    // Replaces the client; the old one is closed outside the client lock.
    void Reconnect();
    // A WARNING at the first failure of an outage: a connect that failed...
    void Report(bool connected, const std::string& error);
    // ...or the server's close, with its status code and reason.
    void ReportClose(const char* data, size_t length);
    // The INFO line at the end of an outage: a media frame has arrived.
    void Recovered();

    std::string m_address, m_query;
    bool m_tls;
    std::unique_ptr<std::thread> m_watchdog;
    std::atomic<bool> m_stop{false};
    std::string m_host, m_port;
    std::unique_ptr<OxuVeskWebSocketClient> m_client;
    OxuVAQueue& m_queue;
    int64_t m_lastCount = 0;
    uint64_t m_received = 0;
    // Lock order: the element's object lock, then m_clientLock ("pbcmd");
    // m_receiveLock and m_connectingLock are leaves, nothing is taken under
    // them. A client is never closed while m_clientLock is held: closing waits
    // for its receiving thread, which may wait for the object lock to post
    // "pbevent" while "pbcmd" waits for m_clientLock.
    std::mutex m_receiveLock;
    std::mutex m_clientLock;
    std::mutex m_connectingLock;
    OxuVeskWebSocketClient* m_connecting = nullptr; // the client in Connect, for the destructor to cancel
    std::string m_path;
    GstObject* m_owner;
    OxuVeskSrcTiming m_timing;
    std::string m_url;                  // for messages: token and session values left out
    std::atomic<bool> m_failing{false}; // in an outage; watchdog and receiving threads
    static std::once_flag m_gInit;
};
