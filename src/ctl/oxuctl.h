#pragma once
// OxuCtl: the per-stream control service on D-Bus.
//
// Connects to an explicit D-Bus address on a thread of its own, exports the object
// "/oxuctl/gst/<id>" (interface "org.Vesk.OxuCtl.Gst") under the object manager "/oxuctl/gst",
// owns the bus name "org.Vesk.OxuCtl.Gst.<id>", answers Keepalive, ends the whole process on
// Exit or on losing the name, and turns posts into the OxuEvent and OxuAiEvent signals.
// The thread runs a GMainLoop on GLib's global default main context, so while it owns that
// context it also dispatches every other source attached there (counter ticks, front timers).
//
// A process runs one service per bus address and identifier: every OxuCtl made with the same
// two strings uses it (one connection, name, object and thread), so the fronts of two sinks of
// one camera report on one object, and the service lives until the last of them is destroyed.
// Losing the name to a service elsewhere (a newer process of the stream) still ends the process.

#include <cstdint>
#include <functional>
#include <string>

// Why a service sends nothing: no bus connection at its address, or an identifier that can
// name no object and no bus name.
struct OxuCtlFault {
    enum class Kind { kNoBus, kBadIdentifier };
    Kind kind;
    std::string text;   // names the address (credentials cut out) or the identifier
    std::string detail; // GIO's reason, credentials cut out; may be empty
};

class OxuCtl
{
public:
    // Told each fault of the service once: on the control thread when it happens, or in the
    // constructor for one that happened already; never once the destructor has started. It runs
    // under a lock of the service and must not call into OxuCtl.
    using FaultListener = std::function<void(const OxuCtlFault&)>;

    // Copies both strings and uses the process's service of the two, starting it when there is
    // none; does not wait for the bus. The identifier must be usable as an object-path and
    // bus-name element ([A-Za-z_][A-Za-z0-9_]*); any other is reported on stderr and to the
    // listener, and serves nothing.
    OxuCtl(std::string busAddress, std::string id, FaultListener onFault = nullptr);
    // The last user of a service gives up the name, withdraws the object, closes the connection
    // and joins the thread. The process goes on; a new service with the same identifier may follow.
    ~OxuCtl();

    OxuCtl(const OxuCtl&) = delete;
    OxuCtl& operator=(const OxuCtl&) = delete;

    // Emit OxuEvent(type, msg) / OxuAiEvent(type, msg, jpg) once the service is up; before that,
    // without a connection or for text that is not valid UTF-8, nothing is sent. Always 1.
    // Safe from any thread, concurrently, until the destructor starts.
    unsigned int PostMsg(std::string type, std::string msg);
    unsigned int PostAiMsg(std::string type, const std::string& msg, const std::string& jpg);

private:
    struct Service; // what the control thread and the GLib callbacks share (oxuctl.cc)
    class Shared;   // the service of one address and identifier, with its thread (oxuctl.cc)
    struct Registry; // the process's services (oxuctl.cc)

    static void MainThread(void* service);

    Shared* shared_;          // kept by the process's registry while any OxuCtl uses it
    uint64_t listenerId_ = 0; // 0: no listener
};
