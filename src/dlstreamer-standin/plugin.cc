// Our own plug-in in place of DL Streamer's elements, for the tests and the
// demo: the same factory names and properties, detection with OpenCV cascades.
// A real DL Streamer replaces it by being on the plug-in path instead.

#include <gst/gst.h>

#include "dlstreamer-standin/gvaclassify.h"
#include "dlstreamer-standin/gvadetect.h"
#include "dlstreamer-standin/gvajsonmeta.h"
#include "dlstreamer-standin/gvametaconvert.h"
#include "dlstreamer-standin/gvatrack.h"
#include "dlstreamer-standin/gvawatermark.h"
#include "oxuconfig.h"

static gboolean plugin_init(GstPlugin* plugin)
{
    // Consumers look the meta API up by name, so it exists once the plug-in loads.
    if (!gst_gva_json_meta_get_info())
        return FALSE;
    const struct {
        const char* name;
        GType type;
    } elements[] = {
        {"gvadetect", GST_TYPE_OXU_GVA_DETECT},       {"gvaclassify", GST_TYPE_OXU_GVA_CLASSIFY},
        {"gvatrack", GST_TYPE_OXU_GVA_TRACK},         {"gvametaconvert", GST_TYPE_OXU_GVA_META_CONVERT},
        {"gvawatermark", GST_TYPE_OXU_GVA_WATERMARK},
    };
    for (const auto& e : elements)
        if (!gst_element_register(plugin, e.name, GST_RANK_NONE, e.type))
            return FALSE;
    return TRUE;
}

#define PACKAGE "oxu"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, oxudlstreamerstandin,
                  "DL Streamer stand-in: detection, tracking, classification and JSON metadata with OpenCV",
                  plugin_init, OXU_VERSION, "Proprietary", "oxu", OXU_PACKAGE_ORIGIN)
