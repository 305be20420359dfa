#pragma once
// The connection of one oxuvesksrc element with the streaming server: frames
// into the element's queue, text frames out as "pbevent" messages, playback
// commands in as text frames, and a reconnect whenever the server stays silent
// for one check interval.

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

class OxuVeskSrcConnection : public IOxuVeskWSClientDelegate {
public:
    static constexpr std::chrono::milliseconds kCheckInterval{10010}; // 1001 sleeps of 10 ms
    static constexpr const char* kApiPath = "/api/v1/zvbveskweb?";

    OxuVeskSrcConnection(std::string address, std::string query, bool tls, OxuVAQueue& queue, GstObject* owner,
                         std::chrono::milliseconds check_interval = kCheckInterval);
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

    std::string m_address, m_query;
    bool m_tls;
    std::unique_ptr<std::thread> m_watchdog;
    std::atomic<bool> m_stop{false};
    std::string m_host, m_port;
    std::unique_ptr<OxuVeskWebSocketClient> m_client;
    OxuVAQueue& m_queue;
    int64_t m_lastCount = 0;
    uint64_t m_received = 0;
    // Lock order: m_replaceLock, then m_clientLock; the element's object lock,
    // then m_clientLock ("pbcmd"). A client is never closed while m_clientLock is
    // held: closing waits for its receiving thread, which may wait for the
    // object lock to post "pbevent" while "pbcmd" waits for m_clientLock.
    std::mutex m_receiveLock;
    std::mutex m_replaceLock; // serialises client replacements
    std::mutex m_clientLock;
    std::string m_path;
    GstObject* m_owner;
    std::chrono::milliseconds m_checkInterval;

    static std::once_flag m_gInit;
};
