#pragma once
// A D-Bus client that records every OxuEvent signal on a bus, for tests and
// the demo to observe what the fronts publish.

#include <gio/gio.h>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace oxutest {

struct OxuEventRecord {
    std::string sender; // the bus name the signal came from
    std::string type;   // strType
    std::string msg;    // strMsg
    gint64 when;        // g_get_monotonic_time() at arrival
};

class EventClient {
public:
    // Connects to the bus at `address` and subscribes before returning, so no
    // signal emitted after the constructor is missed. Throws on failure.
    explicit EventClient(const std::string& address);
    ~EventClient();
    EventClient(const EventClient&) = delete;
    EventClient& operator=(const EventClient&) = delete;

    using Predicate = std::function<bool(const std::vector<OxuEventRecord>&)>;
    // Waits until `done` holds over the events seen so far, at most `timeoutMs`.
    bool WaitFor(const Predicate& done, int timeoutMs);
    std::vector<OxuEventRecord> Events();

    // Events of one type, in order of arrival.
    static std::vector<OxuEventRecord> OfType(const std::vector<OxuEventRecord>& events, const std::string& type);

private:
    static void OnSignal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer self);

    GMainContext* context_;
    GMainLoop* loop_;
    GDBusConnection* connection_ = nullptr;
    guint subscription_ = 0;
    std::mutex lock_; // guards events_
    std::condition_variable changed_;
    std::vector<OxuEventRecord> events_;
    std::thread thread_;
};

} // namespace oxutest
