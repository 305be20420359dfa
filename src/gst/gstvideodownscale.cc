/**
 * SECTION:element-oxuvideodownscale
 *
 * A bin of videoscale (adding borders where the shapes differ) and a capsfilter.
 * At every CAPS event it asks for the requested "height", with the width that
 * keeps the input's aspect ratio; with only "width" set, the other way round;
 * with neither, the input size. Odd sizes are raised to the next even number.
 * Changed properties take effect at the next CAPS event.
 *
 * With "luma-only" set, an I420 downscale that keeps the picture's shape (no
 * borders) scales the luma plane alone, exactly as videoscale scales it, and
 * fills the chroma planes with neutral grey: for consumers that read luma
 * only. Every other input takes the full scaling.
 *
 * Example launch line; the caps shown on fakesink's pad are 880 x 720:
 * |[
 * gst-launch-1.0 -v videotestsrc num-buffers=25 ! video/x-raw,format=I420,width=704,height=576 ! \
 *     oxuvideodownscale width=1280 height=720 ! fakesink
 * ]|
 */

#include "gst/gstvideodownscale.h"

#include <gst/video/video.h>

#include <cstring>
#include <initializer_list>

enum {
    PROP_0,
    PROP_WIDTH,
    PROP_HEIGHT,
    PROP_LUMA_ONLY,
};

#define DEFAULT_WIDTH 0
#define DEFAULT_HEIGHT 0
#define DEFAULT_LUMA_ONLY FALSE
#define MAX_SIDE 99999

namespace {

// The luma-only scaling of one input and output size: videoscale's bilinear
// scaling (two taps) of plane 0, into buffers of a pool of the output caps.
struct LumaScale {
    GstVideoInfo in;
    GstVideoInfo out;
    GstVideoScaler* horizontal = nullptr;
    GstVideoScaler* vertical = nullptr;
    GstBufferPool* pool = nullptr;

    ~LumaScale()
    {
        if (pool) {
            gst_buffer_pool_set_active(pool, FALSE);
            gst_object_unref(pool);
        }
        if (horizontal)
            gst_video_scaler_free(horizontal);
        if (vertical)
            gst_video_scaler_free(vertical);
    }
};

} // namespace

struct _GstVideoDownScale {
    GstBin parent;
    GstPad* sinkpad;
    GstPad* srcpad;
    // Written by the application and read at CAPS events on the streaming thread.
    gint width;
    gint height;
    gint luma_only;
    GstElement* scaler;
    GstElement* filter;
    // Set at CAPS events, used by the chain function (both on the streaming
    // thread) and freed once streaming has stopped; null: full scaling.
    LumaScale* luma;
};

#define VIDEO_DOWNSCALE_CAPS                                                                                        \
    GST_VIDEO_CAPS_MAKE(GST_VIDEO_FORMATS_ALL) ";" GST_VIDEO_CAPS_MAKE_WITH_FEATURES("ANY", GST_VIDEO_FORMATS_ALL)

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(VIDEO_DOWNSCALE_CAPS));
static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(VIDEO_DOWNSCALE_CAPS));

G_DEFINE_TYPE(GstVideoDownScale, gst_video_downscale, GST_TYPE_BIN)

static void gst_video_downscale_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec);
static void gst_video_downscale_finalize(GObject* object);
static GstStateChangeReturn gst_video_downscale_change_state(GstElement* element, GstStateChange transition);
static gboolean gst_video_downscale_sink_event(GstPad* pad, GstObject* parent, GstEvent* event);
static GstFlowReturn gst_video_downscale_sink_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer);

static void gst_video_downscale_class_init(GstVideoDownScaleClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);

    gobject_class->set_property = gst_video_downscale_set_property;
    gobject_class->finalize = gst_video_downscale_finalize;

    const GParamFlags flags = GParamFlags(G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(gobject_class, PROP_WIDTH,
                                    g_param_spec_int("width", "Width", "The width of the output frame", 0, MAX_SIDE,
                                                     DEFAULT_WIDTH, flags));
    g_object_class_install_property(gobject_class, PROP_HEIGHT,
                                    g_param_spec_int("height", "Height", "The height of the output frame", 0,
                                                     MAX_SIDE, DEFAULT_HEIGHT, flags));
    g_object_class_install_property(
        gobject_class, PROP_LUMA_ONLY,
        g_param_spec_boolean("luma-only", "Luma only",
                             "Scale only the luma plane of an I420 downscale that keeps the shape, leaving the "
                             "chroma grey, for consumers that read luma alone",
                             DEFAULT_LUMA_ONLY, flags));

    element_class->change_state = gst_video_downscale_change_state;

    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_add_static_pad_template(element_class, &sink_template);
}

static void gst_video_downscale_init(GstVideoDownScale* self)
{
    self->width = DEFAULT_WIDTH;
    self->height = DEFAULT_HEIGHT;
    self->luma_only = DEFAULT_LUMA_ONLY;
    self->luma = nullptr;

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
    // Buffer lists then reach the chain function one buffer at a time.
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(gst_video_downscale_sink_chain));
    gst_pad_set_chain_list_function(self->sinkpad, nullptr);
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
    case PROP_LUMA_ONLY:
        g_atomic_int_set(&self->luma_only, g_value_get_boolean(value));
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void gst_video_downscale_finalize(GObject* object)
{
    delete GST_VIDEO_DOWNSCALE(object)->luma;
    G_OBJECT_CLASS(gst_video_downscale_parent_class)->finalize(object);
}

static GstStateChangeReturn gst_video_downscale_change_state(GstElement* element, GstStateChange transition)
{
    GstVideoDownScale* self = GST_VIDEO_DOWNSCALE(element);
    if (transition == GST_STATE_CHANGE_NULL_TO_READY && !self->scaler) {
        GST_ELEMENT_ERROR(self, CORE, MISSING_PLUGIN, ("videoscale or capsfilter is not installed"), (nullptr));
        return GST_STATE_CHANGE_FAILURE;
    }
    GstStateChangeReturn ret = GST_ELEMENT_CLASS(gst_video_downscale_parent_class)->change_state(element, transition);
    // The pads are inactive now: no streaming thread uses the luma path.
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        delete self->luma;
        self->luma = nullptr;
    }
    return ret;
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

// The luma-only path for caps `in` scaled to `out_caps`, or null where only
// the full scaling gives these caps: another format, interlaced video, an
// upscale or the same size (videoscale's luma then departs from a
// plane-by-plane scale, or it passes the frame through), a change of shape
// (borders) or a scaling method other than videoscale's default.
static LumaScale* gst_video_downscale_luma_path(GstVideoDownScale* self, const GstVideoInfo& in, GstCaps* out_caps)
{
    GstVideoInfo out;
    gint method = -1;
    g_object_get(self->scaler, "method", &method, nullptr);
    if (!g_atomic_int_get(&self->luma_only) || !gst_video_info_from_caps(&out, out_caps) ||
        GST_VIDEO_INFO_FORMAT(&in) != GST_VIDEO_FORMAT_I420 || GST_VIDEO_INFO_IS_INTERLACED(&in) || method != 1)
        return nullptr;
    const gint64 in_w = GST_VIDEO_INFO_WIDTH(&in), in_h = GST_VIDEO_INFO_HEIGHT(&in);
    const gint64 w = GST_VIDEO_INFO_WIDTH(&out), h = GST_VIDEO_INFO_HEIGHT(&out);
    if (w >= in_w || h >= in_h || in_w * h != in_h * w)
        return nullptr;

    auto* luma = new LumaScale();
    luma->in = in;
    luma->out = out;
    luma->horizontal = gst_video_scaler_new(GST_VIDEO_RESAMPLER_METHOD_LINEAR, GST_VIDEO_SCALER_FLAG_NONE, 2,
                                            GST_VIDEO_INFO_WIDTH(&in), GST_VIDEO_INFO_WIDTH(&out), nullptr);
    luma->vertical = gst_video_scaler_new(GST_VIDEO_RESAMPLER_METHOD_LINEAR, GST_VIDEO_SCALER_FLAG_NONE, 2,
                                          GST_VIDEO_INFO_HEIGHT(&in), GST_VIDEO_INFO_HEIGHT(&out), nullptr);
    luma->pool = gst_video_buffer_pool_new();
    GstStructure* config = gst_buffer_pool_get_config(luma->pool);
    gst_buffer_pool_config_set_params(config, out_caps, GST_VIDEO_INFO_SIZE(&out), 0, 0);
    gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
    if (!luma->horizontal || !luma->vertical || !gst_buffer_pool_set_config(luma->pool, config) ||
        !gst_buffer_pool_set_active(luma->pool, TRUE)) {
        delete luma;
        return nullptr;
    }
    return luma;
}

static GstFlowReturn gst_video_downscale_sink_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer)
{
    GstVideoDownScale* self = GST_VIDEO_DOWNSCALE(parent);
    LumaScale* luma = self->luma;
    if (!luma)
        return gst_proxy_pad_chain_default(pad, parent, buffer);

    GstBuffer* out = nullptr;
    GstFlowReturn ret = gst_buffer_pool_acquire_buffer(luma->pool, &out, nullptr);
    if (ret != GST_FLOW_OK) {
        gst_buffer_unref(buffer);
        return ret;
    }
    // A frame that cannot be mapped takes the full scaling.
    GstVideoFrame src, dst;
    if (!gst_video_frame_map(&src, &luma->in, buffer, GST_MAP_READ)) {
        gst_buffer_unref(out);
        return gst_proxy_pad_chain_default(pad, parent, buffer);
    }
    if (!gst_video_frame_map(&dst, &luma->out, out, GST_MAP_WRITE)) {
        gst_video_frame_unmap(&src);
        gst_buffer_unref(out);
        return gst_proxy_pad_chain_default(pad, parent, buffer);
    }
    gst_video_scaler_2d(luma->horizontal, luma->vertical, GST_VIDEO_FORMAT_GRAY8, GST_VIDEO_FRAME_PLANE_DATA(&src, 0),
                        GST_VIDEO_FRAME_PLANE_STRIDE(&src, 0), GST_VIDEO_FRAME_PLANE_DATA(&dst, 0),
                        GST_VIDEO_FRAME_PLANE_STRIDE(&dst, 0), 0, 0, GST_VIDEO_FRAME_WIDTH(&dst),
                        GST_VIDEO_FRAME_HEIGHT(&dst));
    // I420: plane 1 holds component 1 and plane 2 component 2.
    for (guint plane = 1; plane < GST_VIDEO_FRAME_N_PLANES(&dst); plane++)
        std::memset(GST_VIDEO_FRAME_PLANE_DATA(&dst, plane), 128,
                    GST_VIDEO_FRAME_PLANE_STRIDE(&dst, plane) * GST_VIDEO_FRAME_COMP_HEIGHT(&dst, plane));
    gst_video_frame_unmap(&dst);
    gst_video_frame_unmap(&src);
    gst_buffer_copy_into(out, buffer,
                         static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS), 0, -1);
    gst_buffer_unref(buffer);
    // Caps, segment and the other events took the children's way, on this
    // same thread, so the buffer still follows them in order.
    return gst_pad_push(self->srcpad, out);
}

static gboolean gst_video_downscale_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    GstVideoDownScale* self = GST_VIDEO_DOWNSCALE(parent);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS || !self->filter)
        return gst_pad_event_default(pad, parent, event);

    GstCaps* caps;
    gst_event_parse_caps(event, &caps);
    GstVideoInfo info;
    gint w, h;
    GstCaps* wanted = nullptr;
    // Caps that cannot be read leave the filter as it was.
    if (gst_video_info_from_caps(&info, caps) &&
        gst_video_downscale_target(g_atomic_int_get(&self->width), g_atomic_int_get(&self->height),
                                   GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info), &w, &h)) {
        wanted = gst_caps_copy(caps);
        gst_caps_set_simple(wanted, "width", G_TYPE_INT, w, "height", G_TYPE_INT, h, nullptr);
        g_object_set(self->filter, "caps", wanted, nullptr);
        delete self->luma;
        self->luma = nullptr;
    }
    const gboolean ret = gst_pad_event_default(pad, parent, event);
    // Only caps that the children negotiated: the luma path pushes its frames with them.
    if (wanted && ret)
        self->luma = gst_video_downscale_luma_path(self, info, wanted);
    if (wanted)
        gst_caps_unref(wanted);
    return ret;
}
