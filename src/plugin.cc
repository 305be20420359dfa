// Plug-in entry: the descriptor, the two custom metas and the element factories.

#include <gst/gst.h>

#include "oxuconfig.h"
#include "gst/common/oxumeta.h"
#include "gst/gstoxucounter.h"
#include "gst/gstvfssink.h"
#include "gst/gstvqdwrapsink.h"
#include "gst/gstoxutargetdetsink.h"
#include "gst/gstortmppushsink.h"
#include "gst/gstoxudispsink.h"
#include "gst/gstoxuvesksrc.h"
#include "gst/gstoxuveskmp4src.h"
#include "gst/gstoxuvfs.h"
#include "gst/gstoxuvqd.h"
#include "gst/gstvideodownscale.h"
#include "gst/rtp/gstrtpoxuav1depay.h"
#include "gst/rtp/gstrtpoxuav1pay.h"
#include "gst/rtp/gstrtpoxuvp9depay.h"
#include "gst/rtp/gstrtpoxuvp9pay.h"

namespace {

struct Factory {
    const char* name;
    GType (*get_type)();
};

// Registration order is part of the plug-in's face: keep it.
const Factory kFactories[] = {
    {"oxuvqd", gst_oxu_vqd_get_type},
    {"oxuvfs", gst_oxu_vfs_get_type},
    {"oxucounter", gst_oxu_counter_get_type},
    {"oxuvfssink", gst_vfs_sink_get_type},
    {"oxuvesksrc", gst_oxu_vesk_src_get_type},
    {"oxuveskmp4src", gst_oxu_vesk_mp4src_get_type},
    {"oxuvideodownscale", gst_video_downscale_get_type},
    {"oxuvqdwrapsink", gst_vqdwrap_sink_get_type},
    {"oxutargetdetsink", gst_oxutargetdet_sink_get_type},
    {"oxurtmppushsink", gst_ortmppush_sink_get_type},
    {"oxudispsink", gst_oxudisp_sink_get_type},
    {"oxurtpav1pay", gst_rtp_oxuav1_pay_get_type},
    {"oxurtpav1depay", gst_rtp_oxuav1_depay_get_type},
    {"oxurtpvp9pay", gst_rtp_oxuvp9_pay_get_type},
    {"oxurtpvp9depay", gst_rtp_oxuvp9_depay_get_type},
};

gboolean plugin_init(GstPlugin* plugin)
{
    if (!OxuMetaRegister())
        return FALSE;
    // A factory that fails to register does not stop the others nor the load.
    for (const Factory& f : kFactories)
        gst_element_register(plugin, f.name, GST_RANK_NONE, f.get_type());
    return TRUE;
}

} // namespace

#define PACKAGE "oxu"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, 20, oxu, "quelvarine plugin", plugin_init, "1.0", "Proprietary", "oxu",
                  OXU_PACKAGE_ORIGIN)
