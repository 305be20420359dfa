/*
 * Moves warnings from a GStreamer bus into plain structs, and lends tests a fakesink on a private
 * bus to post them from, with no pipeline needed.
 */
#include "tests/common/buswarnings.h"

namespace oxutest {

void TakeWarnings(GstBus* bus, std::vector<BusWarning>& into, GstClockTime wait)
{
    while (GstMessage* m = gst_bus_timed_pop_filtered(bus, wait, GST_MESSAGE_WARNING)) {
        GError* e = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_warning(m, &e, &debug);
        into.push_back({e->domain, e->code, e->message, debug ? debug : ""});
        g_error_free(e);
        g_free(debug);
        gst_message_unref(m);
        wait = 0;
    }
}

// Sinking the floating reference makes this object an owner, matched by the unref in the
// destructor.
WarningPoster::WarningPoster()
    : element_(GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("fakesink", nullptr)))), bus_(gst_bus_new())
{
    gst_element_set_bus(element_, bus_);
}

WarningPoster::~WarningPoster()
{
    gst_element_set_bus(element_, nullptr);
    // Flushing drops unread messages, which hold references to the element that posted them.
    gst_bus_set_flushing(bus_, TRUE);
    gst_object_unref(bus_);
    gst_object_unref(element_);
}

const std::vector<BusWarning>& WarningPoster::Take(OxuSinkWarnings& warnings)
{
    warnings.Post(element_);
    TakeWarnings(bus_, taken_);
    return taken_;
}

} // namespace oxutest
