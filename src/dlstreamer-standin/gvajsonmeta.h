#pragma once
// The JSON meta that gvametaconvert attaches, under DL Streamer's API name, so
// that consumers find it with g_type_from_name("GstGVAJSONMetaAPI") and read
// the text pointer right after the GstMeta header.

#include <gst/gst.h>

struct GstGVAJSONMeta {
    GstMeta meta;
    gchar* message; // NUL-terminated JSON text, owned by the meta
};

GType gst_gva_json_meta_api_get_type();
const GstMetaInfo* gst_gva_json_meta_get_info();

// Attaches a meta that holds a copy of `message`.
GstGVAJSONMeta* gst_gva_json_meta_add(GstBuffer* buffer, const gchar* message);
