/**
 * SECTION:element-oxurtmppushsink
 *
 * Pushes header-framed H.264 video, without decoding it, to an RTMP server.
 * Once "busaddr", "token" and "url" are all set, the sink builds its front: a
 * control service for the stream "token" on the D-Bus bus at "busaddr", and a
 * managed sub-pipeline (h264parse ! flvmux ! rtmp2sink) towards "url" that is
 * rebuilt when its flow stalls. It reports through OxuEvent signals:
 *
 * - "status" {"online":bool}: every 3 s once the flow counter runs;
 *   {"online":false} every 10 s until the first such report.
 *
 * Video waits for the first media-information frame; key frames of any codec
 * but H.264 are dropped. The front lives until the element is finalized,
 * whatever its state; later property changes are stored but do not reach it.
 *
 * WARNING messages of the sink, each once: at the first buffer while a
 * property the front needs is unset (RESOURCE, SETTINGS; the text names the
 * properties); and when the sub-pipeline fails, once per outage however
 * often it is rebuilt, at the next buffer: its first ERROR with the failing
 * element's domain, code and text (a server that cannot be reached, or a url
 * that is not rtmp://, comes as rtmp2sink's error), also printed on standard
 * error; or a missing element factory (CORE, MISSING_PLUGIN).
 *
 * An H.264 clip in 8-bit 4:2:0, as cameras send it, and a dbus-daemon of its
 * own:
 * |[
 * mkdir -p /tmp/oxu
 * gst-launch-1.0 videotestsrc num-buffers=300 ! video/x-raw,format=I420,width=1280,height=720,framerate=25/1 ! \
 *     x264enc ! mp4mux ! filesink location=/tmp/oxu/clip.mp4
 * dbus-daemon --session --address=unix:path=/tmp/oxu/bus --nofork --print-address &
 * ]|
 * Then the stream "cam1" to an RTMP server with the application "live" on
 * 127.0.0.1 (the url of a server of yours; any H.264 MP4 of yours as "path"):
 * |[
 * gst-launch-1.0 oxuveskmp4src path=/tmp/oxu/clip.mp4 ! oxurtmppushsink busaddr=unix:path=/tmp/oxu/bus token=cam1 \
 *     url=rtmp://127.0.0.1/live/cam1
 * ]|
 */

#include "gst/gstortmppushsink.h"

#include "gst/oxufrontsink.h"
#include "gst/push/oxurtmppush.h"

GST_DEBUG_CATEGORY_STATIC(gst_ortmppush_sink_debug);
#define GST_CAT_DEFAULT gst_ortmppush_sink_debug

enum {
    PROP_BUSADDR = OXU_FRAME_SINK_PROP_FIRST_OWN,
    PROP_URL,
    PROP_TOKEN,
};

#define DEFAULT_BUSADDR nullptr
#define DEFAULT_URL nullptr
#define DEFAULT_TOKEN nullptr

// Where the header check prints from.
#define HEADER_FAIL_PATH "src/gst/gstortmppushsink.cc"
#define HEADER_FAIL_LINE 582

namespace {

// Under the object lock.
void gst_ortmppush_sink_try_create(GstOrtmppushSink* self)
{
    OxuFrontSinkTryCreate(GST_OBJECT(self), self->created, self->front, self->busaddr && self->token && self->url,
                          [self] { return new OxuRTMPPush(self->busaddr, self->token, self->url); });
}

struct GstOrtmppushSinkCopy {
    using Instance = GstOrtmppushSink;
    using Class = GstOrtmppushSinkClass;
    static constexpr const char* kTypeName = "GstOrtmppushSink";
    static constexpr const char* kEnumTypeName = "GstOrtmppushSinkStateError";
    static constexpr const char* kPrefix = "gst_ortmppush_sink_";
    static constexpr const char* kLongName = "oxuortmppushsink";
    static constexpr const char* kDescription = "video storage";

    static GstDebugCategory*& Category() { return gst_ortmppush_sink_debug; }

    static void InstallProperties(GObjectClass* klass)
    {
        const auto flags = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
        g_object_class_install_property(klass, PROP_BUSADDR,
                                        g_param_spec_string("busaddr", "dbus address",
                                                            "dbus address(tcp:host=127.0.0.1,port=12434)",
                                                            DEFAULT_BUSADDR, flags));
        g_object_class_install_property(
            klass, PROP_TOKEN, g_param_spec_string("token", "vesk token", "token of the camera", DEFAULT_TOKEN, flags));
        g_object_class_install_property(klass, PROP_URL,
                                        g_param_spec_string("url", "url", "RTMP push address", DEFAULT_URL, flags));
    }

    static void Init(Instance* self)
    {
        self->created = FALSE;
        self->front = nullptr;
        self->busaddr = nullptr;
        self->token = nullptr;
        self->url = nullptr;
        self->unset_warned = FALSE;
    }

    static gchar** Field(Instance* self, guint id)
    {
        switch (id) {
        case PROP_BUSADDR:
            return &self->busaddr;
        case PROP_URL:
            return &self->url;
        case PROP_TOKEN:
            return &self->token;
        default:
            return nullptr;
        }
    }

    static bool SetProperty(Instance* self, guint id, const GValue* value)
    {
        return OxuFrontSinkSetString(self, Field(self, id), value, gst_ortmppush_sink_try_create);
    }

    static bool GetProperty(Instance* self, guint id, GValue* value)
    {
        return OxuFrontSinkGetString(GST_OBJECT(self), Field(self, id), value);
    }

    static GstFlowReturn Render(Instance* self, GstBuffer* buffer)
    {
        return OxuFrontSinkRender(
            self, gst_ortmppush_sink_try_create,
            [](Instance* s) {
                return OxuFrontSinkUnset({{"busaddr", s->busaddr}, {"token", s->token}, {"url", s->url}});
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
        g_free(self->url);
        self->url = nullptr;
    }
};

} // namespace

GType gst_ortmppush_sink_get_type(void)
{
    return OxuFrameSinkTemplate<GstOrtmppushSinkCopy>::GetType();
}
