#pragma once
// oxucounter: pass-through element that measures frame rate and bit rate.

#include <gst/base/gstbasetransform.h>

G_BEGIN_DECLS

#define GST_TYPE_OXU_COUNTER (gst_oxu_counter_get_type())
#define GST_OXU_COUNTER(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_OXU_COUNTER, GstOxuCounter))

struct OxuCounterPri;

typedef struct _GstOxuCounter {
    GstBaseTransform base;
    OxuCounterPri* pri;
} GstOxuCounter;

typedef struct _GstOxuCounterClass {
    GstBaseTransformClass base_class;
} GstOxuCounterClass;

GType gst_oxu_counter_get_type(void);

G_END_DECLS

// The wall clock (nanoseconds since the Unix epoch) that measuring intervals
// are taken from; tests replace it. Null restores the real clock.
void gst_oxu_counter_set_wall_clock(gint64 (*clock)(void));

// Runs one tick at once, as the one-second timer does.
void gst_oxu_counter_tick_now(GstOxuCounter* counter);
