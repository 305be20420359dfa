/*
 * Defines a buffer meta that owns one string. Adding a meta fetches the registered info, which
 * registers the API type on first use. The string is duplicated on adding, freed along with the
 * meta, and duplicated again when a buffer copy runs the transform.
 */
#include "dlstreamer-standin/gvajsonmeta.h"

#include <gst/video/video.h>

GType gst_gva_json_meta_api_get_type()
{
    static gsize type = 0;
    // Tagged "video" only: video filters and encoders copy such metas to their output.
    static const gchar* tags[] = {GST_META_TAG_VIDEO_STR, nullptr};
    // Several streaming threads may arrive here first together; one registers while the others
    // wait for its result.
    if (g_once_init_enter(&type))
        g_once_init_leave(&type, gst_meta_api_type_register("GstGVAJSONMetaAPI", tags));
    return GType(type);
}

static gboolean gst_gva_json_meta_init(GstMeta* meta, gpointer, GstBuffer*)
{
    // Gives the free function a defined pointer even before gst_gva_json_meta_add stores the text.
    reinterpret_cast<GstGVAJSONMeta*>(meta)->message = nullptr;
    return TRUE;
}

static void gst_gva_json_meta_free(GstMeta* meta, GstBuffer*)
{
    GstGVAJSONMeta* json = reinterpret_cast<GstGVAJSONMeta*>(meta);
    g_free(json->message);
    json->message = nullptr;
}

// Copies go with their own text; other transforms (scaling) drop the meta.
static gboolean gst_gva_json_meta_transform(GstBuffer* dest, GstMeta* meta, GstBuffer*, GQuark type, gpointer)
{
    // A copy of part of a buffer counts as a copy as well and gets the full text.
    if (!GST_META_TRANSFORM_IS_COPY(type))
        return FALSE;
    return gst_gva_json_meta_add(dest, reinterpret_cast<GstGVAJSONMeta*>(meta)->message) != nullptr;
}

const GstMetaInfo* gst_gva_json_meta_get_info()
{
    static const GstMetaInfo* info = nullptr;
    if (g_once_init_enter(&info)) {
        const GstMetaInfo* registered =
            gst_meta_register(gst_gva_json_meta_api_get_type(), "GstGVAJSONMeta", sizeof(GstGVAJSONMeta),
                              gst_gva_json_meta_init, gst_gva_json_meta_free, gst_gva_json_meta_transform);
        g_once_init_leave(&info, registered);
    }
    return info;
}

GstGVAJSONMeta* gst_gva_json_meta_add(GstBuffer* buffer, const gchar* message)
{
    GstMeta* meta = gst_buffer_add_meta(buffer, gst_gva_json_meta_get_info(), nullptr);
    if (!meta)
        return nullptr;
    GstGVAJSONMeta* json = reinterpret_cast<GstGVAJSONMeta*>(meta);
    // g_strdup returns null for null, so a null message gives a meta without text.
    json->message = g_strdup(message);
    return json;
}
