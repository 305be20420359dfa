/**
 * SECTION:element-oxuvfssink
 *
 * The frame-sink template with nothing added: it accepts every buffer and
 * does nothing with it. "last-message", "state-error", "num-buffers" and
 * "signal-handoffs" behave as in the other frame sinks.
 *
 * |[
 * gst-launch-1.0 videotestsrc num-buffers=10 ! oxuvfssink silent=false
 * ]|
 */

#include "gst/gstvfssink.h"

GST_DEBUG_CATEGORY_STATIC(gst_vfs_sink_debug);
#define GST_CAT_DEFAULT gst_vfs_sink_debug

namespace {

struct GstVfsSinkCopy {
    using Instance = GstVfsSink;
    using Class = GstVfsSinkClass;
    static constexpr const char* kTypeName = "GstVfsSink";
    static constexpr const char* kEnumTypeName = "GstVfsSinkStateError";
    static constexpr const char* kPrefix = "gst_vfs_sink_";
    static constexpr const char* kLongName = "oxuvfssink";
    static constexpr const char* kDescription = "video storage";

    static GstDebugCategory*& Category() { return gst_vfs_sink_debug; }
    static void InstallProperties(GObjectClass*) {}
    static void Init(Instance*) {}
    static bool SetProperty(Instance*, guint, const GValue*) { return false; }
    static bool GetProperty(Instance*, guint, GValue*) { return false; }
    static GstFlowReturn Render(Instance*, GstBuffer*) { return GST_FLOW_OK; }
    static void Finalize(Instance*) {}
};

} // namespace

GType gst_vfs_sink_get_type(void)
{
    return OxuFrameSinkTemplate<GstVfsSinkCopy>::GetType();
}
