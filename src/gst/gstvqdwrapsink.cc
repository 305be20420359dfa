/**
 * SECTION:element-oxuvqdwrapsink
 *
 * Feeds header-framed H.264/H.265 video into video-quality diagnosis. Once
 * "busaddr" and "token" are both set, the sink builds its front: a control
 * service for the stream "token" on the D-Bus bus at "busaddr", and a managed
 * sub-pipeline that decodes the video, judges one picture a second with
 * oxuvqd and reports through OxuEvent signals:
 *
 * - "status" {"online":bool}: every 3 s once the flow counter runs;
 *   {"online":false} every 10 s until the first such report.
 * - "vqd" {"blur":bool,"black":bool}: one per analysed picture.
 *
 * The front lives until the element is finalized, whatever its state; later
 * changes of "busaddr" or "token" are stored but do not reach it.
 *
 * WARNING messages of the sink, each once: at the first buffer while a
 * property the front needs is unset (RESOURCE, SETTINGS; the text names the
 * properties); and when the sub-pipeline fails, once per outage however
 * often it is rebuilt, at the next buffer: its first ERROR with the failing
 * element's domain, code and text (a stream the chain cannot take, say),
 * also printed on standard error; or a missing element factory (CORE,
 * MISSING_PLUGIN).
 *
 * A clip in 8-bit 4:2:0, as cameras send it (without the I420 caps x264enc
 * writes High 4:4:4, which the sub-pipeline cannot take), and a dbus-daemon
 * of its own:
 * |[
 * mkdir -p /tmp/oxu
 * gst-launch-1.0 videotestsrc num-buffers=300 ! video/x-raw,format=I420,width=1280,height=720,framerate=25/1 ! \
 *     x264enc ! mp4mux ! filesink location=/tmp/oxu/clip.mp4
 * dbus-daemon --session --address=unix:path=/tmp/oxu/bus --nofork --print-address &
 * ]|
 * Then the stream "cam1" (or any H.264 or H.265 MP4 of yours as "path");
 * "tools/oxu-listen.py unix:path=/tmp/oxu/bus" prints its events:
 * |[
 * gst-launch-1.0 oxuveskmp4src path=/tmp/oxu/clip.mp4 ! oxuvqdwrapsink busaddr=unix:path=/tmp/oxu/bus token=cam1
 * ]|
 */

#include "gst/gstvqdwrapsink.h"

#include "gst/oxufrontsink.h"
#include "gst/vqd/oxuvqdwrapper.h"

GST_DEBUG_CATEGORY_STATIC(gst_vqdwrap_sink_debug);
#define GST_CAT_DEFAULT gst_vqdwrap_sink_debug

enum {
    PROP_BUSADDR = OXU_FRAME_SINK_PROP_FIRST_OWN,
    PROP_TOKEN,
};

#define DEFAULT_BUSADDR nullptr
#define DEFAULT_TOKEN nullptr

// Where the header check prints from.
#define HEADER_FAIL_PATH "src/gst/gstvqdwrapsink.cc"
#define HEADER_FAIL_LINE 554

namespace {

// Under the object lock.
void gst_vqdwrap_sink_try_create(GstVqdwrapSink* self)
{
    OxuFrontSinkTryCreate(GST_OBJECT(self), self->created, self->front, self->busaddr && self->token,
                          [self] { return new OxuVqdWrapper(self->busaddr, self->token); });
}

struct GstVqdwrapSinkCopy {
    using Instance = GstVqdwrapSink;
    using Class = GstVqdwrapSinkClass;
    static constexpr const char* kTypeName = "GstVqdwrapSink";
    static constexpr const char* kEnumTypeName = "GstVqdwrapSinkStateError";
    static constexpr const char* kPrefix = "gst_vqdwrap_sink_";
    static constexpr const char* kLongName = "oxuvqdwrapsink";
    static constexpr const char* kDescription = "video storage";

    static GstDebugCategory*& Category() { return gst_vqdwrap_sink_debug; }

    static void InstallProperties(GObjectClass* klass)
    {
        g_object_class_install_property(
            klass, PROP_BUSADDR,
            g_param_spec_string("busaddr", "dbus address", "dbus address(tcp:host=127.0.0.1,port=12434)",
                                DEFAULT_BUSADDR, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
        g_object_class_install_property(klass, PROP_TOKEN,
                                        g_param_spec_string("token", "vesk token", "token of the camera", DEFAULT_TOKEN,
                                                            GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    }

    static void Init(Instance* self)
    {
        self->created = FALSE;
        self->front = nullptr;
        self->busaddr = nullptr;
        self->token = nullptr;
        self->unset_warned = FALSE;
    }

    static gchar** Field(Instance* self, guint id)
    {
        switch (id) {
        case PROP_BUSADDR:
            return &self->busaddr;
        case PROP_TOKEN:
            return &self->token;
        default:
            return nullptr;
        }
    }

    static bool SetProperty(Instance* self, guint id, const GValue* value)
    {
        return OxuFrontSinkSetString(self, Field(self, id), value, gst_vqdwrap_sink_try_create);
    }

    static bool GetProperty(Instance* self, guint id, GValue* value)
    {
        return OxuFrontSinkGetString(GST_OBJECT(self), Field(self, id), value);
    }

    static GstFlowReturn Render(Instance* self, GstBuffer* buffer)
    {
        return OxuFrontSinkRender(
            self, gst_vqdwrap_sink_try_create,
            [](Instance* s) {
                return OxuFrontSinkUnset({{"busaddr", s->busaddr}, {"token", s->token}});
            },
            buffer, HEADER_FAIL_PATH, HEADER_FAIL_LINE);
    }

    static void Finalize(Instance* self)
    {
        delete self->front;
        self->front = nullptr;
        self->created = FALSE;
        g_free(self->busaddr);
        self->busaddr = nullptr;
        g_free(self->token);
        self->token = nullptr;
    }
};

} // namespace

GType gst_vqdwrap_sink_get_type(void)
{
    return OxuFrameSinkTemplate<GstVqdwrapSinkCopy>::GetType();
}
