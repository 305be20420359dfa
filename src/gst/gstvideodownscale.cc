/**
 * SECTION:element-oxuvideodownscale
 *
 * A bin of videoscale (adding borders where the shapes differ) and a capsfilter.
 * At every CAPS event it asks for the requested "height", with the width that
 * keeps the input's aspect ratio; with only "width" set, the other way round;
 * with neither, the input size. Odd sizes are raised to the next even number.
 * Changed properties take effect at the next CAPS event.
 *
 * Example launch line; the caps shown on fakesink's pad are 880 x 720:
 * |[
 * gst-launch-1.0 -v videotestsrc num-buffers=25 ! video/x-raw,format=I420,width=704,height=576 ! \
 *     oxuvideodownscale width=1280 height=720 ! fakesink
 * ]|
 */

#include "gst/gstvideodownscale.h"

#include <gst/video/video.h>

#include <initializer_list>

enum {
    PROP_0,
    PROP_WIDTH,
    PROP_HEIGHT,
};

#define DEFAULT_WIDTH 0
#define DEFAULT_HEIGHT 0
#define MAX_SIDE 99999

struct _GstVideoDownScale {
    GstBin parent;
    GstPad* sinkpad;
    GstPad* srcpad;
    // Written by the application and read at CAPS events on the streaming thread.
    gint width;
    gint height;
    GstElement* scaler;
    GstElement* filter;
};

#define VIDEO_DOWNSCALE_CAPS                                                                                        \
    GST_VIDEO_CAPS_MAKE(GST_VIDEO_FORMATS_ALL) ";" GST_VIDEO_CAPS_MAKE_WITH_FEATURES("ANY", GST_VIDEO_FORMATS_ALL)

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(VIDEO_DOWNSCALE_CAPS));
static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(VIDEO_DOWNSCALE_CAPS));

G_DEFINE_TYPE(GstVideoDownScale, gst_video_downscale, GST_TYPE_BIN)

static void gst_video_downscale_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec);
static GstStateChangeReturn gst_video_downscale_change_state(GstElement* element, GstStateChange transition);
static gboolean gst_video_downscale_sink_event(GstPad* pad, GstObject* parent, GstEvent* event);

static void gst_video_downscale_class_init(GstVideoDownScaleClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);

    gobject_class->set_property = gst_video_downscale_set_property;

    const GParamFlags flags = GParamFlags(G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(gobject_class, PROP_WIDTH,
                                    g_param_spec_int("width", "Width", "The width of the output frame", 0, MAX_SIDE,
                                                     DEFAULT_WIDTH, flags));
    g_object_class_install_property(gobject_class, PROP_HEIGHT,
                                    g_param_spec_int("height", "Height", "The height of the output frame", 0,
                                                     MAX_SIDE, DEFAULT_HEIGHT, flags));

    element_class->change_state = gst_video_downscale_change_state;

    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_add_static_pad_template(element_class, &sink_template);
}

static void gst_video_downscale_init(GstVideoDownScale* self)
{
    self->width = DEFAULT_WIDTH;
    self->height = DEFAULT_HEIGHT;

    self->scaler = gst_element_factory_make("videoscale", "scaler");
    self->filter = gst_element_factory_make("capsfilter", "filter");
    if (self->scaler)
        g_object_set(self->scaler, "add-borders", TRUE, nullptr);

    GstElementClass* klass = GST_ELEMENT_GET_CLASS(self);
    self->sinkpad =
        gst_ghost_pad_new_no_target_from_template("sink", gst_element_class_get_pad_template(klass, "sink"));
    self->srcpad = gst_ghost_pad_new_no_target_from_template("src", gst_element_class_get_pad_template(klass, "src"));
    // Without both children the pads stay without targets and the element refuses to start.
    if (self->scaler && self->filter) {
        gst_bin_add_many(GST_BIN(self), self->scaler, self->filter, nullptr);
        gst_element_link(self->scaler, self->filter);
        GstPad* target = gst_element_get_static_pad(self->scaler, "sink");
        gst_ghost_pad_set_target(GST_GHOST_PAD(self->sinkpad), target);
        gst_object_unref(target);
        target = gst_element_get_static_pad(self->filter, "src");
        gst_ghost_pad_set_target(GST_GHOST_PAD(self->srcpad), target);
        gst_object_unref(target);
    } else {
        for (GstElement** child : {&self->scaler, &self->filter}) {
            if (*child)
                gst_object_unref(gst_object_ref_sink(*child));
            *child = nullptr;
        }
    }
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(gst_video_downscale_sink_event));
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}

static void gst_video_downscale_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    GstVideoDownScale* self = GST_VIDEO_DOWNSCALE(object);
    switch (prop_id) {
    case PROP_WIDTH:
        g_atomic_int_set(&self->width, g_value_get_int(value));
        break;
    case PROP_HEIGHT:
        g_atomic_int_set(&self->height, g_value_get_int(value));
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static GstStateChangeReturn gst_video_downscale_change_state(GstElement* element, GstStateChange transition)
{
    GstVideoDownScale* self = GST_VIDEO_DOWNSCALE(element);
    if (transition == GST_STATE_CHANGE_NULL_TO_READY && !self->scaler) {
        GST_ELEMENT_ERROR(self, CORE, MISSING_PLUGIN, ("videoscale or capsfilter is not installed"), (nullptr));
        return GST_STATE_CHANGE_FAILURE;
    }
    return GST_ELEMENT_CLASS(gst_video_downscale_parent_class)->change_state(element, transition);
}

// Output size for an input of in_w x in_h: the requested height wins over the requested width,
// the other side follows the input's aspect ratio, odd sides become even. FALSE when the side
// needed as a divisor is 0 or the result does not fit.
static gboolean gst_video_downscale_target(gint width, gint height, gint in_w, gint in_h, gint* out_w, gint* out_h)
{
    gint64 w = in_w, h = in_h;
    if (height > 0) {
        if (in_h <= 0)
            return FALSE;
        h = height;
        w = gint64(in_w) * height / in_h;
    } else if (width > 0) {
        if (in_w <= 0)
            return FALSE;
        w = width;
        h = gint64(in_h) * width / in_w;
    }
    w += w & 1;
    h += h & 1;
    if (w <= 0 || h <= 0 || w > G_MAXINT || h > G_MAXINT)
        return FALSE;
    *out_w = gint(w);
    *out_h = gint(h);
    return TRUE;
}

static gboolean gst_video_downscale_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    GstVideoDownScale* self = GST_VIDEO_DOWNSCALE(parent);
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS && self->filter) {
        GstCaps* caps;
        gst_event_parse_caps(event, &caps);
        GstVideoInfo info;
        gint w, h;
        // Caps that cannot be read leave the filter as it was.
        if (gst_video_info_from_caps(&info, caps) &&
            gst_video_downscale_target(g_atomic_int_get(&self->width), g_atomic_int_get(&self->height),
                                       GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info), &w, &h)) {
            GstCaps* wanted = gst_caps_copy(caps);
            gst_caps_set_simple(wanted, "width", G_TYPE_INT, w, "height", G_TYPE_INT, h, nullptr);
            g_object_set(self->filter, "caps", wanted, nullptr);
            gst_caps_unref(wanted);
        }
    }
    return gst_pad_event_default(pad, parent, event);
}
