/*
 * Attaches two picture verdicts to a buffer as named boolean fields and reads them back
 * downstream, which works only once the metas have been registered with GStreamer.
 */
#include "gst/common/oxumeta.h"

gboolean OxuMetaRegister()
{
    static const gchar* oxu_tags[] = {OXU_META_BLUR, OXU_META_BLACK, nullptr};
    static const gchar* time_tags[] = {"oxusec", "oxumsec", nullptr};
    // With no transform function GStreamer's default applies: copying a buffer copies the meta's
    // structure too.
    if (!gst_meta_register_custom(OXU_META_NAME, oxu_tags, nullptr, nullptr, nullptr))
        return FALSE;
    if (!gst_meta_register_custom(OXU_TIME_META_NAME, time_tags, nullptr, nullptr, nullptr))
        return FALSE;
    return TRUE;
}

void OxuMetaSetVerdicts(GstBuffer* buffer, gboolean blur, gboolean black)
{
    GstCustomMeta* meta = gst_buffer_add_custom_meta(buffer, OXU_META_NAME);
    if (!meta)
        return;
    GstStructure* s = gst_custom_meta_get_structure(meta);
    gst_structure_set(s, OXU_META_BLUR, G_TYPE_BOOLEAN, blur, OXU_META_BLACK, G_TYPE_BOOLEAN, black, nullptr);
}

void OxuMetaGetVerdicts(GstBuffer* buffer, gboolean* blur, gboolean* black)
{
    *blur = FALSE;
    *black = FALSE;
    GstCustomMeta* meta = gst_buffer_get_custom_meta(buffer, OXU_META_NAME);
    if (!meta)
        return;
    GstStructure* s = gst_custom_meta_get_structure(meta);
    // A missing or non-boolean field leaves the output untouched, so the FALSE stored above
    // stands.
    gst_structure_get_boolean(s, OXU_META_BLUR, blur);
    gst_structure_get_boolean(s, OXU_META_BLACK, black);
}
