/**
 * SECTION:element-oxuvfs
 *
 * Passes every buffer through unchanged and prints, for each, a line
 * "pts:%lld dts:%lld duration:%lld  diff:%lld" to standard output: the buffer's
 * times in nanoseconds (-1 when unset) and the milliseconds since the previous
 * buffer's PTS (the first buffer's PTS itself; a PTS that goes backwards wraps
 * to a very large number). A buffer without a video meta is warned about.
 *
 * The element answers the ALLOCATION query itself and asks for video metas. It
 * carries the model-file and threshold properties of oxuvqd, stored and unused,
 * and the action signals "mkfile-length", "add-disk", "part-mkfs" and
 * "part-mount", which return NULL and do nothing.
 *
 * Example launch line:
 * |[
 * gst-launch-1.0 videotestsrc num-buffers=10 ! oxuvfs ! fakesink
 * ]|
 */

#include "gst/gstoxuvfs.h"

#include <gst/video/video.h>

#include "gst/oxumodelprops.h"
#include "oxuconfig.h"

GST_DEBUG_CATEGORY_STATIC(gst_oxu_vfs_debug);
#define GST_CAT_DEFAULT gst_oxu_vfs_debug

#define OXU_VFS_DESCRIPTION "video storage"

struct _GstOxuVfs {
    GstElement parent;
    GstPad* sinkpad;
    GstPad* srcpad;
    OxuModelProps props; // under the object lock; nothing reads them
    guint64 last_pts;    // streaming thread only; never reset
};

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

G_DEFINE_TYPE(GstOxuVfs, gst_oxu_vfs, GST_TYPE_ELEMENT)

static void gst_oxu_vfs_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec);
static void gst_oxu_vfs_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static void gst_oxu_vfs_finalize(GObject* object);
static GstStateChangeReturn gst_oxu_vfs_change_state(GstElement* element, GstStateChange transition);
static gboolean gst_oxu_vfs_sink_event(GstPad* pad, GstObject* parent, GstEvent* event);
static GstFlowReturn gst_oxu_vfs_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer);

// The storage actions exist for applications that emit them; none does anything.
static GstStructure* gst_oxu_vfs_ignore_action(GstOxuVfs*)
{
    return nullptr;
}

static void gst_oxu_vfs_class_init(GstOxuVfsClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);

    GST_DEBUG_CATEGORY_INIT(gst_oxu_vfs_debug, "oxuvfs", 0, OXU_VFS_DESCRIPTION);

    gobject_class->set_property = gst_oxu_vfs_set_property;
    gobject_class->get_property = gst_oxu_vfs_get_property;
    gobject_class->finalize = gst_oxu_vfs_finalize;

    OxuModelPropsInstall(gobject_class);

    const GSignalFlags flags = GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION);
    const GType type = G_TYPE_FROM_CLASS(klass);
    const GCallback ignore = G_CALLBACK(gst_oxu_vfs_ignore_action);
    g_signal_new_class_handler("mkfile-length", type, flags, ignore, nullptr, nullptr, nullptr, GST_TYPE_STRUCTURE, 2,
                               G_TYPE_STRING, G_TYPE_INT64);
    g_signal_new_class_handler("add-disk", type, flags, ignore, nullptr, nullptr, nullptr, GST_TYPE_STRUCTURE, 1,
                               G_TYPE_STRING);
    g_signal_new_class_handler("part-mkfs", type, flags, ignore, nullptr, nullptr, nullptr, GST_TYPE_STRUCTURE, 1,
                               G_TYPE_STRING);
    g_signal_new_class_handler("part-mount", type, flags, ignore, nullptr, nullptr, nullptr, GST_TYPE_STRUCTURE, 2,
                               G_TYPE_INT, G_TYPE_STRING);

    element_class->change_state = gst_oxu_vfs_change_state;

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "oxuvfs", "Filter/Effect/Video", OXU_VFS_DESCRIPTION,
                                          OXU_ELEMENT_AUTHOR);
}

static void gst_oxu_vfs_init(GstOxuVfs* self)
{
    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(gst_oxu_vfs_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(gst_oxu_vfs_sink_event));
    gst_pad_set_query_function(self->sinkpad, GST_DEBUG_FUNCPTR(OxuModelSinkQuery));
    GST_PAD_SET_PROXY_CAPS(self->sinkpad);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    GST_PAD_SET_PROXY_CAPS(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);

    OxuModelPropsInit(&self->props);
    self->last_pts = 0;
}

static void gst_oxu_vfs_finalize(GObject* object)
{
    GstOxuVfs* self = GST_OXU_VFS(object);
    OxuModelPropsClear(&self->props);
    G_OBJECT_CLASS(gst_oxu_vfs_parent_class)->finalize(object);
}

static void gst_oxu_vfs_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    GstOxuVfs* self = GST_OXU_VFS(object);
    if (!OxuModelPropsSet(&self->props, GST_CAT_DEFAULT, GST_OBJECT(self), prop_id, value))
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
}

static void gst_oxu_vfs_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    GstOxuVfs* self = GST_OXU_VFS(object);
    if (!OxuModelPropsGet(&self->props, GST_OBJECT(self), prop_id, value))
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
}

static GstStateChangeReturn gst_oxu_vfs_change_state(GstElement* element, GstStateChange transition)
{
    // Nothing to start: the parent has no work of its own on this step either.
    if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING)
        return GST_STATE_CHANGE_SUCCESS;
    return GST_ELEMENT_CLASS(gst_oxu_vfs_parent_class)->change_state(element, transition);
}

static gboolean gst_oxu_vfs_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    GST_LOG_OBJECT(parent, "Received %s event: %" GST_PTR_FORMAT, GST_EVENT_TYPE_NAME(event), event);
    return gst_pad_event_default(pad, parent, event);
}

static GstFlowReturn gst_oxu_vfs_chain(GstPad* /*pad*/, GstObject* parent, GstBuffer* buffer)
{
    GstOxuVfs* self = GST_OXU_VFS(parent);
    const guint64 pts = GST_BUFFER_PTS(buffer);
    // Unsigned on purpose: a PTS that goes backwards shows as a huge gap.
    const guint64 diff_ms = (pts - self->last_pts) / 1000000;
    // GST_CLOCK_TIME_NONE reads as -1 through the signed format.
    g_print("pts:%" G_GINT64_FORMAT " dts:%" G_GINT64_FORMAT " duration:%" G_GINT64_FORMAT "  diff:%" G_GINT64_FORMAT
            "\n",
            gint64(pts), gint64(GST_BUFFER_DTS(buffer)), gint64(GST_BUFFER_DURATION(buffer)), gint64(diff_ms));
    self->last_pts = pts;
    if (!gst_buffer_get_video_meta(buffer))
        GST_WARNING_OBJECT(self, "missing video meta");
    return gst_pad_push(self->srcpad, buffer);
}
