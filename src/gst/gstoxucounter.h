#pragma once

#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>
#include <functional>

G_BEGIN_DECLS

#define GST_TYPE_OXU_COUNTER (gst_oxu_counter_get_type())
G_DECLARE_FINAL_TYPE(GstOxuCounter, gst_oxu_counter, GST, OXU_COUNTER, GstBaseTransform)

G_END_DECLS

struct OxuCounterPri;

struct _GstOxuCounter {
    GstBaseTransform parent;
    OxuCounterPri* pri;
};

// Reads the wall clock in nanoseconds since the Unix epoch.
using OxuWallClock = std::function<gint64()>;

// Replaces the wall clock that times the measuring interval (tests; set it
// before the element starts).
void gst_oxu_counter_set_wall_clock(GstOxuCounter* self, OxuWallClock clock);

// Runs one tick at once on the calling thread, as the one-second timeout does.
void gst_oxu_counter_tick_now(GstOxuCounter* self);
