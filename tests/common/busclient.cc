/*
 * Talks to a message bus over a private connection and gathers watched signals in a list. GDBus
 * receives messages on its own worker thread and queues the signals on context_; OnSignal runs
 * only when a method here iterates that context. The list therefore needs no lock as long as one
 * thread uses the client. Method calls block without iterating context_, so signals that arrive
 * meanwhile wait for the next iteration.
 */
#include "busclient.h"

#include <stdexcept>

namespace oxutest
{

namespace
{

constexpr gint kCallTimeoutMs = 10000;
using Clock = std::chrono::steady_clock;

} // namespace

BusClient::BusClient(const std::string& address) : context_(g_main_context_new())
{
    GError* error = nullptr;
    connection_ =
        g_dbus_connection_new_for_address_sync(address.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    if (!connection_) {
        std::string what = std::string("bus client: ") + error->message;
        g_error_free(error);
        // The destructor does not run when a constructor throws, so the context is released here.
        g_main_context_unref(context_);
        throw std::runtime_error(what);
    }
}

BusClient::~BusClient()
{
    // Unsubscribing comes first, as the callbacks hold a bare pointer to this object.
    for (guint id : subscriptions_)
        g_dbus_connection_signal_unsubscribe(connection_, id);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    // Run what GDBus still queued here (it holds references) before the context goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
}

std::string BusClient::UniqueName() const
{
    return g_dbus_connection_get_unique_name(connection_);
}

void BusClient::Watch(const char* interface, const char* member, const char* path)
{
    // Signal callbacks go to the thread-default context at subscription time.
    g_main_context_push_thread_default(context_);
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(connection_, nullptr, interface, member, path, nullptr,
                                                                G_DBUS_SIGNAL_FLAGS_NONE, OnSignal, this, nullptr));
    g_main_context_pop_thread_default(context_);
}

// Only top-level string arguments go into strings; one nested in an array or a variant shows up in
// body alone. The sender can be null on a connection without a bus.
void BusClient::OnSignal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                         const gchar* member, GVariant* params, gpointer self)
{
    BusSignal s{sender ? sender : "", path, interface, member, {}, {}};
    for (gsize i = 0; i < g_variant_n_children(params); ++i) {
        GVariant* child = g_variant_get_child_value(params, i);
        if (g_variant_is_of_type(child, G_VARIANT_TYPE_STRING))
            s.strings.emplace_back(g_variant_get_string(child, nullptr));
        g_variant_unref(child);
    }
    gchar* text = g_variant_print(params, FALSE);
    s.body = text;
    g_free(text);
    static_cast<BusClient*>(self)->signals_.push_back(std::move(s));
}

// The timeout source wakes the blocking iteration when nothing else does. Any other dispatch ends
// it sooner, so callers loop and check their own condition.
void BusClient::Iterate(std::chrono::milliseconds timeout)
{
    GSource* limit = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(
        limit, [](gpointer) { return gboolean(G_SOURCE_REMOVE); }, nullptr, nullptr);
    g_source_attach(limit, context_);
    g_main_context_iteration(context_, TRUE);
    g_source_destroy(limit);
    g_source_unref(limit);
}

// n counts everything gathered since the last ClearSignals(), not just new arrivals.
bool BusClient::WaitForSignals(size_t n, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    while (signals_.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        Iterate(left);
    }
    return true;
}

// The bus delivers messages in order, so once the reply is here, earlier signals are already
// queued on context_ and iterating without blocking collects them. The reply's content does not
// matter.
void BusClient::Sync()
{
    GError* error = nullptr;
    GVariant* reply = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", &error);
    if (reply)
        g_variant_unref(reply);
    g_clear_error(&error);
    while (g_main_context_iteration(context_, FALSE)) {
    }
}

bool BusClient::WaitForOwner(const std::string& name, bool owned, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        GError* error = nullptr;
        GVariant* reply = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                               &error, g_variant_new("(s)", name.c_str()));
        gboolean has = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &has);
            g_variant_unref(reply);
        }
        g_clear_error(&error);
        if (bool(has) == owned)
            return true;
        // Tested after the query, so even a zero timeout asks once.
        if (Clock::now() >= deadline)
            return false;
        // Pauses between polls while still collecting signals.
        Iterate(std::chrono::milliseconds(10));
    }
}

// A floating args is consumed by the call; the caller must unref a non-null reply.
GVariant* BusClient::Call(const std::string& name, const std::string& path, const char* interface, const char* method,
                          GError** error, GVariant* args)
{
    return g_dbus_connection_call_sync(connection_, name.c_str(), path.c_str(), interface, method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error);
}

} // namespace oxutest
