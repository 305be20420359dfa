#pragma once
// DL Streamer's JSON meta as the plug-in reads it. The meta is DL Streamer's:
// its API type is found by name, and only the message text behind the GstMeta
// header is read, so that the plug-in needs none of DL Streamer's headers.

#include <gst/gst.h>
#include <string>

constexpr const char* OXU_GVA_JSON_META_API = "GstGVAJSONMetaAPI";

// The start of DL Streamer's GstGVAJSONMeta.
struct OxuGvaJsonMetaView {
    GstMeta meta;
    gchar* message; // NUL-terminated JSON text; may be null
};

// The message text of the buffer's last JSON meta; empty when it has none,
// when that meta carries no text, or when no JSON meta API is registered.
std::string OxuGvaJsonText(GstBuffer* buffer);
