#pragma once
// OxuCtl: the per-stream control service on D-Bus.
//
// Connects to an explicit D-Bus address on a thread of its own, exports the object
// "/oxuctl/gst/<id>" (interface "org.Vesk.OxuCtl.Gst") under the object manager "/oxuctl/gst",
// owns the bus name "org.Vesk.OxuCtl.Gst.<id>", answers Keepalive, ends the whole process on
// Exit or on losing the name, and turns posts into the OxuEvent and OxuAiEvent signals.
// The thread runs a GMainLoop on GLib's global default main context, so while it owns that
// context it also dispatches every other source attached there (counter ticks, front timers).

#include <memory>
#include <string>
#include <thread>

class OxuCtl
{
public:
    // Copies both strings and starts the control thread; does not wait for the bus.
    // The identifier must be usable as an object-path and bus-name element
    // ([A-Za-z_][A-Za-z0-9_]*); any other is reported on stderr and serves nothing.
    OxuCtl(std::string busAddress, std::string id);
    // Gives up the name, withdraws the object, closes the connection and joins the thread.
    // The process goes on; a new service with the same identifier may follow.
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

    bool Init();
    static void MainThread(void* service);

    std::shared_ptr<Service> service_;
    std::thread thread_;
};
