/*
 * Walks the buffer's metas of one API type and keeps the last text.
 */
#include "gst/ai/oxugvajsonmeta.h"

std::string OxuGvaJsonText(GstBuffer* buffer)
{
    GType api = g_type_from_name(OXU_GVA_JSON_META_API);
    if (api == 0)
        return {};
    std::string text;
    // The iterator keeps its place here; it must start as null.
    gpointer state = nullptr;
    while (GstMeta* meta = gst_buffer_iterate_meta_filtered(buffer, &state, api)) {
        const gchar* message = reinterpret_cast<OxuGvaJsonMetaView*>(meta)->message;
        text = message ? message : "";
    }
    return text;
}
