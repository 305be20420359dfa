#pragma once
// The shared parts of a reporting front: its control service with the
// "status" documents, the compact JSON text of every event document, and the
// status timer on GLib's default main context.
//
// A front holds, in this order: its strings and conf, an OxuFrontReporter, its
// TavPlMgr, an OxuFrontTimer. So construction starts the control service, then
// the manager, then the timer, and destruction removes the timer, stops the
// manager (whose sub-pipelines may still report during teardown) and only then
// drops the control service.
//
// Fronts of one bus address and token share one control service (OxuCtl); why
// it sends nothing is warned of through each front's sink, once.

#include <glib.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>

#include "ctl/oxuctl.h"
#include "gst/common/oxusinkwarnings.h"
#include "gst/common/tavplmgr.h"

// Period of the "timeout" status documents, and the manager's watchdog; tests shorten them.
struct OxuFrontTiming {
    std::chrono::milliseconds statusPeriod{10000};
    TavPlMgrWatch watch;
};

using OxuJsonMembers = std::initializer_list<std::pair<const char*, bool>>;

// Compact text of a JSON object of boolean members, in the order given.
std::string OxuJsonBooleans(OxuJsonMembers members);

class OxuFrontReporter {
public:
    // `warnings` (the front's) takes the control service's faults; it outlives the reporter.
    OxuFrontReporter(const std::string& busAddress, const std::string& token, OxuSinkWarnings& warnings);

    // Prints "<console> <text>\n" and posts the document as an "OxuEvent".
    void Post(const char* type, const char* console, OxuJsonMembers members);
    // An alive report: records that one came, whatever the verdict, and posts it.
    void Online(bool online);
    // Until the first alive report: {"online":false} with the "timeout" line.
    void CheckFrameTimeout();
    OxuCtl& Ctl() { return ctl_; }

private:
    OxuCtl ctl_;
    std::atomic<bool> onlineSeen_{false}; // written on the bus thread, read on the main-context thread
};

// A repeating timer on the default main context whose destruction, from any
// thread, waits for a callback already running and guarantees none runs after.
class OxuFrontTimer {
public:
    OxuFrontTimer(std::chrono::milliseconds period, std::function<void()> fire);
    ~OxuFrontTimer();
    OxuFrontTimer(const OxuFrontTimer&) = delete;
    OxuFrontTimer& operator=(const OxuFrontTimer&) = delete;

private:
    // Freed by GLib once the source is destroyed and no dispatch holds it.
    struct Shared {
        std::mutex lock; // held over a callback; the destructor takes it to disarm
        std::function<void()> fire;
        std::atomic<bool> disarmed{false};
    };
    static gboolean Dispatch(gpointer data);
    static void Release(gpointer data);

    Shared* shared_;
    GSource* source_;
};
