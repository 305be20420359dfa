/**
 * SECTION:element-oxuvqd
 *
 * Runs the blur and blinding detectors on the luma plane of every raw I420 frame
 * that carries a video meta and attaches the custom meta "oxu" with the booleans
 * "vqdblur" and "vqdblack". The video passes untouched. The detectors are sized
 * by the first frame (at least 144 x 112); their alarms keep their state from
 * frame to frame, coming on at a level of 50 and going off at 45.
 *
 * The element answers the ALLOCATION query itself and asks for video metas.
 * Frames without one pass without verdicts.
 *
 * Example launch line; each buffer that fakesink shows lists the meta "oxu":
 * |[
 * gst-launch-1.0 -v videotestsrc num-buffers=25 ! video/x-raw,format=I420,width=1280,height=720 ! oxuvqd ! \
 *     fakesink silent=false
 * ]|
 */

#include "gst/gstoxuvqd.h"

#include <gst/video/video.h>

#include <memory>
#include <new>

#include "analysis/vqddetector.h"
#include "analysis/vqdimage.h"
#include "gst/common/oxumeta.h"
#include "gst/oxumodelprops.h"
#include "oxuconfig.h"

GST_DEBUG_CATEGORY_STATIC(gst_oxu_vqd_debug);
#define GST_CAT_DEFAULT gst_oxu_vqd_debug

#define OXU_VQD_DESCRIPTION "Apply neural network to detect objects in video frames"

namespace {

constexpr uint32_t kAlarmThreshold = 50;

// Streaming state: made by the first frame with a video meta and used only on the
// streaming thread, so it needs no lock.
struct OxuVqdPri {
    std::unique_ptr<VqdBlur> blur;
    std::unique_ptr<VqdBlind> blind;
};

} // namespace

struct _GstOxuVqd {
    GstElement parent;
    GstPad* sinkpad;
    GstPad* srcpad;
    OxuModelProps props; // under the object lock; no analysis reads them
    OxuVqdPri* pri;
};

#define OXU_VQD_CAPS                                                                                                   \
    "video/x-raw, format = (string) {I420}, width = (int) [ 1, max ], height = (int) [ 1, max ], framerate = "         \
    "(fraction) [ 0, max ]"

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(OXU_VQD_CAPS));
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(OXU_VQD_CAPS));

G_DEFINE_TYPE(GstOxuVqd, gst_oxu_vqd, GST_TYPE_ELEMENT)

static void gst_oxu_vqd_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec);
static void gst_oxu_vqd_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static void gst_oxu_vqd_finalize(GObject* object);
static GstStateChangeReturn gst_oxu_vqd_change_state(GstElement* element, GstStateChange transition);
static gboolean gst_oxu_vqd_sink_event(GstPad* pad, GstObject* parent, GstEvent* event);
static GstFlowReturn gst_oxu_vqd_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer);

static void gst_oxu_vqd_class_init(GstOxuVqdClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);

    GST_DEBUG_CATEGORY_INIT(gst_oxu_vqd_debug, "oxuvqd", 0, OXU_VQD_DESCRIPTION);

    gobject_class->set_property = gst_oxu_vqd_set_property;
    gobject_class->get_property = gst_oxu_vqd_get_property;
    gobject_class->finalize = gst_oxu_vqd_finalize;

    OxuModelPropsInstall(gobject_class);

    element_class->change_state = gst_oxu_vqd_change_state;

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "oxuvqd", "Filter/Effect/Video", OXU_VQD_DESCRIPTION,
                                          OXU_ELEMENT_AUTHOR);
}

static void gst_oxu_vqd_init(GstOxuVqd* self)
{
    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(gst_oxu_vqd_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(gst_oxu_vqd_sink_event));
    gst_pad_set_query_function(self->sinkpad, GST_DEBUG_FUNCPTR(OxuModelSinkQuery));
    GST_PAD_SET_PROXY_CAPS(self->sinkpad);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    GST_PAD_SET_PROXY_CAPS(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);

    OxuModelPropsInit(&self->props);
    self->pri = new OxuVqdPri();
}

static void gst_oxu_vqd_finalize(GObject* object)
{
    GstOxuVqd* self = GST_OXU_VQD(object);
    OxuModelPropsClear(&self->props);
    delete self->pri;
    G_OBJECT_CLASS(gst_oxu_vqd_parent_class)->finalize(object);
}

static void gst_oxu_vqd_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    GstOxuVqd* self = GST_OXU_VQD(object);
    if (!OxuModelPropsSet(&self->props, GST_CAT_DEFAULT, GST_OBJECT(self), prop_id, value))
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
}

static void gst_oxu_vqd_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    GstOxuVqd* self = GST_OXU_VQD(object);
    if (!OxuModelPropsGet(&self->props, GST_OBJECT(self), prop_id, value))
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
}

static GstStateChangeReturn gst_oxu_vqd_change_state(GstElement* element, GstStateChange transition)
{
    // Nothing to start: the parent has no work of its own on this step either.
    if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING)
        return GST_STATE_CHANGE_SUCCESS;
    return GST_ELEMENT_CLASS(gst_oxu_vqd_parent_class)->change_state(element, transition);
}

static gboolean gst_oxu_vqd_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    GST_LOG_OBJECT(parent, "Received %s event: %" GST_PTR_FORMAT, GST_EVENT_TYPE_NAME(event), event);
    return gst_pad_event_default(pad, parent, event);
}

// Describes the luma plane as the video meta places it; FALSE when it does not lie inside the mapping.
static gboolean gst_oxu_vqd_define_luma(const GstVideoMeta* meta, const GstMapInfo& map, VqdByteImage* luma)
{
    const guint64 width = meta->width, height = meta->height;
    const gint stride = meta->stride[0];
    const guint64 offset = meta->offset[0];
    if (width == 0 || height == 0 || stride < 0 || guint64(stride) < width ||
        offset + (height - 1) * guint64(stride) + width > map.size)
        return FALSE;
    VqdDefineByteImage(luma, meta->width, meta->height, guint32(stride), 1, nullptr, map.data + offset);
    return TRUE;
}

// TRUE only for a measured level with the alarm on; any failure gives no verdict.
static gboolean gst_oxu_vqd_verdict(Vqd* detector, const VqdByteImage& luma)
{
    int level = 0;
    uint32_t alarm = 0;
    return detector && detector->Analyze(&luma, level, alarm) == VQD_OK && alarm != 0;
}

static GstFlowReturn gst_oxu_vqd_chain(GstPad* /*pad*/, GstObject* parent, GstBuffer* buffer)
{
    GstOxuVqd* self = GST_OXU_VQD(parent);
    OxuVqdPri* pri = self->pri;

    GstVideoMeta* meta = gst_buffer_get_video_meta(buffer);
    if (!meta) {
        GST_WARNING_OBJECT(self, "missing video meta");
        return gst_pad_push(self->srcpad, buffer);
    }

    // The first frame sizes the detectors for the element's life; a frame under
    // 144 x 112 leaves them uninitialised, so every verdict stays FALSE.
    if (!pri->blur) {
        pri->blur.reset(new (std::nothrow) VqdBlur());
        if (pri->blur)
            pri->blur->Initialize(meta->width, meta->height, kAlarmThreshold);
    }
    if (!pri->blind) {
        pri->blind.reset(new (std::nothrow) VqdBlind());
        if (pri->blind)
            pri->blind->Initialize(meta->width, meta->height, kAlarmThreshold);
    }

    // A shared buffer cannot take a meta: take our own buffer over the same memory.
    if (!gst_buffer_is_writable(buffer)) {
        buffer = gst_buffer_make_writable(buffer);
        meta = gst_buffer_get_video_meta(buffer);
        if (!meta)
            return gst_pad_push(self->srcpad, buffer);
    }

    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return gst_pad_push(self->srcpad, buffer);

    VqdByteImage luma;
    if (!gst_oxu_vqd_define_luma(meta, map, &luma)) {
        GST_WARNING_OBJECT(self,
                           "luma plane of %ux%u, stride %d at %" G_GSIZE_FORMAT " lies outside the %" G_GSIZE_FORMAT
                           "-byte buffer",
                           meta->width, meta->height, meta->stride[0], meta->offset[0], map.size);
        gst_buffer_unmap(buffer, &map);
        return gst_pad_push(self->srcpad, buffer);
    }

    const gboolean blur = gst_oxu_vqd_verdict(pri->blur.get(), luma);
    const gboolean black = gst_oxu_vqd_verdict(pri->blind.get(), luma);
    OxuMetaSetVerdicts(buffer, blur, black);

    gst_buffer_unmap(buffer, &map);
    return gst_pad_push(self->srcpad, buffer);
}
