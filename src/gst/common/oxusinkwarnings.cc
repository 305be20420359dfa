#include "gst/common/oxusinkwarnings.h"

GST_DEBUG_CATEGORY_STATIC(oxu_subpl_debug);
#define GST_CAT_DEFAULT oxu_subpl_debug

OxuSinkWarnings::OxuSinkWarnings()
{
    static gsize once = 0;
    if (g_once_init_enter(&once)) {
        GST_DEBUG_CATEGORY_INIT(oxu_subpl_debug, "oxusubpl", 0, "sub-pipeline faults");
        g_once_init_leave(&once, 1);
    }
}

void OxuSinkWarnings::Fail(Fault fault, bool print)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (outage_) {
        GST_DEBUG("still failing: %s", fault.text.c_str());
        return;
    }
    outage_ = true;
    GST_WARNING("%s", fault.text.c_str());
    if (print)
        g_printerr("[tav] %s\n", fault.text.c_str());
    pending_.push_back(std::move(fault));
    hasPending_ = true;
}

void OxuSinkWarnings::Notice(Fault fault)
{
    std::lock_guard<std::mutex> hold(lock_);
    for (const std::string& text : noticed_) {
        if (text == fault.text) {
            GST_DEBUG("again: %s", fault.text.c_str());
            return;
        }
    }
    GST_WARNING("%s", fault.text.c_str());
    noticed_.push_back(fault.text);
    pending_.push_back(std::move(fault));
    hasPending_ = true;
}

void OxuSinkWarnings::Recovered()
{
    std::lock_guard<std::mutex> hold(lock_);
    if (!outage_)
        return;
    // A fault still pending is kept, so even a short outage gets its warning.
    outage_ = false;
    GST_INFO("the sub-pipeline runs again");
}

void OxuSinkWarnings::Post(GstElement* sink)
{
    // Spares the lock on buffers with nothing to report; a fault arriving just after this test
    // waits for the next buffer.
    if (!hasPending_)
        return;
    std::vector<Fault> faults;
    {
        // Taking the faults out first lets the messages be posted with the lock released.
        std::lock_guard<std::mutex> hold(lock_);
        faults.swap(pending_);
        hasPending_ = false;
    }
    for (const Fault& f : faults)
        gst_element_message_full(sink, GST_MESSAGE_WARNING, f.domain, f.code, g_strdup(f.text.c_str()),
                                 f.debug.empty() ? nullptr : g_strdup(f.debug.c_str()), __FILE__, GST_FUNCTION,
                                 __LINE__);
}
