/**
 * SECTION:element-oxucounter
 *
 * Counts the buffers and bytes that pass through it. Once per "interval"
 * seconds it posts an "oxu" element message of type "oxucounter" with the
 * string fields "oxufps" and "oxubitrate"; every second that comes more than
 * "timeout" seconds after the last non-empty buffer it posts one of type
 * "oxuidle". The tick is a timeout on GLib's default main context, so it runs
 * only while some thread iterates that context (gst-launch-1.0 does).
 *
 * Shows the messages of a 30 frames a second stream, every two seconds:
 * |[
 * gst-launch-1.0 -m videotestsrc is-live=true ! oxucounter interval=2 ! fakesink
 * ]|
 */

#include "gst/gstoxucounter.h"

#include <atomic>
#include <mutex>

#include "oxuconfig.h"
#include "gst/common/oxumessage.h"

GST_DEBUG_CATEGORY_STATIC(gst_oxu_counter_debug);
#define GST_CAT_DEFAULT gst_oxu_counter_debug

enum {
    PROP_0,
    PROP_INTERVAL,
    PROP_TIMEOUT,
};

#define DEFAULT_INTERVAL 1
#define DEFAULT_TIMEOUT 8

namespace {

gint64 real_wall_clock()
{
    return g_get_real_time() * 1000;
}

std::atomic<gint64 (*)(void)> wall_clock{real_wall_clock};

} // namespace

struct OxuCounterPri {
    explicit OxuCounterPri(GstOxuCounter* owner)
        : element(owner), clock(gst_system_clock_obtain()), last_buffer(gst_clock_get_time(clock))
    {}
    ~OxuCounterPri() { gst_object_unref(clock); }

    bool Start();
    void Stop();
    void Count(gsize size);
    void Tick();

    GstOxuCounter* element;
    guint timer_id = 0;
    // Lock order: timer_lock before data_lock. A tick runs wholly under
    // timer_lock, so once Stop returns no tick is posting: the bin that holds
    // the counter may be freed then (a bin's bus handler takes no reference on
    // the bin). Recursive: a bus sync handler may stop the counter from within
    // the tick's own post.
    std::mutex data_lock;            // bytes, frames, last_buffer
    std::recursive_mutex timer_lock; // running, timer_id, the tick
    std::atomic<guint> interval{DEFAULT_INTERVAL};
    std::atomic<guint> timeout{DEFAULT_TIMEOUT};
    bool running = false;
    GstClock* clock;
    GstClockTime last_buffer;
    guint64 bytes = 0;
    guint64 frames = 0;
    gint64 last_report = 0; // only the tick touches it
};

G_DEFINE_TYPE_WITH_CODE(GstOxuCounter, gst_oxu_counter, GST_TYPE_BASE_TRANSFORM,
                        GST_DEBUG_CATEGORY_INIT(gst_oxu_counter_debug, "oxu_counter", 0,
                                                "debug category for oxu_counter element"))

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

static gboolean gst_oxu_counter_tick(gpointer data)
{
    GST_OXU_COUNTER(data)->pri->Tick();
    return G_SOURCE_CONTINUE;
}

// The timeout holds a reference on the element, so a tick that is running on
// the main-context thread while the last unref happens elsewhere never sees a
// freed private object.
bool OxuCounterPri::Start()
{
    std::lock_guard<std::recursive_mutex> lock(timer_lock);
    if (!running) {
        timer_id = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 1, gst_oxu_counter_tick, gst_object_ref(element),
                                              gst_object_unref);
        running = true;
    }
    return true;
}

void OxuCounterPri::Stop()
{
    std::lock_guard<std::recursive_mutex> lock(timer_lock);
    if (running) {
        g_source_remove(timer_id);
        timer_id = 0;
        running = false;
    }
}

void OxuCounterPri::Count(gsize size)
{
    if (size == 0)
        return;
    std::lock_guard<std::mutex> lock(data_lock);
    bytes += size;
    last_buffer = gst_clock_get_time(clock);
    frames += 1;
}

// Truncated toward zero; a rate beyond the int range reads as its maximum
// (converting it to int would be undefined).
static int rate_of(guint64 count, double elapsed)
{
    double rate = double(count) / elapsed;
    return rate >= double(G_MAXINT) ? G_MAXINT : int(rate);
}

void OxuCounterPri::Tick()
{
    std::lock_guard<std::recursive_mutex> timer(timer_lock);
    // A stopped counter posts nothing: its timeout may already be dispatching.
    if (!running)
        return;
    GstClockTime now_clock = gst_clock_get_time(clock);
    guint64 seen_bytes, seen_frames;
    GstClockTime seen_last;
    {
        std::lock_guard<std::mutex> lock(data_lock);
        seen_bytes = bytes;
        seen_frames = frames;
        seen_last = last_buffer;
    }

    // A buffer counted after the clock was read is not a stall.
    GstClockTime idle = seen_last > now_clock ? 0 : now_clock - seen_last;
    if (guint64(timeout.load()) * GST_SECOND < idle)
        OxuPostIdle(GST_ELEMENT_CAST(element));

    gint64 now = wall_clock.load()();
    if (last_report == 0) {
        // The first interval starts here: buffers counted before it are not
        // part of it, or the first report would read up to twice the rate.
        last_report = now;
        std::lock_guard<std::mutex> lock(data_lock);
        bytes = 0;
        frames = 0;
        return;
    }
    double elapsed = double(now - last_report) / 1e9;
    GST_LOG_OBJECT(element, "tick: %" G_GUINT64_FORMAT " frames, %.3f s since the last report", seen_frames, elapsed);
    if (elapsed < 0) {
        // The wall clock was set back: measure the next interval from here
        // instead of staying silent until the clock catches up.
        last_report = now;
        return;
    }
    if (elapsed < double(interval.load()))
        return;
    last_report = now;

    gchar* fps = g_strdup_printf("%d", rate_of(seen_frames, elapsed));
    gchar* bitrate = g_strdup_printf("%d", rate_of(seen_bytes * 8, elapsed));
    OxuPostCounter(GST_ELEMENT_CAST(element), fps, bitrate);
    g_free(fps);
    g_free(bitrate);

    std::lock_guard<std::mutex> lock(data_lock);
    bytes = 0;
    frames = 0;
}

void gst_oxu_counter_set_wall_clock(gint64 (*clock)(void))
{
    wall_clock.store(clock ? clock : real_wall_clock);
}

void gst_oxu_counter_tick_now(GstOxuCounter* counter)
{
    counter->pri->Tick();
}

static void gst_oxu_counter_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    GstOxuCounter* self = GST_OXU_COUNTER(object);
    GST_DEBUG_OBJECT(self, "set_property");
    switch (prop_id) {
    case PROP_INTERVAL:
        self->pri->interval = g_value_get_uint(value);
        break;
    case PROP_TIMEOUT:
        self->pri->timeout = g_value_get_uint(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void gst_oxu_counter_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    GstOxuCounter* self = GST_OXU_COUNTER(object);
    GST_DEBUG_OBJECT(self, "get_property");
    switch (prop_id) {
    case PROP_INTERVAL:
        g_value_set_uint(value, self->pri->interval);
        break;
    case PROP_TIMEOUT:
        g_value_set_uint(value, self->pri->timeout);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static gboolean gst_oxu_counter_start(GstBaseTransform* trans)
{
    GST_DEBUG_OBJECT(trans, "start");
    return GST_OXU_COUNTER(trans)->pri->Start();
}

static gboolean gst_oxu_counter_stop(GstBaseTransform* trans)
{
    GST_DEBUG_OBJECT(trans, "stop");
    GST_OXU_COUNTER(trans)->pri->Stop();
    return TRUE;
}

static GstFlowReturn gst_oxu_counter_transform_ip(GstBaseTransform* trans, GstBuffer* buf)
{
    GstOxuCounter* self = GST_OXU_COUNTER(trans);
    GST_DEBUG_OBJECT(self, "transform_ip");
    // Counted before the peer test: a counter without a peer still reports.
    self->pri->Count(gst_buffer_get_size(buf));
    return gst_pad_is_linked(GST_BASE_TRANSFORM_SRC_PAD(trans)) ? GST_FLOW_OK : GST_BASE_TRANSFORM_FLOW_DROPPED;
}

static gboolean gst_oxu_counter_sink_event(GstBaseTransform* trans, GstEvent* event)
{
    return GST_BASE_TRANSFORM_CLASS(gst_oxu_counter_parent_class)->sink_event(trans, event);
}

static void gst_oxu_counter_cleanup(GstOxuCounter* self)
{
    GST_DEBUG_OBJECT(self, "cleanup");
    if (!self->pri)
        return;
    self->pri->Stop();
    delete self->pri;
    self->pri = nullptr;
}

static void gst_oxu_counter_dispose(GObject* object)
{
    GST_DEBUG_OBJECT(object, "dispose");
    G_OBJECT_CLASS(gst_oxu_counter_parent_class)->dispose(object);
}

static void gst_oxu_counter_finalize(GObject* object)
{
    GST_DEBUG_OBJECT(object, "finalize");
    gst_oxu_counter_cleanup(GST_OXU_COUNTER(object));
    G_OBJECT_CLASS(gst_oxu_counter_parent_class)->finalize(object);
}

static void gst_oxu_counter_class_init(GstOxuCounterClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* trans_class = GST_BASE_TRANSFORM_CLASS(klass);

    gobject_class->set_property = gst_oxu_counter_set_property;
    gobject_class->get_property = gst_oxu_counter_get_property;
    gobject_class->dispose = gst_oxu_counter_dispose;
    gobject_class->finalize = gst_oxu_counter_finalize;

    g_object_class_install_property(gobject_class, PROP_TIMEOUT,
                                    g_param_spec_uint("timeout", "timeout", "Timeout to chekc the pipeline data flow",
                                                      1, G_MAXUINT, DEFAULT_TIMEOUT,
                                                      GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        gobject_class, PROP_INTERVAL,
        g_param_spec_uint("interval", "interval", "Interval time to calculate fps and bitrate", 1, G_MAXUINT,
                          DEFAULT_INTERVAL, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "Oxu Counter", "Video", "Oxu Counter", OXU_ELEMENT_AUTHOR);

    trans_class->start = GST_DEBUG_FUNCPTR(gst_oxu_counter_start);
    trans_class->stop = GST_DEBUG_FUNCPTR(gst_oxu_counter_stop);
    trans_class->transform_ip = GST_DEBUG_FUNCPTR(gst_oxu_counter_transform_ip);
    trans_class->sink_event = GST_DEBUG_FUNCPTR(gst_oxu_counter_sink_event);
}

static void gst_oxu_counter_init(GstOxuCounter* self)
{
    GST_DEBUG_OBJECT(self, "init");
    gst_oxu_counter_cleanup(self);
    self->pri = new OxuCounterPri(self);
}
