#pragma once
// Regions of interest as the stand-in's elements write and read them: a
// GstVideoRegionOfInterestMeta whose roi_type is the label, whose `id` is the
// tracking id (0 until gvatrack gives one), with a "detection" param
//   detection, confidence=(double), label_id=(int),
//              x_min=(double), y_min=(double), x_max=(double), y_max=(double)
// (the box normalised to the frame), and one param per classified attribute
//   <attribute>, label=(string), label_id=(int), confidence=(double).

#include <gst/video/video.h>

#define GVA_DETECTION_PARAM "detection"

GstVideoRegionOfInterestMeta* GvaAddRegion(GstBuffer* buffer, const GstVideoInfo* info, const char* label, int labelId,
                                           double confidence, int x, int y, int w, int h);

// The label of a region: "" for one without a type (roi_type 0), which another producer may add.
const char* GvaRegionLabel(const GstVideoRegionOfInterestMeta* roi);

// The "detection" param of a region, or null.
const GstStructure* GvaRegionDetection(GstVideoRegionOfInterestMeta* roi);

struct GvaPixelBox {
    int x, y, w, h;
};

// The part of a region inside a `width` x `height` frame; false when nothing of it is.
bool GvaRegionClip(const GstVideoRegionOfInterestMeta* roi, int width, int height, GvaPixelBox* box);

// Adds a classified attribute.
void GvaRegionAddAttribute(GstVideoRegionOfInterestMeta* roi, const char* attribute, const char* label, int labelId,
                           double confidence);
