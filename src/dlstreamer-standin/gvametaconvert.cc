/**
 * SECTION:element-gvametaconvert
 *
 * Stands in for DL Streamer's metadata converter: writes the regions of
 * interest of every frame as one compact JSON text into a "GstGVAJSONMetaAPI"
 * meta (see gvajsonmeta.h), in DL Streamer's layout:
 * |[
 * {"objects":[{"detection":{"bounding_box":{"x_min":0.2,"y_min":0.3,"x_max":0.3,"y_max":0.5},
 *                           "confidence":0.9,"label":"face","label_id":0},
 *              "x":256,"y":216,"w":128,"h":144,"id":1,
 *              "color":{"label":"red","label_id":3,"confidence":0.8}}],
 *  "resolution":{"width":1280,"height":720},"timestamp":40000000}
 * ]|
 * The box is normalised to the frame; "id" appears once gvatrack has given
 * one; every param of a region besides "detection" (a classified attribute)
 * appears under its own name. A frame without regions gets the text without
 * "objects"; a frame without a PTS gets it without "timestamp".
 */

#include "dlstreamer-standin/gvametaconvert.h"

#include <json-glib/json-glib.h>

#include <algorithm>

#include "dlstreamer-standin/gvafilter.h"
#include "dlstreamer-standin/gvajsonmeta.h"
#include "dlstreamer-standin/gvaregion.h"

GST_DEBUG_CATEGORY_STATIC(gst_oxu_gva_meta_convert_debug);
// GST_LOG_OBJECT takes its category from this macro, so it must be defined before the first log
// call in the file.
#define GST_CAT_DEFAULT gst_oxu_gva_meta_convert_debug

struct _GstOxuGvaMetaConvert {
    // The parent instance must stay the first member: GObject casts the same pointer to the base
    // types.
    GstVideoFilter parent;
    bool dropWarned; // streaming thread only
};

// Declares the static class_init and init functions, so their definitions below must stay at file
// scope, outside the anonymous namespace.
G_DEFINE_TYPE(GstOxuGvaMetaConvert, gst_oxu_gva_meta_convert, GST_TYPE_VIDEO_FILTER)

namespace {

// The string, int and double fields of an attribute param, under their field names.
gboolean AddField(GQuark field, const GValue* value, gpointer data)
{
    auto* b = static_cast<JsonBuilder*>(data);
    const char* name = g_quark_to_string(field);
    switch (G_VALUE_TYPE(value)) {
    case G_TYPE_STRING:
        json_builder_set_member_name(b, name);
        json_builder_add_string_value(b, g_value_get_string(value));
        break;
    case G_TYPE_INT:
        json_builder_set_member_name(b, name);
        json_builder_add_int_value(b, g_value_get_int(value));
        break;
    case G_TYPE_DOUBLE:
        json_builder_set_member_name(b, name);
        json_builder_add_double_value(b, g_value_get_double(value));
        break;
    // A field of another type is dropped whole. The member name is set inside each case because
    // the builder expects a value after every name.
    default:
        break;
    }
    // TRUE keeps gst_structure_foreach going; FALSE would end it and lose the fields that follow.
    return TRUE;
}

// Appends one region to the array that FrameJson has open. `width` and `height` are the frame's
// and must not be 0, since the box is divided by them.
void AddObject(JsonBuilder* b, GstVideoRegionOfInterestMeta* roi, double width, double height)
{
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "detection");
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "bounding_box");
    json_builder_begin_object(b);
    // Clamped because a region may reach outside the frame: x 1200 and w 200 in a frame 1280 wide
    // give 1400 / 1280 = 1.09, written as x_max 1.0.
    const auto norm = [](double v, double size) { return std::clamp(v / size, 0.0, 1.0); };
    json_builder_set_member_name(b, "x_min");
    json_builder_add_double_value(b, norm(roi->x, width));
    json_builder_set_member_name(b, "y_min");
    json_builder_add_double_value(b, norm(roi->y, height));
    json_builder_set_member_name(b, "x_max");
    // Added as doubles because x and w are unsigned 32-bit values whose sum could wrap round to a
    // small number.
    json_builder_add_double_value(b, norm(double(roi->x) + roi->w, width));
    json_builder_set_member_name(b, "y_max");
    json_builder_add_double_value(b, norm(double(roi->y) + roi->h, height));
    json_builder_end_object(b);
    // A region of another producer may lack this param. Each getter also fails on a missing field
    // or one of another type, and then the member is left out rather than written as 0.
    if (const GstStructure* detection = GvaRegionDetection(roi)) {
        double confidence = 0;
        int label_id = 0;
        if (gst_structure_get_double(detection, "confidence", &confidence)) {
            json_builder_set_member_name(b, "confidence");
            json_builder_add_double_value(b, confidence);
        }
        if (gst_structure_get_int(detection, "label_id", &label_id)) {
            json_builder_set_member_name(b, "label_id");
            json_builder_add_int_value(b, label_id);
        }
    }
    // The label comes from the region's type, not from the param, so it is written even without a
    // "detection" param. GvaRegionLabel turns a missing type into "", never null.
    json_builder_set_member_name(b, "label");
    json_builder_add_string_value(b, GvaRegionLabel(roi));
    json_builder_end_object(b);

    // The pixel box goes out as the meta holds it, without the clamping above, so x 1200 and w 200
    // stay as they are even in a frame 1280 wide.
    for (const auto& [name, value] : {std::pair{"x", roi->x}, {"y", roi->y}, {"w", roi->w}, {"h", roi->h}}) {
        json_builder_set_member_name(b, name);
        json_builder_add_int_value(b, value);
    }
    if (roi->id > 0) {
        json_builder_set_member_name(b, "id");
        json_builder_add_int_value(b, roi->id);
    }
    for (GList* l = roi->params; l; l = l->next) {
        auto* param = static_cast<GstStructure*>(l->data);
        // Its confidence and label_id are already in the "detection" object above; going on here
        // would write that member a second time.
        if (gst_structure_has_name(param, GVA_DETECTION_PARAM))
            continue;
        json_builder_set_member_name(b, gst_structure_get_name(param));
        json_builder_begin_object(b);
        gst_structure_foreach(param, AddField, b);
        json_builder_end_object(b);
    }
    json_builder_end_object(b);
}

// Builds the JSON text of one frame from its region metas and the negotiated video info. The
// caller owns the returned string and must release it with g_free.
gchar* FrameJson(GstBuffer* buffer, const GstVideoInfo* info)
{
    const double width = GST_VIDEO_INFO_WIDTH(info), height = GST_VIDEO_INFO_HEIGHT(info);
    JsonBuilder* b = json_builder_new();
    json_builder_begin_object(b);
    gpointer iter = nullptr;
    bool any = false;
    while (GstMeta* meta =
               gst_buffer_iterate_meta_filtered(buffer, &iter, GST_VIDEO_REGION_OF_INTEREST_META_API_TYPE)) {
        // The array is opened at the first region because only then is it known that there is one;
        // `any` also decides whether there is an array to close after the loop.
        if (!any) {
            json_builder_set_member_name(b, "objects");
            json_builder_begin_array(b);
            any = true;
        }
        AddObject(b, reinterpret_cast<GstVideoRegionOfInterestMeta*>(meta), width, height);
    }
    if (any)
        json_builder_end_array(b);
    json_builder_set_member_name(b, "resolution");
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "width");
    json_builder_add_int_value(b, GST_VIDEO_INFO_WIDTH(info));
    json_builder_set_member_name(b, "height");
    json_builder_add_int_value(b, GST_VIDEO_INFO_HEIGHT(info));
    json_builder_end_object(b);
    if (GST_BUFFER_PTS_IS_VALID(buffer)) {
        json_builder_set_member_name(b, "timestamp");
        // JSON integers are signed 64-bit here, while a PTS is unsigned. The check above matters:
        // GST_CLOCK_TIME_NONE has all bits set and would come out as -1.
        json_builder_add_int_value(b, gint64(GST_BUFFER_PTS(buffer)));
    }
    json_builder_end_object(b);

    // The root node is a reference of our own, and the generator holds its own copy of it, so both
    // are released below. The text is a separate allocation that outlives them.
    JsonNode* root = json_builder_get_root(b);
    JsonGenerator* gen = json_generator_new();
    json_generator_set_root(gen, root);
    gchar* text = json_generator_to_data(gen, nullptr);
    g_object_unref(gen);
    json_node_unref(root);
    g_object_unref(b);
    return text;
}

} // namespace

// Overrides the transform_ip of GstVideoFilter, which would map the frame; only metas are read and
// written here, so the pixels are never mapped.
static GstFlowReturn gst_oxu_gva_meta_convert_transform_ip(GstBaseTransform* trans, GstBuffer* buffer)
{
    GstVideoFilter* filter = GST_VIDEO_FILTER(trans);
    // in_info is filled in when caps are set. Before that it has no frame size to divide by.
    if (!filter->negotiated)
        return GST_FLOW_NOT_NEGOTIATED;
    return GvaFilterRun(GST_ELEMENT(trans), &GST_OXU_GVA_META_CONVERT(trans)->dropWarned, [&] {
        gchar* text = FrameJson(buffer, &filter->in_info);
        // The text is passed as an argument, not as the format, so a % in a label is printed as it
        // is.
        GST_LOG_OBJECT(trans, "%s", text);
        gst_gva_json_meta_add(buffer, text);
        // The meta holds its own copy, so this one is released for every frame.
        g_free(text);
        return GST_FLOW_OK;
    });
}

static void gst_oxu_gva_meta_convert_class_init(GstOxuGvaMetaConvertClass* klass)
{
    // The category must be initialised before the first log call; class_init runs before any
    // instance exists.
    GST_DEBUG_CATEGORY_INIT(gst_oxu_gva_meta_convert_debug, "gvametaconvert", 0,
                            "DL Streamer stand-in metadata converter");
    GST_BASE_TRANSFORM_CLASS(klass)->transform_ip = GST_DEBUG_FUNCPTR(gst_oxu_gva_meta_convert_transform_ip);
    GvaFilterClassInit(GST_ELEMENT_CLASS(klass), "Metadata conversion (stand-in)",
                       "Writes the regions of interest as a JSON meta in DL Streamer's layout");
}

static void gst_oxu_gva_meta_convert_init(GstOxuGvaMetaConvert* self)
{
    self->dropWarned = false;
}
