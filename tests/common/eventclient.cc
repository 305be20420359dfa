/*
 * Listens on a private bus connection and keeps a time-stamped list of the signals it receives. A
 * thread owned by the object runs a main loop on its own context, and OnSignal appends there while
 * test threads read or wait under the same lock. Construction subscribes first, confirms this with
 * a round trip, and starts the thread last; destruction stops and joins the thread before it
 * releases what the thread uses.
 */
#include "tests/common/eventclient.h"

#include <chrono>
#include <stdexcept>

namespace oxutest {

EventClient::EventClient(const std::string& address)
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE))
{
    // Signal callbacks go to the context that is thread-default at subscription.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // The null sender, path and first argument leave these unfiltered, so a signal from any peer
    // on the bus matches.
    if (connection_)
        subscription_ = g_dbus_connection_signal_subscribe(connection_, nullptr, "org.Vesk.OxuCtl.Gst", "OxuEvent",
                                                           nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnSignal,
                                                           this, nullptr);
    g_main_context_pop_thread_default(context_);
    // A constructor that throws gets no destructor call, so loop and context are released here.
    if (!connection_) {
        std::string text = error ? error->message : "no connection";
        g_clear_error(&error);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        throw std::runtime_error("event client: " + text);
    }
    // A round trip after AddMatch: the bus has installed the match rule once it answers.
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply)
        g_variant_unref(reply);
    // Signals that came in before this point wait on the context and are delivered once the loop
    // runs.
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
}

EventClient::~EventClient()
{
    g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    // The quit runs as a callback inside the loop. Called directly, it could come before
    // g_main_loop_run has started and be lost, and the join would then hang.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    // Let pending callbacks and their notifications run out on the context.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void EventClient::OnSignal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer self)
{
    auto* client = static_cast<EventClient*>(self);
    const gchar* type = nullptr;
    const gchar* msg = nullptr;
    // g_variant_get demands a matching type, so a signal of the same name with other arguments is
    // ignored.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)")))
        return;
    // The & forms borrow the strings from `parameters`; the record below makes its own copies.
    g_variant_get(parameters, "(&s&s)", &type, &msg);
    {
        std::lock_guard<std::mutex> hold(client->lock_);
        client->events_.push_back({sender ? sender : "", type, msg, g_get_monotonic_time()});
    }
    client->changed_.notify_all();
}

bool EventClient::WaitFor(const Predicate& done, int timeoutMs)
{
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate runs with lock_ held, so it must not call Events() or WaitFor(), which would
    // deadlock. It is tested before the first wait, so events already recorded count.
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return done(events_); });
}

std::vector<OxuEventRecord> EventClient::Events()
{
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
}

std::vector<OxuEventRecord> EventClient::OfType(const std::vector<OxuEventRecord>& events, const std::string& type)
{
    // Works on the caller's list without the lock, so it can be used inside a WaitFor predicate.
    std::vector<OxuEventRecord> out;
    for (const auto& e : events)
        if (e.type == type)
            out.push_back(e);
    return out;
}

} // namespace oxutest
