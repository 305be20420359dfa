/*
 * Builds 1280x720 BGRx frames, sends them through the elements under test and turns the metas that
 * come out into plain structs and strings. A frame begins in NewFrame, which leaves it mapped over
 * a flat background; FaceFrame or BlockFrame draws on it and unmaps it, after which AddRois can
 * attach regions. StartHarness sets caps that match these frames, and PushPull gives an input
 * buffer away for an output buffer the caller must unreference. Regions and JsonTexts copy what
 * they read, so their results outlive the buffer.
 */
#include "tests/dlstreamer/gvafixture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tools/common/drawnface.h"

namespace gvatest {
namespace {

// Returns with `frame` still mapped for writing, so the caller has to unmap it before passing the
// buffer on. The duration is one frame at 25 per second, 40 ms.
GstBuffer* NewFrame(GstClockTime pts, GstVideoInfo* info, GstVideoFrame* frame)
{
    gst_video_info_set_format(info, GST_VIDEO_FORMAT_BGRx, kWidth, kHeight);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(info), nullptr);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = GST_SECOND / 25;
    // An ASSERT would not compile here, as it needs a function returning void.
    EXPECT_TRUE(gst_video_frame_map(frame, info, buffer, GST_MAP_WRITE));
    oxudraw::FillBackground(frame);
    return buffer;
}

} // namespace

oxutest::AppRoot* AppRootTest::root_ = nullptr;

GstBuffer* FaceFrame(const std::vector<Face>& faces, GstClockTime pts)
{
    GstVideoInfo info;
    GstVideoFrame frame;
    GstBuffer* buffer = NewFrame(pts, &info, &frame);
    for (const Face& f : faces)
        oxudraw::DrawFace(&frame, f.cx, f.cy, f.height);
    gst_video_frame_unmap(&frame);
    return buffer;
}

GstBuffer* BlockFrame(const std::vector<Block>& blocks, GstClockTime pts)
{
    GstVideoInfo info;
    GstVideoFrame frame;
    GstBuffer* buffer = NewFrame(pts, &info, &frame);
    auto* data = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    // Rows are stepped by the mapped stride, which need not equal 4 * kWidth.
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    // Blocks are clipped to the frame: one at x 1200 and 200 wide fills columns 1200 to 1279.
    // Later blocks paint over earlier ones, which tests use to mix colours.
    for (const Block& k : blocks)
        for (int y = std::max(k.y, 0); y < std::min(k.y + k.h, kHeight); ++y)
            for (int x = std::max(k.x, 0); x < std::min(k.x + k.w, kWidth); ++x) {
                uint8_t* p = data + y * stride + x * 4;
                p[0] = k.b;
                p[1] = k.g;
                p[2] = k.r;
            }
    gst_video_frame_unmap(&frame);
    return buffer;
}

void AddRois(GstBuffer* buffer, const std::vector<Roi>& rois)
{
    // Adding a meta needs a writable buffer, so this belongs before the push.
    for (const Roi& r : rois)
        gst_buffer_add_video_region_of_interest_meta(buffer, r.label.c_str(), r.x, r.y, r.w, r.h)->id = r.id;
}

std::vector<Region> Regions(GstBuffer* buffer)
{
    std::vector<Region> regions;
    gpointer iter = nullptr;
    while (GstMeta* meta =
               gst_buffer_iterate_meta_filtered(buffer, &iter, GST_VIDEO_REGION_OF_INTEREST_META_API_TYPE)) {
        auto* roi = reinterpret_cast<GstVideoRegionOfInterestMeta*>(meta);
        Region r;
        r.label = g_quark_to_string(roi->roi_type);
        r.x = int(roi->x);
        r.y = int(roi->y);
        r.w = int(roi->w);
        r.h = int(roi->h);
        r.id = roi->id;
        for (GList* l = roi->params; l; l = l->next) {
            auto* s = static_cast<GstStructure*>(l->data);
            if (gst_structure_has_name(s, "detection")) {
                // The chain stops at the first field that is missing or of another type; the
                // fields after it keep their -1 and `detected` stays false.
                r.detected =
                    gst_structure_get_double(s, "confidence", &r.confidence) &&
                    gst_structure_get_int(s, "label_id", &r.labelId) && gst_structure_get_double(s, "x_min", &r.xMin) &&
                    gst_structure_get_double(s, "y_min", &r.yMin) && gst_structure_get_double(s, "x_max", &r.xMax) &&
                    gst_structure_get_double(s, "y_max", &r.yMax);
            } else if (const char* label = gst_structure_get_string(s, "label")) {
                // The structure's name is the key: a param "color" with label "red" becomes
                // attributes["color"] = "red". Params without a label are skipped.
                r.attributes[gst_structure_get_name(s)] = label;
                // Indexing creates the entry, so an attribute without a confidence reads as 0
                // here, not as -1.
                gst_structure_get_double(s, "confidence", &r.attributeConfidence[gst_structure_get_name(s)]);
            }
        }
        regions.push_back(r);
    }
    return regions;
}

std::vector<std::string> JsonTexts(GstBuffer* buffer)
{
    std::vector<std::string> texts;
    // The lookup gives 0 until something in the process has registered the type, and the buffer
    // then counts as having no texts.
    const GType api = g_type_from_name("GstGVAJSONMetaAPI");
    if (!api)
        return texts;
    gpointer iter = nullptr;
    while (GstMeta* meta = gst_buffer_iterate_meta_filtered(buffer, &iter, api)) {
        const gchar* text = *reinterpret_cast<gchar**>(reinterpret_cast<char*>(meta) + sizeof(GstMeta));
        texts.push_back(text ? text : "");
    }
    return texts;
}

GstHarness* StartHarness(const std::string& launch)
{
    GstHarness* h = gst_harness_new_parse(launch.c_str());
    if (h)
        gst_harness_set_src_caps_str(h, kCaps);
    return h;
}

GstBuffer* PushPull(GstHarness* h, GstBuffer* frame)
{
    // The push takes the frame even when it fails, so there is nothing to release on this path.
    if (gst_harness_push(h, frame) != GST_FLOW_OK)
        return nullptr;
    return gst_harness_pull(h);
}

} // namespace gvatest
