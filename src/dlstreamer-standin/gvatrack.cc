/**
 * SECTION:element-gvatrack
 *
 * Stands in for DL Streamer's tracker: writes a tracking id (1 and up) into the
 * `id` of every region of interest, the same id for as long as the object's box
 * keeps overlapping its box of the frame before (see objecttracker.h). Ids
 * start again at 1 when the element restarts.
 *
 * |[
 * ... ! gvadetect model=d.xml model-proc=d.json ! gvatrack ! gvametaconvert ! ...
 * ]|
 */

#include "dlstreamer-standin/gvatrack.h"

#include <vector>

#include "dlstreamer-standin/gvafilter.h"
#include "dlstreamer-standin/objecttracker.h"

GST_DEBUG_CATEGORY_STATIC(gst_oxu_gva_track_debug);
#define GST_CAT_DEFAULT gst_oxu_gva_track_debug

struct _GstOxuGvaTrack {
    GstVideoFilter parent;
    GvaObjectTracker* tracker; // from start to stop, streaming thread only
    bool dropWarned;           // streaming thread only
};

G_DEFINE_TYPE(GstOxuGvaTrack, gst_oxu_gva_track, GST_TYPE_VIDEO_FILTER)

static gboolean gst_oxu_gva_track_stop(GstBaseTransform* trans)
{
    GstOxuGvaTrack* self = GST_OXU_GVA_TRACK(trans);
    delete self->tracker;
    self->tracker = nullptr;
    return TRUE;
}

static gboolean gst_oxu_gva_track_start(GstBaseTransform* trans)
{
    gst_oxu_gva_track_stop(trans);
    GST_OXU_GVA_TRACK(trans)->tracker = new GvaObjectTracker();
    return TRUE;
}

static GstFlowReturn Track(GstOxuGvaTrack* self, GstBuffer* buffer)
{
    std::vector<GstVideoRegionOfInterestMeta*> regions;
    std::vector<GvaTrackedBox> boxes;
    gpointer iter = nullptr;
    while (GstMeta* meta =
               gst_buffer_iterate_meta_filtered(buffer, &iter, GST_VIDEO_REGION_OF_INTEREST_META_API_TYPE)) {
        auto* roi = reinterpret_cast<GstVideoRegionOfInterestMeta*>(meta);
        regions.push_back(roi);
        boxes.push_back({double(roi->x), double(roi->y), double(roi->w), double(roi->h), roi->roi_type});
    }
    const std::vector<int> ids = self->tracker->Update(boxes);
    for (size_t i = 0; i < regions.size(); ++i)
        regions[i]->id = ids[i];
    return GST_FLOW_OK;
}

static GstFlowReturn gst_oxu_gva_track_transform_ip(GstBaseTransform* trans, GstBuffer* buffer)
{
    GstOxuGvaTrack* self = GST_OXU_GVA_TRACK(trans);
    return GvaFilterRun(GST_ELEMENT(trans), &self->dropWarned, [&] { return Track(self, buffer); });
}

static void gst_oxu_gva_track_finalize(GObject* object)
{
    gst_oxu_gva_track_stop(GST_BASE_TRANSFORM(object));
    G_OBJECT_CLASS(gst_oxu_gva_track_parent_class)->finalize(object);
}

static void gst_oxu_gva_track_class_init(GstOxuGvaTrackClass* klass)
{
    GstBaseTransformClass* trans_class = GST_BASE_TRANSFORM_CLASS(klass);

    GST_DEBUG_CATEGORY_INIT(gst_oxu_gva_track_debug, "gvatrack", 0, "DL Streamer stand-in tracker");

    G_OBJECT_CLASS(klass)->finalize = gst_oxu_gva_track_finalize;
    trans_class->start = GST_DEBUG_FUNCPTR(gst_oxu_gva_track_start);
    trans_class->stop = GST_DEBUG_FUNCPTR(gst_oxu_gva_track_stop);
    trans_class->transform_ip = GST_DEBUG_FUNCPTR(gst_oxu_gva_track_transform_ip);

    GvaFilterClassInit(GST_ELEMENT_CLASS(klass), "Object tracking (stand-in)",
                       "Gives each region of interest an id that stays with the object while its box overlaps");
}

static void gst_oxu_gva_track_init(GstOxuGvaTrack* self)
{
    self->tracker = nullptr;
    self->dropWarned = false;
}
