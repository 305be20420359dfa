/**
 * SECTION:element-gvadetect
 *
 * Stands in for DL Streamer's detector: loads the OpenCV cascade at "model",
 * runs it on every BGRx frame and adds one region of interest per object found
 * (see gvaregion.h), labelled with the first label of the "model-proc" file
 * (label id 0). Refuses to start when either file is missing, unreadable or
 * not what it should be, with an error that names the file.
 *
 * |[
 * gst-launch-1.0 videotestsrc ! videoconvert ! video/x-raw,format=BGRx ! \
 *     gvadetect model=face.xml model-proc=face.json ! gvametaconvert ! fakesink
 * ]|
 */

#include "dlstreamer-standin/gvadetect.h"

#include <string>

#include "dlstreamer-standin/cascadedetector.h"
#include "dlstreamer-standin/gvafilter.h"
#include "dlstreamer-standin/gvaregion.h"

GST_DEBUG_CATEGORY_STATIC(gst_oxu_gva_detect_debug);
#define GST_CAT_DEFAULT gst_oxu_gva_detect_debug

struct _GstOxuGvaDetect {
    GstOxuGvaInference parent;
    // From start to stop, used by the streaming thread only.
    GvaCascadeDetector* detector;
    std::string* label;
    bool dropWarned; // streaming thread only
};

G_DEFINE_TYPE(GstOxuGvaDetect, gst_oxu_gva_detect, GST_TYPE_OXU_GVA_INFERENCE)

static gboolean gst_oxu_gva_detect_stop(GstBaseTransform* trans)
{
    GstOxuGvaDetect* self = GST_OXU_GVA_DETECT(trans);
    delete self->detector;
    self->detector = nullptr;
    delete self->label;
    self->label = nullptr;
    return TRUE;
}

static gboolean gst_oxu_gva_detect_load(GstOxuGvaInference* inference, const GvaInferenceSetup& setup)
{
    GstOxuGvaDetect* self = GST_OXU_GVA_DETECT(inference);
    auto* detector = new GvaCascadeDetector();
    std::string why;
    if (!detector->Load(setup.modelText, &why)) {
        delete detector;
        GvaPostModelNotLoaded(GST_ELEMENT(self), setup.model, why);
        return FALSE;
    }
    gst_oxu_gva_detect_stop(GST_BASE_TRANSFORM(self));
    self->detector = detector;
    self->label = new std::string(setup.proc.labels.front());
    GST_INFO_OBJECT(self, "detecting \"%s\" with %s", self->label->c_str(), setup.model.c_str());
    return TRUE;
}
static GstFlowReturn gst_oxu_gva_detect_transform_ip(GstBaseTransform* trans, GstBuffer* buffer)
{
    GstOxuGvaDetect* self = GST_OXU_GVA_DETECT(trans);
    GstVideoFilter* filter = GST_VIDEO_FILTER(trans);
    return GvaFilterRun(GST_ELEMENT(trans), &self->dropWarned, [&] {
        std::vector<GvaDetection> found;
        {
            GvaReadFrame read(filter, buffer);
            if (!read.Mapped())
                return GST_FLOW_OK;
            GstVideoFrame* frame = read.Frame();
            found = self->detector->Detect(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 0)),
                                           GST_VIDEO_FRAME_WIDTH(frame), GST_VIDEO_FRAME_HEIGHT(frame),
                                           GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0));
        }
        for (const GvaDetection& d : found)
            GvaAddRegion(buffer, &filter->in_info, self->label->c_str(), 0, d.confidence, d.x, d.y, d.w, d.h);
        GST_LOG_OBJECT(self, "%zu objects", found.size());
        return GST_FLOW_OK;
    });
}

static void gst_oxu_gva_detect_finalize(GObject* object)
{
    gst_oxu_gva_detect_stop(GST_BASE_TRANSFORM(object));
    G_OBJECT_CLASS(gst_oxu_gva_detect_parent_class)->finalize(object);
}

static void gst_oxu_gva_detect_class_init(GstOxuGvaDetectClass* klass)
{
    GstBaseTransformClass* trans_class = GST_BASE_TRANSFORM_CLASS(klass);

    GST_DEBUG_CATEGORY_INIT(gst_oxu_gva_detect_debug, "gvadetect", 0, "DL Streamer stand-in detector");

    G_OBJECT_CLASS(klass)->finalize = gst_oxu_gva_detect_finalize;
    GST_OXU_GVA_INFERENCE_CLASS(klass)->load = gst_oxu_gva_detect_load;
    trans_class->stop = GST_DEBUG_FUNCPTR(gst_oxu_gva_detect_stop);
    trans_class->transform_ip = GST_DEBUG_FUNCPTR(gst_oxu_gva_detect_transform_ip);

    GvaFilterClassInit(GST_ELEMENT_CLASS(klass), "Object detection (stand-in)",
                       "Detects objects with an OpenCV cascade and adds them as regions of interest");
}

static void gst_oxu_gva_detect_init(GstOxuGvaDetect* self)
{
    self->detector = nullptr;
    self->label = nullptr;
    self->dropWarned = false;
}
