/**
 * SECTION:element-oxucounter
 *
 * Pass-through element that measures the data flow through it. Once per
 * "interval" seconds it posts an element message with the frame rate and bit
 * rate of that interval; on every tick while no buffer has passed for more than
 * "timeout" seconds it posts an idle message. Both messages have a structure
 * named "oxu":
 *
 * - "type" = "oxucounter", "oxufps" (string, frames per second),
 *   "oxubitrate" (string, bits per second)
 * - "type" = "oxuidle", no other field
 *
 * The one-second tick is a timeout on GLib's default main context: nothing is
 * posted unless some thread iterates that context. A src pad without a peer
 * drops every buffer after counting it.
 *
 * ## Example launch line
 * |[
 * gst-launch-1.0 -m videotestsrc is-live=true ! oxucounter interval=2 timeout=3 ! fakesink
 * ]|
 */

#include "gst/gstoxucounter.h"

#include <atomic>
#include <mutex>

#include "oxuconfig.h"
#include "gst/common/oxumessage.h"

GST_DEBUG_CATEGORY_STATIC(gst_oxu_counter_debug_category);
#define GST_CAT_DEFAULT gst_oxu_counter_debug_category

enum {
    PROP_0,
    PROP_INTERVAL,
    PROP_TIMEOUT,
};

#define DEFAULT_INTERVAL 1
#define DEFAULT_TIMEOUT 8

// Lock order: the timer lock and the data lock are never held together.
struct OxuCounterPri {
    explicit OxuCounterPri(GstOxuCounter* owner);
    ~OxuCounterPri();
    void Start();
    void Stop();
    void Count(GstBuffer* buffer);
    void Tick();

    GstOxuCounter* element;
    guint timerId = 0;
    std::mutex dataLock;  // bytes, frames, lastBuffer
    std::mutex timerLock; // running, timerId
    // Written by the application thread, read by the tick without a lock.
    std::atomic<guint> interval{DEFAULT_INTERVAL};
    std::atomic<guint> timeout{DEFAULT_TIMEOUT};
    bool running = false;
    GstClock* clock;
    GstClockTime lastBuffer;
    guint64 bytes = 0;
    guint64 frames = 0;
    gint64 lastReport = 0; // wall-clock ns; 0 = no report yet; touched by the tick only
    OxuWallClock wallClock;
};

// The armed timeout owns this record and frees it in its destroy notify. It
// reaches the element only through a weak reference, so a tick that races with
// stop or finalize on another thread either holds a strong reference for the
// whole tick (and finalize waits for it to drop) or finds the element gone.
struct OxuCounterTickRef {
    GWeakRef element;
};

static gint64 real_time_ns()
{
    return g_get_real_time() * 1000;
}

static gboolean gst_oxu_counter_tick(gpointer data)
{
    auto* ref = static_cast<OxuCounterTickRef*>(data);
    auto* self = static_cast<GstOxuCounter*>(g_weak_ref_get(&ref->element));
    if (!self)
        return G_SOURCE_REMOVE;
    // A stop on another thread may have removed this source after it was due.
    GSource* current = g_main_current_source();
    if (!current || !g_source_is_destroyed(current))
        self->pri->Tick();
    gst_object_unref(self);
    return G_SOURCE_CONTINUE;
}

static void gst_oxu_counter_tick_free(gpointer data)
{
    auto* ref = static_cast<OxuCounterTickRef*>(data);
    g_weak_ref_clear(&ref->element);
    delete ref;
}

OxuCounterPri::OxuCounterPri(GstOxuCounter* owner)
    : element(owner), clock(gst_system_clock_obtain()), lastBuffer(gst_clock_get_time(clock)),
      wallClock(real_time_ns)
{
}

OxuCounterPri::~OxuCounterPri()
{
    Stop();
    gst_object_unref(clock);
}

void OxuCounterPri::Start()
{
    std::lock_guard<std::mutex> lock(timerLock);
    if (running)
        return;
    auto* ref = new OxuCounterTickRef;
    g_weak_ref_init(&ref->element, element);
    timerId = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 1, gst_oxu_counter_tick, ref, gst_oxu_counter_tick_free);
    running = true;
}

void OxuCounterPri::Stop()
{
    std::lock_guard<std::mutex> lock(timerLock);
    if (!running)
        return;
    g_source_remove(timerId);
    timerId = 0;
    running = false;
}

void OxuCounterPri::Count(GstBuffer* buffer)
{
    gsize size = gst_buffer_get_size(buffer);
    if (size == 0)
        return;
    std::lock_guard<std::mutex> lock(dataLock);
    bytes += size;
    lastBuffer = gst_clock_get_time(clock);
    frames++;
}

// Rates are truncated toward zero; a rate beyond the int range reads as its maximum.
static gint rate_of(guint64 count, double elapsed)
{
    double rate = static_cast<double>(count) / elapsed;
    return rate >= static_cast<double>(G_MAXINT32) ? G_MAXINT32 : static_cast<gint>(rate);
}

void OxuCounterPri::Tick()
{
    GstClockTime now = gst_clock_get_time(clock);
    guint64 countedBytes, countedFrames;
    GstClockTime last;
    {
        std::lock_guard<std::mutex> lock(dataLock);
        countedBytes = bytes;
        countedFrames = frames;
        last = lastBuffer;
    }
    // A buffer counted after the clock reading makes the idle time 0.
    GstClockTime idle = last > now ? 0 : now - last;
    if (static_cast<GstClockTime>(timeout) * GST_SECOND < idle)
        OxuPostIdle(GST_ELEMENT_CAST(element));

    gint64 wall = wallClock();
    if (lastReport == 0)
        lastReport = wall;
    double elapsed = static_cast<double>(wall - lastReport) / 1e9;
    if (elapsed < 0) {
        // The wall clock was set back: measure the next interval from here.
        lastReport = wall;
        return;
    }
    if (elapsed < interval)
        return;
    lastReport = wall;

    gchar bitrate[16];
    gchar fps[16];
    g_snprintf(bitrate, sizeof(bitrate), "%d", rate_of(countedBytes * 8, elapsed));
    g_snprintf(fps, sizeof(fps), "%d", rate_of(countedFrames, elapsed));
    GST_LOG_OBJECT(element, "fps %s bitrate %s", fps, bitrate);
    OxuPostCounter(GST_ELEMENT_CAST(element), fps, bitrate);

    std::lock_guard<std::mutex> lock(dataLock);
    bytes = 0;
    frames = 0;
}

static void gst_oxu_counter_set_property(GObject* object, guint property_id, const GValue* value,
                                         GParamSpec* pspec);
static void gst_oxu_counter_get_property(GObject* object, guint property_id, GValue* value, GParamSpec* pspec);
static void gst_oxu_counter_dispose(GObject* object);
static void gst_oxu_counter_finalize(GObject* object);
static gboolean gst_oxu_counter_start(GstBaseTransform* trans);
static gboolean gst_oxu_counter_stop(GstBaseTransform* trans);
static GstFlowReturn gst_oxu_counter_transform_ip(GstBaseTransform* trans, GstBuffer* buf);

static GstStaticPadTemplate gst_oxu_counter_sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
static GstStaticPadTemplate gst_oxu_counter_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

G_DEFINE_TYPE_WITH_CODE(GstOxuCounter, gst_oxu_counter, GST_TYPE_BASE_TRANSFORM,
                        GST_DEBUG_CATEGORY_INIT(gst_oxu_counter_debug_category, "oxu_counter", 0,
                                                "debug category for oxu_counter element"))

static void gst_oxu_counter_class_init(GstOxuCounterClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* base_transform_class = GST_BASE_TRANSFORM_CLASS(klass);

    gst_element_class_add_static_pad_template(element_class, &gst_oxu_counter_sink_template);
    gst_element_class_add_static_pad_template(element_class, &gst_oxu_counter_src_template);
    gst_element_class_set_static_metadata(element_class, "Oxu Counter", "Video", "Oxu Counter", OXU_ELEMENT_AUTHOR);

    gobject_class->set_property = gst_oxu_counter_set_property;
    gobject_class->get_property = gst_oxu_counter_get_property;
    gobject_class->dispose = gst_oxu_counter_dispose;
    gobject_class->finalize = gst_oxu_counter_finalize;
    base_transform_class->start = GST_DEBUG_FUNCPTR(gst_oxu_counter_start);
    base_transform_class->stop = GST_DEBUG_FUNCPTR(gst_oxu_counter_stop);
    base_transform_class->transform_ip = GST_DEBUG_FUNCPTR(gst_oxu_counter_transform_ip);

    g_object_class_install_property(
        gobject_class, PROP_TIMEOUT,
        g_param_spec_uint("timeout", "timeout", "Timeout to chekc the pipeline data flow", 1, G_MAXUINT,
                          DEFAULT_TIMEOUT, static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        gobject_class, PROP_INTERVAL,
        g_param_spec_uint("interval", "interval", "Interval time to calculate fps and bitrate", 1, G_MAXUINT,
                          DEFAULT_INTERVAL, static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

static void gst_oxu_counter_cleanup(GstOxuCounter* self)
{
    GST_DEBUG_OBJECT(self, "cleanup");
    delete self->pri;
    self->pri = nullptr;
}

static void gst_oxu_counter_init(GstOxuCounter* self)
{
    GST_DEBUG_OBJECT(self, "init");
    gst_oxu_counter_cleanup(self);
    self->pri = new OxuCounterPri(self);
}

void gst_oxu_counter_set_property(GObject* object, guint property_id, const GValue* value, GParamSpec* pspec)
{
    GstOxuCounter* self = GST_OXU_COUNTER(object);
    GST_DEBUG_OBJECT(self, "set_property");
    switch (property_id) {
    case PROP_INTERVAL:
        self->pri->interval = g_value_get_uint(value);
        break;
    case PROP_TIMEOUT:
        self->pri->timeout = g_value_get_uint(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, property_id, pspec);
        break;
    }
}

void gst_oxu_counter_get_property(GObject* object, guint property_id, GValue* value, GParamSpec* pspec)
{
    GstOxuCounter* self = GST_OXU_COUNTER(object);
    GST_DEBUG_OBJECT(self, "get_property");
    switch (property_id) {
    case PROP_INTERVAL:
        g_value_set_uint(value, self->pri->interval);
        break;
    case PROP_TIMEOUT:
        g_value_set_uint(value, self->pri->timeout);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, property_id, pspec);
        break;
    }
}

void gst_oxu_counter_dispose(GObject* object)
{
    GST_DEBUG_OBJECT(object, "dispose");
    G_OBJECT_CLASS(gst_oxu_counter_parent_class)->dispose(object);
}

void gst_oxu_counter_finalize(GObject* object)
{
    GstOxuCounter* self = GST_OXU_COUNTER(object);
    GST_DEBUG_OBJECT(self, "finalize");
    gst_oxu_counter_cleanup(self);
    G_OBJECT_CLASS(gst_oxu_counter_parent_class)->finalize(object);
}

// Counts, last-buffer time and last-report time carry over a stop and a restart.
static gboolean gst_oxu_counter_start(GstBaseTransform* trans)
{
    GstOxuCounter* self = GST_OXU_COUNTER(trans);
    GST_DEBUG_OBJECT(self, "start");
    self->pri->Start();
    return TRUE;
}

static gboolean gst_oxu_counter_stop(GstBaseTransform* trans)
{
    GstOxuCounter* self = GST_OXU_COUNTER(trans);
    GST_DEBUG_OBJECT(self, "stop");
    self->pri->Stop();
    return TRUE;
}

static GstFlowReturn gst_oxu_counter_transform_ip(GstBaseTransform* trans, GstBuffer* buf)
{
    GstOxuCounter* self = GST_OXU_COUNTER(trans);
    GST_DEBUG_OBJECT(self, "transform_ip");
    self->pri->Count(buf);
    // Counted before the peer test, so a counter with nothing behind it still reports.
    if (!gst_pad_is_linked(GST_BASE_TRANSFORM_SRC_PAD(trans)))
        return GST_BASE_TRANSFORM_FLOW_DROPPED;
    return GST_FLOW_OK;
}

void gst_oxu_counter_set_wall_clock(GstOxuCounter* self, OxuWallClock clock)
{
    self->pri->wallClock = std::move(clock);
}

void gst_oxu_counter_tick_now(GstOxuCounter* self)
{
    self->pri->Tick();
}
