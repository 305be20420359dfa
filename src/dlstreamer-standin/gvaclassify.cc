/**
 * SECTION:element-gvaclassify
 *
 * Stands in for DL Streamer's classifier: gives every region of interest the
 * attribute that the "model-proc" file names ("attribute_name"), whose value is
 * the region's dominant colour among the reference colours of the "model" file
 * (see colourclassifier.h), one label per colour. The attribute goes on the
 * region as a param named after it, with "label", "label_id" and "confidence".
 *
 * "reclassify-interval" follows DL Streamer: 0 classifies a tracked object
 * (region id above 0) once and keeps the result, 1 classifies every frame, N
 * every N-th frame the object is seen. Untracked regions are classified every
 * frame. Refuses to start when a file is missing, unreadable or not what it
 * should be, with an error that names the file.
 *
 * |[
 * ... ! gvadetect model=d.xml model-proc=d.json ! gvatrack ! \
 *     gvaclassify model=colour.xml model-proc=colour.json reclassify-interval=0 ! gvametaconvert ! ...
 * ]|
 */

#include "dlstreamer-standin/gvaclassify.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "dlstreamer-standin/colourclassifier.h"
#include "dlstreamer-standin/gvafilter.h"
#include "dlstreamer-standin/gvaregion.h"

GST_DEBUG_CATEGORY_STATIC(gst_oxu_gva_classify_debug);
#define GST_CAT_DEFAULT gst_oxu_gva_classify_debug

enum {
    PROP_0,
    PROP_RECLASSIFY_INTERVAL,
};

#define DEFAULT_RECLASSIFY_INTERVAL 1

namespace {

// What one run holds, from start to stop, on the streaming thread only.
struct ClassifyState {
    GvaColourClassifier classifier;
    GvaModelProc proc;
    guint interval = DEFAULT_RECLASSIFY_INTERVAL;
    struct Seen {
        GvaColourClassifier::Result result;
        guint frames; // since the result was made
    };
    std::map<int, Seen> tracked; // objects of the last frame, by tracking id
};

// GstStructure's rule for names, which attribute params are.
bool IsStructureName(const std::string& name)
{
    if (name.empty() || !g_ascii_isalpha(name[0]) || name == GVA_DETECTION_PARAM)
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return g_ascii_isalnum(c) || std::string("/-_.:+").find(c) != std::string::npos; });
}

} // namespace

struct _GstOxuGvaClassify {
    GstOxuGvaInference parent;
    guint reclassify_interval; // under the object lock
    ClassifyState* state;
    bool dropWarned; // streaming thread only
};

G_DEFINE_TYPE(GstOxuGvaClassify, gst_oxu_gva_classify, GST_TYPE_OXU_GVA_INFERENCE)

static void gst_oxu_gva_classify_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    GstOxuGvaClassify* self = GST_OXU_GVA_CLASSIFY(object);
    if (prop_id == PROP_RECLASSIFY_INTERVAL) {
        GST_OBJECT_LOCK(self);
        self->reclassify_interval = g_value_get_uint(value);
        GST_OBJECT_UNLOCK(self);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    }
}

static void gst_oxu_gva_classify_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    GstOxuGvaClassify* self = GST_OXU_GVA_CLASSIFY(object);
    if (prop_id == PROP_RECLASSIFY_INTERVAL) {
        GST_OBJECT_LOCK(self);
        g_value_set_uint(value, self->reclassify_interval);
        GST_OBJECT_UNLOCK(self);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    }
}

static gboolean gst_oxu_gva_classify_stop(GstBaseTransform* trans)
{
    GstOxuGvaClassify* self = GST_OXU_GVA_CLASSIFY(trans);
    delete self->state;
    self->state = nullptr;
    return TRUE;
}

static gboolean gst_oxu_gva_classify_load(GstOxuGvaInference* inference, const GvaInferenceSetup& setup)
{
    GstOxuGvaClassify* self = GST_OXU_GVA_CLASSIFY(inference);
    if (!IsStructureName(setup.proc.attributeName)) {
        GST_ELEMENT_ERROR(
            self, RESOURCE, OPEN_READ, ("Could not read model-proc file \"%s\".", setup.modelProc.c_str()),
            ("\"attribute_name\" \"%s\" is missing or not a valid attribute name", setup.proc.attributeName.c_str()));
        return FALSE;
    }
    auto* state = new ClassifyState();
    std::string why;
    if (!state->classifier.Load(setup.modelText, setup.proc.labels.size(), &why)) {
        delete state;
        GvaPostModelNotLoaded(GST_ELEMENT(self), setup.model, why);
        return FALSE;
    }
    state->proc = setup.proc;
    GST_OBJECT_LOCK(self);
    state->interval = self->reclassify_interval;
    GST_OBJECT_UNLOCK(self);
    gst_oxu_gva_classify_stop(GST_BASE_TRANSFORM(self));
    self->state = state;
    GST_INFO_OBJECT(self, "classifying \"%s\" with %s", state->proc.attributeName.c_str(), setup.model.c_str());
    return TRUE;
}

static GstFlowReturn Classify(GstOxuGvaClassify* self, GstBuffer* buffer)
{
    ClassifyState& state = *self->state;
    GvaReadFrame read(GST_VIDEO_FILTER(self), buffer);
    if (!read.Mapped())
        return GST_FLOW_OK;
    GstVideoFrame* frame = read.Frame();
    const auto* pixels = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 0));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0);
    const int width = GST_VIDEO_FRAME_WIDTH(frame), height = GST_VIDEO_FRAME_HEIGHT(frame);

    std::map<int, ClassifyState::Seen> seen;
    gpointer iter = nullptr;
    while (GstMeta* meta =
               gst_buffer_iterate_meta_filtered(buffer, &iter, GST_VIDEO_REGION_OF_INTEREST_META_API_TYPE)) {
        auto* roi = reinterpret_cast<GstVideoRegionOfInterestMeta*>(meta);
        GvaPixelBox box;
        if (!GvaRegionClip(roi, width, height, &box))
            continue;
        const auto last = roi->id > 0 ? state.tracked.find(roi->id) : state.tracked.end();
        ClassifyState::Seen now{};
        if (last != state.tracked.end() && state.interval != 1 &&
            (state.interval == 0 || last->second.frames + 1 < state.interval)) {
            now = {last->second.result, last->second.frames + 1};
        } else {
            now = {state.classifier.Classify(pixels, stride, box.x, box.y, box.w, box.h), 0};
        }
        if (roi->id > 0)
            seen[roi->id] = now;
        GvaRegionAddAttribute(roi, state.proc.attributeName.c_str(), state.proc.labels[now.result.labelId].c_str(),
                              now.result.labelId, now.result.confidence);
    }
    // Only the objects of this frame are remembered: the map never outgrows a frame.
    state.tracked = std::move(seen);
    return GST_FLOW_OK;
}

static GstFlowReturn gst_oxu_gva_classify_transform_ip(GstBaseTransform* trans, GstBuffer* buffer)
{
    GstOxuGvaClassify* self = GST_OXU_GVA_CLASSIFY(trans);
    return GvaFilterRun(GST_ELEMENT(trans), &self->dropWarned, [&] { return Classify(self, buffer); });
}

static void gst_oxu_gva_classify_finalize(GObject* object)
{
    gst_oxu_gva_classify_stop(GST_BASE_TRANSFORM(object));
    G_OBJECT_CLASS(gst_oxu_gva_classify_parent_class)->finalize(object);
}

static void gst_oxu_gva_classify_class_init(GstOxuGvaClassifyClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstBaseTransformClass* trans_class = GST_BASE_TRANSFORM_CLASS(klass);

    GST_DEBUG_CATEGORY_INIT(gst_oxu_gva_classify_debug, "gvaclassify", 0, "DL Streamer stand-in classifier");

    gobject_class->set_property = gst_oxu_gva_classify_set_property;
    gobject_class->get_property = gst_oxu_gva_classify_get_property;
    gobject_class->finalize = gst_oxu_gva_classify_finalize;
    GST_OXU_GVA_INFERENCE_CLASS(klass)->load = gst_oxu_gva_classify_load;
    g_object_class_install_property(
        gobject_class, PROP_RECLASSIFY_INTERVAL,
        g_param_spec_uint("reclassify-interval", "Reclassify interval",
                          "How often to classify a tracked object again: 0 never, 1 every frame, N every N-th frame", 0,
                          G_MAXUINT, DEFAULT_RECLASSIFY_INTERVAL,
                          GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY)));

    trans_class->stop = GST_DEBUG_FUNCPTR(gst_oxu_gva_classify_stop);
    trans_class->transform_ip = GST_DEBUG_FUNCPTR(gst_oxu_gva_classify_transform_ip);

    GvaFilterClassInit(GST_ELEMENT_CLASS(klass), "Object classification (stand-in)",
                       "Adds each region's dominant colour as an attribute");
}

static void gst_oxu_gva_classify_init(GstOxuGvaClassify* self)
{
    self->reclassify_interval = DEFAULT_RECLASSIFY_INTERVAL;
    self->state = nullptr;
    self->dropWarned = false;
}
