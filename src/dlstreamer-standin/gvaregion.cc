/*
 * Writes and reads regions of interest as metas on a buffer. The label is kept as the region's
 * type, an interned string, and further values hang on the region as named GstStructure params.
 * The meta owns those params, so what the getters return must not be freed.
 */
#include "dlstreamer-standin/gvaregion.h"

// The box is in pixels and must not be negative, as it is cast to unsigned.
GstVideoRegionOfInterestMeta* GvaAddRegion(GstBuffer* buffer, const GstVideoInfo* info, const char* label, int labelId,
                                           double confidence, int x, int y, int w, int h)
{
    GstVideoRegionOfInterestMeta* roi =
        gst_buffer_add_video_region_of_interest_meta(buffer, label, guint(x), guint(y), guint(w), guint(h));
    const double fw = GST_VIDEO_INFO_WIDTH(info), fh = GST_VIDEO_INFO_HEIGHT(info);
    // The region takes ownership of the structure. Each value must have exactly the type named
    // before it, since the arguments are variadic. With x 256 and w 128 in a width of 1280, x_min
    // is 0.2 and x_max 0.3.
    gst_video_region_of_interest_meta_add_param(
        roi, gst_structure_new(GVA_DETECTION_PARAM, "confidence", G_TYPE_DOUBLE, confidence, "label_id", G_TYPE_INT,
                               labelId, "x_min", G_TYPE_DOUBLE, x / fw, "y_min", G_TYPE_DOUBLE, y / fh, "x_max",
                               G_TYPE_DOUBLE, (x + w) / fw, "y_max", G_TYPE_DOUBLE, (y + h) / fh, nullptr));
    return roi;
}

const char* GvaRegionLabel(const GstVideoRegionOfInterestMeta* roi)
{
    const char* label = g_quark_to_string(roi->roi_type);
    return label ? label : "";
}

const GstStructure* GvaRegionDetection(GstVideoRegionOfInterestMeta* roi)
{
    return gst_video_region_of_interest_meta_get_param(roi, GVA_DETECTION_PARAM);
}

bool GvaRegionClip(const GstVideoRegionOfInterestMeta* roi, int width, int height, GvaPixelBox* box)
{
    // Unsigned throughout: a region of another producer may lie anywhere.
    const guint x = MIN(roi->x, guint(width)), y = MIN(roi->y, guint(height));
    // x and y are capped first, so the subtractions cannot wrap. In a width of 1280, x 1200 with w
    // 200 leaves w 80, while x 1300 becomes 1280 with w 0 and the result is false.
    const guint w = MIN(roi->w, guint(width) - x), h = MIN(roi->h, guint(height) - y);
    *box = {int(x), int(y), int(w), int(h)};
    return w > 0 && h > 0;
}

void GvaRegionAddAttribute(GstVideoRegionOfInterestMeta* roi, const char* attribute, const char* label, int labelId,
                           double confidence)
{
    gst_video_region_of_interest_meta_add_param(roi, gst_structure_new(attribute, "label", G_TYPE_STRING, label,
                                                                       "label_id", G_TYPE_INT, labelId, "confidence",
                                                                       G_TYPE_DOUBLE, confidence, nullptr));
}
