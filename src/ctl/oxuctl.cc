// OxuCtl: one stream's control service (see oxuctl.h).
//
// Lifetime: every GLib callback of the service (the two method handlers, the name callbacks and
// the 30-second timer) holds its own reference to the shared Service, released by GLib's destroy
// notifies. Those callbacks run on whichever thread owns the default main context, possibly
// another service's control thread or the application's loop, so one of them may still be
// running while ~OxuCtl runs elsewhere; it then finishes on a Service that is still alive.
// The last ~OxuCtl of a service marks it detached, stops the control thread's loop and joins the
// thread, which withdraws everything from the bus and the default context on its way out.
//
// Lock order. The registry lock is taken alone, by OxuCtl's constructor and destructor (a front's
// constructor may hold its sink's object lock around it); under it only the map changes, a control
// thread starts and a service is marked detached. A service's faultLock is taken without the
// registry lock (possibly under that object lock too), and a listener it calls takes only leaf
// locks of its own (OxuSinkWarnings) under it. Service::lock and Service::stopLock are each taken
// alone.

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
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ctl/oxubusaddress.h"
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
    using FaultListener = OxuCtl::FaultListener;

    Service(std::string address, std::string identifier);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    void MainThreadRun();
    void Export(const std::string& path, const std::string& name);
    void Teardown();
    void Stop();
    void QuitFromOwnLoop();

    void Fail(OxuCtlFault fault);
    uint64_t AddListener(FaultListener listener);
    void RemoveListener(uint64_t id);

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

    // Set by the last ~OxuCtl: from then on losing the name is our own doing (a newer service of
    // the same key may take it before this one has given it up) and must not end the process.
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

    // Faults and the users' listeners. A fault happens at most once of each kind.
    std::mutex faultLock;
    std::vector<OxuCtlFault> faults;
    std::map<uint64_t, FaultListener> listeners;
    uint64_t nextListener = 1;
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
        if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            const std::string reason = OxuBusAddressScrub(error->message, busAddress);
            g_printerr("[oxuctl] no message bus connection for %s: %s\n", id.c_str(), reason.c_str());
            Fail({OxuCtlFault::Kind::kNoBus,
                  "No message bus at \"" + OxuBusAddressShown(busAddress) + "\" for the token \"" + id +
                      "\": its events are not sent",
                  reason});
        }
        g_clear_error(&error);
    }

    const std::string path = kObjectPathPrefix + id;
    const std::string name = kBusNamePrefix + id;
    if (g_variant_is_object_path(path.c_str()) && g_dbus_is_name(name.c_str())) {
        Export(path, name);
    } else {
        g_printerr("[oxuctl] identifier \"%s\" is not a valid object path and bus name element; "
                   "serving no name and no object\n",
                   id.c_str());
        Fail({OxuCtlFault::Kind::kBadIdentifier,
              "The token \"" + id +
                  "\" names no control service (letters, digits and underscores, not starting with a digit): "
                  "its events are not sent",
              ""});
    }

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

void OxuCtl::Service::Fail(OxuCtlFault fault)
{
    std::lock_guard<std::mutex> guard(faultLock);
    for (auto& l : listeners)
        l.second(fault);
    faults.push_back(std::move(fault));
}

uint64_t OxuCtl::Service::AddListener(FaultListener listener)
{
    std::lock_guard<std::mutex> guard(faultLock);
    for (const OxuCtlFault& f : faults)
        listener(f);
    uint64_t id = nextListener++;
    listeners.emplace(id, std::move(listener));
    return id;
}

void OxuCtl::Service::RemoveListener(uint64_t id)
{
    std::lock_guard<std::mutex> guard(faultLock);
    listeners.erase(id);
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

// The service of one (address, identifier) and its control thread. Owned by its registry entry
// while OxuCtl objects use it; the last of them destroys it outside the registry lock.
class OxuCtl::Shared {
public:
    Shared(std::string busAddress, std::string id);
    ~Shared();
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    Service& Get() { return *service_; }

private:
    bool Init();

    std::shared_ptr<Service> service_;
    std::thread thread_;
};

OxuCtl::Shared::Shared(std::string busAddress, std::string id)
    : service_(std::make_shared<Service>(std::move(busAddress), std::move(id)))
{
    Init();
}

OxuCtl::Shared::~Shared()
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

bool OxuCtl::Shared::Init()
{
    std::shared_ptr<Service> service = service_;
    thread_ = std::thread([service] { MainThread(service.get()); });
    return true;
}

void OxuCtl::MainThread(void* service)
{
    if (service)
        static_cast<Service*>(service)->MainThreadRun();
}

// The process's services by (bus address, identifier), each with the number of its users.
struct OxuCtl::Registry {
    struct Entry {
        std::unique_ptr<Shared> shared;
        size_t users = 0;
    };

    // Never destroyed: a front left alive at exit must not meet a registry torn down under it.
    static Registry& Get()
    {
        static Registry* registry = new Registry;
        return *registry;
    }

    std::mutex lock; // see the lock order at the top
    std::map<std::pair<std::string, std::string>, Entry> entries;
};

OxuCtl::OxuCtl(std::string busAddress, std::string id, FaultListener onFault)
{
    RegisterControlTypes();
    Registry& registry = Registry::Get();
    {
        std::lock_guard<std::mutex> guard(registry.lock);
        auto key = std::make_pair(busAddress, id);
        auto it = registry.entries.find(key);
        if (it == registry.entries.end()) {
            auto shared = std::make_unique<Shared>(std::move(busAddress), std::move(id));
            it = registry.entries.emplace(std::move(key), Registry::Entry{std::move(shared), 0}).first;
        }
        ++it->second.users;
        shared_ = it->second.shared.get();
    }
    if (onFault)
        listenerId_ = shared_->Get().AddListener(std::move(onFault));
}

OxuCtl::~OxuCtl()
{
    Service& service = shared_->Get();
    if (listenerId_)
        service.RemoveListener(listenerId_);
    std::unique_ptr<Shared> last;
    Registry& registry = Registry::Get();
    {
        std::lock_guard<std::mutex> guard(registry.lock);
        auto it = registry.entries.find({service.busAddress, service.id});
        if (--it->second.users == 0) {
            // Detached before a newer service of the same key can exist: when that one takes the
            // name from this one, the loss is ours and must not end the process.
            service.detached = true;
            last = std::move(it->second.shared);
            registry.entries.erase(it);
        }
    }
    // `last` stops and joins the control thread here, outside the registry lock.
}

unsigned int OxuCtl::PostMsg(std::string type, std::string msg)
{
    VeskgGst* gst = shared_->Get().skeleton.load(std::memory_order_acquire);
    if (gst && Sendable(type) && Sendable(msg))
        veskg_gst_emit_oxu_event(gst, type.c_str(), msg.c_str());
    return 1;
}

unsigned int OxuCtl::PostAiMsg(std::string type, const std::string& msg, const std::string& jpg)
{
    VeskgGst* gst = shared_->Get().skeleton.load(std::memory_order_acquire);
    if (gst && Sendable(type) && Sendable(msg) && Sendable(jpg))
        veskg_gst_emit_oxu_ai_event(gst, type.c_str(), msg.c_str(), jpg.c_str());
    return 1;
}
