// OxuCtl: one stream's control service (see oxuctl.h).
//
// Lifetime: every GLib callback of the service (the two method handlers, the name callbacks and
// the 30-second timer) holds its own reference to the shared Service, released by GLib's destroy
// notifies. Those callbacks run on whichever thread owns the default main context, possibly
// another service's control thread or the application's loop, so one of them may still be
// running while ~OxuCtl runs elsewhere; it then finishes on a Service that is still alive.
// ~OxuCtl marks the service detached, stops the control thread's loop and joins the thread,
// which withdraws everything from the bus and the default context on its way out.

#include "ctl/oxuctl.h"

#include <gio/gio.h>

#include <Poco/Exception.h>
#include <Poco/Process.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "gst/common/oxugiotypes.h"
#include "oxuctl-gen.h"

namespace {

constexpr char kManagerPath[] = "/oxuctl/gst";
constexpr char kObjectPathPrefix[] = "/oxuctl/gst/";
constexpr char kBusNamePrefix[] = "org.Vesk.OxuCtl.Gst.";
constexpr guint kKeepaliveResetMs = 30000;
constexpr auto kExitDelay = std::chrono::milliseconds(100);
// How often ~OxuCtl repeats its quit: g_main_loop_run marks the loop running again when the quit
// lands just before it, so the request is renewed until the thread reports that it has left.
constexpr auto kQuitRetry = std::chrono::milliseconds(20);

constexpr auto kConnectionFlags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
constexpr auto kOwnerFlags =
    GBusNameOwnerFlags(G_BUS_NAME_OWNER_FLAGS_ALLOW_REPLACEMENT | G_BUS_NAME_OWNER_FLAGS_REPLACE);

// D-Bus strings must be UTF-8 without NUL bytes; anything else would make GVariant refuse the
// signal's arguments.
bool Sendable(const std::string& s)
{
    return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

// The generated types, beside GIO's, before the control thread starts (see oxugiotypes.h).
void RegisterControlTypes()
{
    OxuRegisterGioNetworkTypes();
    g_type_ensure(veskg_gst_skeleton_get_type());
    g_type_ensure(veskg_object_skeleton_get_type());
}

} // namespace

struct OxuCtl::Service : std::enable_shared_from_this<OxuCtl::Service> {
    Service(std::string address, std::string identifier);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    void MainThreadRun();
    void Export(const std::string& path, const std::string& name);
    void Teardown();
    void Stop();
    void QuitFromOwnLoop();

    gboolean OnKeepalive1(VeskgGst* gst, GDBusMethodInvocation* invocation);
    gboolean OnExit1(VeskgGst* gst, GDBusMethodInvocation* invocation);
    gboolean DevTimeoutCheck1();

    static gboolean OnKeepalive(VeskgGst* gst, GDBusMethodInvocation* invocation, gpointer data);
    static gboolean OnExit(VeskgGst* gst, GDBusMethodInvocation* invocation, gpointer data);
    static gboolean DevTimeoutCheck(gpointer data);
    static void OnNameAcquired(GDBusConnection* connection, const gchar* name, gpointer data);
    static void OnNameLost(GDBusConnection* connection, const gchar* name, gpointer data);
    static void EndProcess();

    // A reference for GLib to hold as callback data, and its two release functions.
    gpointer NewRef() { return new std::shared_ptr<Service>(shared_from_this()); }
    static Service* FromRef(gpointer data) { return static_cast<std::shared_ptr<Service>*>(data)->get(); }
    static void FreeRef(gpointer data) { delete static_cast<std::shared_ptr<Service>*>(data); }
    static void FreeClosureRef(gpointer data, GClosure*) { FreeRef(data); }

    std::mutex lock; // guards keepaliveCount, nothing else
    int32_t keepaliveCount = 0;
    const std::string busAddress;
    const std::string id;
    // Written once by the control thread, read by posting threads; holds its own reference.
    std::atomic<VeskgGst*> skeleton{nullptr};

    // Set by ~OxuCtl: from then on losing the name is our own doing and must not end the process.
    std::atomic<bool> detached{false};
    GCancellable* const cancellable; // ends a connection attempt still under way at ~OxuCtl
    GMainLoop* const loop;           // made here so that ~OxuCtl can always quit it

    // Used by the control thread only, between its start and Teardown.
    GDBusConnection* connection = nullptr;
    GDBusObjectManagerServer* manager = nullptr;
    guint ownerId = 0;
    GSource* timer = nullptr;
    gulong keepaliveHandler = 0;
    gulong exitHandler = 0;

    // Stop handshake between ~OxuCtl and the control thread. Taken alone, never with `lock`.
    std::mutex stopLock;
    std::condition_variable stoppedCond;
    bool stopping = false;
    bool stopped = false;
};

OxuCtl::Service::Service(std::string address, std::string identifier)
    : busAddress(std::move(address)), id(std::move(identifier)), cancellable(g_cancellable_new()),
      loop(g_main_loop_new(nullptr, FALSE))
{}

OxuCtl::Service::~Service()
{
    if (VeskgGst* gst = skeleton.load())
        g_object_unref(gst);
    g_main_loop_unref(loop);
    g_object_unref(cancellable);
}

void OxuCtl::Service::MainThreadRun()
{
    GError* error = nullptr;
    connection =
        g_dbus_connection_new_for_address_sync(busAddress.c_str(), kConnectionFlags, nullptr, cancellable, &error);
    if (connection) {
        g_print("Acquired a message bus connection\n");
    } else {
        if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            g_printerr("[oxuctl] no message bus connection for %s: %s\n", id.c_str(), error->message);
        g_clear_error(&error);
    }

    const std::string path = kObjectPathPrefix + id;
    const std::string name = kBusNamePrefix + id;
    if (g_variant_is_object_path(path.c_str()) && g_dbus_is_name(name.c_str()))
        Export(path, name);
    else
        g_printerr("[oxuctl] identifier \"%s\" is not a valid object path and bus name element; "
                   "serving no name and no object\n",
                   id.c_str());

    // The loop goes on without a bus too: other sources of the default context depend on it.
    timer = g_timeout_source_new(kKeepaliveResetMs);
    g_source_set_callback(timer, DevTimeoutCheck, NewRef(), FreeRef);
    g_source_attach(timer, nullptr);

    bool run;
    {
        std::lock_guard<std::mutex> guard(stopLock);
        run = !stopping;
    }
    if (run)
        g_main_loop_run(loop);

    Teardown();
    {
        std::lock_guard<std::mutex> guard(stopLock);
        stopped = true;
    }
    stoppedCond.notify_all();
}

void OxuCtl::Service::Export(const std::string& path, const std::string& name)
{
    manager = g_dbus_object_manager_server_new(kManagerPath);
    VeskgObjectSkeleton* object = veskg_object_skeleton_new(path.c_str());
    VeskgGst* gst = veskg_gst_skeleton_new();
    skeleton.store(gst, std::memory_order_release);
    veskg_object_skeleton_set_gst(object, gst);

    keepaliveHandler = g_signal_connect_data(gst, "handle-keepalive", G_CALLBACK(OnKeepalive), NewRef(), FreeClosureRef,
                                             GConnectFlags(0));
    exitHandler =
        g_signal_connect_data(gst, "handle-exit", G_CALLBACK(OnExit), NewRef(), FreeClosureRef, GConnectFlags(0));

    g_dbus_object_manager_server_export(manager, G_DBUS_OBJECT_SKELETON(object));
    g_object_unref(object);
    if (!connection)
        return;
    g_dbus_object_manager_server_set_connection(manager, connection);
    ownerId = g_bus_own_name_on_connection(connection, name.c_str(), kOwnerFlags, OnNameAcquired, OnNameLost, NewRef(),
                                           FreeRef);
}

// Runs on the control thread after its loop: everything that can call back into the service is
// withdrawn here. A callback already under way elsewhere keeps its own reference.
void OxuCtl::Service::Teardown()
{
    g_source_destroy(timer);
    g_source_unref(timer);
    timer = nullptr;
    if (VeskgGst* gst = skeleton.load()) {
        g_signal_handler_disconnect(gst, keepaliveHandler);
        g_signal_handler_disconnect(gst, exitHandler);
    }
    if (ownerId)
        g_bus_unown_name(ownerId);
    ownerId = 0;
    if (manager) {
        g_dbus_object_manager_server_set_connection(manager, nullptr);
        g_clear_object(&manager);
    }
    if (connection) {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_clear_object(&connection);
    }
}

// From another thread than the control thread: the loop may not be running yet (or the thread may
// still be connecting), so the quit is renewed until the thread has finished its teardown.
void OxuCtl::Service::Stop()
{
    detached = true;
    g_cancellable_cancel(cancellable);
    std::unique_lock<std::mutex> guard(stopLock);
    stopping = true;
    while (!stopped) {
        g_main_loop_quit(loop);
        stoppedCond.wait_for(guard, kQuitRetry);
    }
}

// From a callback that the control thread's own loop is dispatching: the loop is running, so one
// quit ends it once that callback returns.
void OxuCtl::Service::QuitFromOwnLoop()
{
    detached = true;
    {
        std::lock_guard<std::mutex> guard(stopLock);
        stopping = true;
    }
    g_main_loop_quit(loop);
}

gboolean OxuCtl::Service::OnKeepalive(VeskgGst* gst, GDBusMethodInvocation* invocation, gpointer data)
{
    return FromRef(data)->OnKeepalive1(gst, invocation);
}

gboolean OxuCtl::Service::OnKeepalive1(VeskgGst* gst, GDBusMethodInvocation* invocation)
{
    std::lock_guard<std::mutex> guard(lock);
    ++keepaliveCount;
    veskg_gst_complete_keepalive(gst, invocation, TRUE);
    return TRUE;
}

gboolean OxuCtl::Service::OnExit(VeskgGst* gst, GDBusMethodInvocation* invocation, gpointer data)
{
    return FromRef(data)->OnExit1(gst, invocation);
}

gboolean OxuCtl::Service::OnExit1(VeskgGst* gst, GDBusMethodInvocation* invocation)
{
    // The invocation holds the connection for as long as this call needs it.
    GDBusConnection* replyConnection = g_dbus_method_invocation_get_connection(invocation);
    g_object_ref(replyConnection);
    veskg_gst_complete_exit(gst, invocation, TRUE);
    // Hand the reply to the socket before the process goes.
    g_dbus_connection_flush_sync(replyConnection, nullptr, nullptr);
    g_object_unref(replyConnection);
    std::this_thread::sleep_for(kExitDelay); // resumes the remaining time after a signal
    std::cout << "[oxuctl] OnExit " << std::endl;
    EndProcess();
    return TRUE;
}

gboolean OxuCtl::Service::DevTimeoutCheck(gpointer data)
{
    return FromRef(data)->DevTimeoutCheck1();
}

gboolean OxuCtl::Service::DevTimeoutCheck1()
{
    std::lock_guard<std::mutex> guard(lock);
    keepaliveCount = 0;
    return TRUE;
}

void OxuCtl::Service::OnNameAcquired(GDBusConnection*, const gchar* name, gpointer)
{
    g_print("Acquired the name %s\n", name);
}

void OxuCtl::Service::OnNameLost(GDBusConnection*, const gchar* name, gpointer data)
{
    if (FromRef(data)->detached)
        return;
    g_print("Lost the name %s\n", name);
    std::cout << "[oxuctl] bus exit  " << std::endl;
    EndProcess();
}

// SIGKILL to ourselves: no destructor, state change or other cleanup runs.
void OxuCtl::Service::EndProcess()
{
    try {
        Poco::Process::PID pid = Poco::Process::id();
        if (Poco::Process::isRunning(pid))
            Poco::Process::kill(pid);
    } catch (const Poco::Exception& e) {
        std::cerr << "[oxuctl] cannot kill the process: " << e.displayText() << std::endl;
        std::_Exit(EXIT_FAILURE); // the process must end either way
    }
}

OxuCtl::OxuCtl(std::string busAddress, std::string id)
    : service_(std::make_shared<Service>(std::move(busAddress), std::move(id)))
{
    Init();
}

OxuCtl::~OxuCtl()
{
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Destroyed from a callback that our own loop dispatched: the thread cannot join itself.
        // It quits its loop as soon as that callback returns and tears down on its own reference.
        service_->QuitFromOwnLoop();
        thread_.detach();
        return;
    }
    service_->Stop();
    thread_.join();
}

bool OxuCtl::Init()
{
    RegisterControlTypes();
    std::shared_ptr<Service> service = service_;
    thread_ = std::thread([service] { MainThread(service.get()); });
    return true;
}

void OxuCtl::MainThread(void* service)
{
    if (service)
        static_cast<Service*>(service)->MainThreadRun();
}

unsigned int OxuCtl::PostMsg(std::string type, std::string msg)
{
    VeskgGst* gst = service_->skeleton.load(std::memory_order_acquire);
    if (gst && Sendable(type) && Sendable(msg))
        veskg_gst_emit_oxu_event(gst, type.c_str(), msg.c_str());
    return 1;
}

unsigned int OxuCtl::PostAiMsg(std::string type, const std::string& msg, const std::string& jpg)
{
    VeskgGst* gst = service_->skeleton.load(std::memory_order_acquire);
    if (gst && Sendable(type) && Sendable(msg) && Sendable(jpg))
        veskg_gst_emit_oxu_ai_event(gst, type.c_str(), msg.c_str(), jpg.c_str());
    return 1;
}
