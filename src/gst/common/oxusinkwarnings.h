#pragma once
// What went wrong behind a frame sink, kept until the sink posts it.
//
// Sub-pipelines report from their own threads (bus delivery, the manager's
// worker, the sink's streaming thread inside PushFrame, a front's constructor
// under the sink's object lock); the sink posts what is pending as a WARNING
// message from its streaming thread at its next buffer. So a report takes no
// element's lock and never reaches a sink that is being finalized.
//
// One warning per outage: the first fault is reported; faults that follow it
// (rebuilt sub-pipelines failing again) are only logged until three seconds
// of flow end the outage, after which a fault is reported afresh. A notice
// (a setting that the sub-pipeline works around) is reported once in the
// front's life, apart from the outages.

#include <gst/gst.h>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

class OxuSinkWarnings {
public:
    struct Fault {
        GQuark domain;
        gint code;
        std::string text;  // the WARNING's text
        std::string debug; // its debug text; may be empty
    };

    OxuSinkWarnings();

    // A fault of a sub-pipeline. With `print` the text of a reported one also
    // goes to standard error.
    void Fail(Fault fault, bool print);
    // A fault that the front works around and goes on (a setting it reads
    // otherwise, a control service with no bus); every rebuild or user may
    // meet it again, so a text already reported is only logged.
    void Notice(Fault fault);
    // The sub-pipeline runs well again: the outage is over.
    void Recovered();
    // Posts what is pending as WARNING messages of `sink`. Called on the
    // sink's streaming thread, holding none of its locks.
    void Post(GstElement* sink);

private:
    std::mutex lock_;                  // a leaf lock: nothing else is taken under it
    bool outage_ = false;              // a fault was reported since the sub-pipeline last ran well
    std::vector<Fault> pending_;       // reported, not yet posted: a fault and the notices
    std::vector<std::string> noticed_; // texts of the notices: a few causes, each once
    std::atomic<bool> hasPending_{false};
};
