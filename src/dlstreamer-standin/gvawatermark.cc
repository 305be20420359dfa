/**
 * SECTION:element-gvawatermark
 *
 * Stands in for DL Streamer's overlay: draws every region of interest into the
 * frame, a box in a colour of its label and above it the label, the tracking
 * id ("#3") and the classified attributes.
 *
 * |[
 * ... ! gvadetect model=d.xml model-proc=d.json ! gvawatermark ! videoconvert ! autovideosink
 * ]|
 */

#include "dlstreamer-standin/gvawatermark.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <string>

#include "dlstreamer-standin/gvafilter.h"
#include "dlstreamer-standin/gvaregion.h"

struct _GstOxuGvaWatermark {
    // Must stay first, since GObject treats a pointer to this struct as one to its parent.
    GstVideoFilter parent;
    bool dropWarned; // streaming thread only
};

G_DEFINE_TYPE(GstOxuGvaWatermark, gst_oxu_gva_watermark, GST_TYPE_VIDEO_FILTER)

namespace {

// B, G, R, X: bright colours that stand out on camera pictures.
const cv::Scalar kColours[] = {{0, 255, 0, 255},   {0, 200, 255, 255}, {255, 0, 255, 255},
                               {255, 255, 0, 255}, {0, 0, 255, 255},   {255, 128, 0, 255}};

// Joins the parts with spaces: a face with id 3 and a colour attribute "red" gives "face #3 red".
// A region without a type starts with an empty label.
std::string Caption(GstVideoRegionOfInterestMeta* roi)
{
    std::string text = GvaRegionLabel(roi);
    if (roi->id > 0)
        text += " #" + std::to_string(roi->id);
    for (GList* l = roi->params; l; l = l->next) {
        auto* param = static_cast<GstStructure*>(l->data);
        const char* label = gst_structure_get_string(param, "label");
        // Params without a string "label" add nothing.
        if (label && !gst_structure_has_name(param, GVA_DETECTION_PARAM))
            text += std::string(" ") + label;
    }
    return text;
}

void Draw(GstVideoFrame* frame)
{
    const int width = GST_VIDEO_FRAME_WIDTH(frame), height = GST_VIDEO_FRAME_HEIGHT(frame);
    // Wraps the mapped plane without copying, so drawing changes the frame itself. The stride is
    // passed because rows may be padded, and CV_8UC4 needs a packed format of 4 bytes per pixel.
    cv::Mat image(height, width, CV_8UC4, GST_VIDEO_FRAME_PLANE_DATA(frame, 0),
                  size_t(GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0)));
    // Line width and text grow with the frame: height 720 gives thickness 3 and font scale 0.75,
    // while 480 and below stay at 2 and 0.5.
    const int thickness = std::max(2, height / 240);
    const double fontScale = 0.25 * thickness;
    gpointer iter = nullptr;
    while (GstMeta* meta =
               gst_buffer_iterate_meta_filtered(frame->buffer, &iter, GST_VIDEO_REGION_OF_INTEREST_META_API_TYPE)) {
        auto* roi = reinterpret_cast<GstVideoRegionOfInterestMeta*>(meta);
        // The type is the label's quark, so a label keeps its colour as long as the process runs.
        // Different labels may share one, and type 0 takes the first.
        const cv::Scalar& colour = kColours[roi->roi_type % G_N_ELEMENTS(kColours)];
        GvaPixelBox clipped;
        // Clipping comes before the conversion to a signed cv::Rect, and a region wholly outside
        // the frame gets neither box nor caption.
        if (!GvaRegionClip(roi, width, height, &clipped))
            continue;
        const cv::Rect box(clipped.x, clipped.y, clipped.w, clipped.h);
        cv::rectangle(image, box, colour, thickness);

        const std::string caption = Caption(roi);
        int baseline = 0;
        const cv::Size size = cv::getTextSize(caption, cv::FONT_HERSHEY_SIMPLEX, fontScale, 1, &baseline);
        // Above the box where there is room, else just inside its top edge.
        const int top = box.y - size.height - baseline - thickness >= 0 ? box.y - size.height - baseline - thickness
                                                                        : box.y + thickness;
        cv::rectangle(image, cv::Rect(box.x, top, size.width + 2 * thickness, size.height + baseline), colour,
                      cv::FILLED);
        // putText takes the left end of the text's baseline, hence the added height; the rows
        // below it, counted in `baseline`, hold the descenders.
        cv::putText(image, caption, cv::Point(box.x + thickness, top + size.height), cv::FONT_HERSHEY_SIMPLEX,
                    fontScale, cv::Scalar(0, 0, 0, 255), 1, cv::LINE_AA);
    }
}

} // namespace

// GstVideoFilter calls this with the frame already mapped; the regions are read from the buffer
// behind it.
static GstFlowReturn gst_oxu_gva_watermark_transform_frame_ip(GstVideoFilter* filter, GstVideoFrame* frame)
{
    return GvaFilterRun(GST_ELEMENT(filter), &GST_OXU_GVA_WATERMARK(filter)->dropWarned, [&] {
        Draw(frame);
        return GST_FLOW_OK;
    });
}

static void gst_oxu_gva_watermark_class_init(GstOxuGvaWatermarkClass* klass)
{
    GST_VIDEO_FILTER_CLASS(klass)->transform_frame_ip = GST_DEBUG_FUNCPTR(gst_oxu_gva_watermark_transform_frame_ip);
    GvaFilterClassInit(GST_ELEMENT_CLASS(klass), "Detection overlay (stand-in)",
                       "Draws the regions of interest, their labels, ids and attributes into the frame");
}

static void gst_oxu_gva_watermark_init(GstOxuGvaWatermark* self)
{
    self->dropWarned = false;
}
