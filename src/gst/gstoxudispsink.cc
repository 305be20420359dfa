/**
 * SECTION:element-oxudispsink
 *
 * Shows header-framed H.264/H.265 video in a window. The first buffer builds
 * the front: a managed sub-pipeline that decodes the video and draws it with
 * the engine's display sink, into the native window given as
 * "window-handle" (or a window of its own when none was given), and that is
 * rebuilt when its flow stalls. The handle must be set before the first
 * buffer; later values do not reach the display.
 *
 * At the first key frame after the first media-information frame the sink
 * posts, once in its life, the element message
 * "oxu, type=(string)disp, oxustatus=(boolean)true" to tell the application
 * that the picture has started. It has no control service.
 *
 * WARNING messages of the sink when the sub-pipeline fails, once per outage
 * however often it is rebuilt, at the next buffer: its first ERROR, with the
 * failing element's domain, code and text (no X display, for instance, comes
 * as the display sink's "Could not initialise X output"), also printed on
 * standard error; or a missing element factory (CORE, MISSING_PLUGIN).
 *
 * A clip in 8-bit 4:2:0, as cameras send it:
 * |[
 * mkdir -p /tmp/oxu
 * gst-launch-1.0 videotestsrc num-buffers=300 ! video/x-raw,format=I420,width=1280,height=720,framerate=25/1 ! \
 *     x264enc ! mp4mux ! filesink location=/tmp/oxu/clip.mp4
 * ]|
 * Then, with an X display, the clip (or any H.264 or H.265 MP4 of yours as
 * "path") in a window of its own:
 * |[
 * gst-launch-1.0 oxuveskmp4src path=/tmp/oxu/clip.mp4 ! oxudispsink
 * ]|
 */

#include "gst/gstoxudispsink.h"

#include "gst/common/oxumessage.h"
#include "gst/display/oxudisp.h"
#include "gst/oxufrontsink.h"

GST_DEBUG_CATEGORY_STATIC(gst_oxudisp_sink_debug);
#define GST_CAT_DEFAULT gst_oxudisp_sink_debug

enum {
    PROP_WINDOW_HANDLE = OXU_FRAME_SINK_PROP_FIRST_OWN,
};

// Where the header check prints from.
#define HEADER_FAIL_PATH "src/gst/gstoxudispsink.cc"
#define HEADER_FAIL_LINE 519

namespace {

struct GstOxudispSinkCopy {
    using Instance = GstOxudispSink;
    using Class = GstOxudispSinkClass;
    static constexpr const char* kTypeName = "GstOxudispSink";
    static constexpr const char* kEnumTypeName = "GstOxudispSinkStateError";
    static constexpr const char* kPrefix = "gst_oxudisp_sink_";
    static constexpr const char* kLongName = "oxuoxudispsink";
    static constexpr const char* kDescription = "video sink";

    static GstDebugCategory*& Category() { return gst_oxudisp_sink_debug; }

    static void InstallProperties(GObjectClass* klass)
    {
        g_object_class_install_property(klass, PROP_WINDOW_HANDLE,
                                        g_param_spec_pointer("window-handle", "windows handle",
                                                             "Display windows handle",
                                                             GParamFlags(G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS)));
    }

    static void Init(Instance* self)
    {
        self->created = FALSE;
        self->info_seen = FALSE;
        self->status_posted = FALSE;
        self->front = nullptr;
        self->window_handle = 0;
    }

    static bool SetProperty(Instance* self, guint id, const GValue* value)
    {
        if (id != PROP_WINDOW_HANDLE)
            return false;
        GST_OBJECT_LOCK(self);
        self->window_handle = reinterpret_cast<guintptr>(g_value_get_pointer(value));
        GST_OBJECT_UNLOCK(self);
        return true;
    }

    // The handle is write-only: GObject refuses reads before they get here.
    static bool GetProperty(Instance*, guint, GValue*) { return false; }

    static GstFlowReturn Render(Instance* self, GstBuffer* buffer)
    {
        GST_OBJECT_LOCK(self);
        OxuFrontSinkTryCreate(GST_OBJECT(self), self->created, self->front, true,
                              [self] { return new OxuDisp(static_cast<unsigned long>(self->window_handle)); });
        OxuDisp* front = self->front;
        GST_OBJECT_UNLOCK(self);

        OxuFramedBuffer framed(buffer, &self->sink, HEADER_FAIL_PATH, HEADER_FAIL_LINE);
        if (framed.Valid())
            Deliver(self, front, framed.Frame());
        // Outside the object lock, which posting takes.
        if (front)
            front->Warnings().Post(GST_ELEMENT(self));
        return GST_FLOW_OK;
    }

    static void Deliver(Instance* self, OxuDisp* front, __VideoFrame& frame)
    {
        if (frame.subtype == OXU_SUBTYPE_MEDIAINFO) {
            self->info_seen = TRUE;
        } else if (self->info_seen && frame.subtype == OXU_SUBTYPE_KEY && !self->status_posted) {
            // The picture starts with this key frame: tell the application once.
            self->status_posted = TRUE;
            OxuPostDisp(GST_ELEMENT(self));
        }
        if (front)
            front->PushFrame(frame);
    }

    static void Finalize(Instance* self)
    {
        delete self->front;
        self->front = nullptr;
        self->created = FALSE;
        self->window_handle = 0;
    }
};

} // namespace

GType gst_oxudisp_sink_get_type(void)
{
    return OxuFrameSinkTemplate<GstOxudispSinkCopy>::GetType();
}
