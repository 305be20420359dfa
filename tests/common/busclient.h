#pragma once
// A D-Bus client for tests: its own connection and main context, collecting signals.

#include <gio/gio.h>

#include <chrono>
#include <string>
#include <vector>

namespace oxutest
{

constexpr std::chrono::milliseconds kBusWait{10000};

// One received signal: where it came from, and its arguments.
struct BusSignal {
    std::string sender;
    std::string path;
    std::string interface;
    std::string member;
    std::vector<std::string> strings; // the string arguments, in order
    std::string body;                 // all arguments in GVariant text form
};

// Connects to `address` as a message-bus client. Signals it watches are delivered on a main context
// of its own, which only the waiting calls below iterate, so the test thread never touches GLib's
// global default context. Throws std::runtime_error when the connection fails.
class BusClient
{
public:
    explicit BusClient(const std::string& address);
    ~BusClient();
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    GDBusConnection* Connection() const { return connection_; }
    // This client's main context (for skeletons a test exports itself).
    GMainContext* Context() const { return context_; }
    std::string UniqueName() const;

    // Collects the signals that match; null fields match anything. Call before the action.
    void Watch(const char* interface, const char* member = nullptr, const char* path = nullptr);
    // Iterates until at least `n` signals were collected; false when the wait ran out.
    bool WaitForSignals(size_t n, std::chrono::milliseconds timeout = kBusWait);
    // A round trip to the bus daemon, then every signal routed before it is collected: the barrier
    // before checking that something did not arrive.
    void Sync();
    const std::vector<BusSignal>& Signals() const { return signals_; }
    void ClearSignals() { signals_.clear(); }

    // Polls until `name` has an owner (or, with owned = false, has none); false on time-out.
    bool WaitForOwner(const std::string& name, bool owned = true, std::chrono::milliseconds timeout = kBusWait);
    // Calls `method` with no arguments on `interface`; returns the reply or null with `error` set.
    GVariant* Call(const std::string& name, const std::string& path, const char* interface, const char* method,
                   GError** error, GVariant* args = nullptr);
    // Iterates this client's context once, waiting at most `timeout` for something to dispatch.
    void Iterate(std::chrono::milliseconds timeout);

private:
    static void OnSignal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                         const gchar* member, GVariant* params, gpointer self);

    GMainContext* context_;
    GDBusConnection* connection_ = nullptr;
    std::vector<guint> subscriptions_;
    std::vector<BusSignal> signals_;
};

} // namespace oxutest
