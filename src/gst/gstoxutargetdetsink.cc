/**
 * SECTION:element-oxutargetdetsink
 *
 * Feeds header-framed H.264/H.265 video into AI target detection. The sink
 * builds its front once "approot", "busaddr", "token" and "fps" are set and
 * "target" and "display" have each been set; failing that, at the first
 * buffer that finds the four strings set, with "target" 1 and "display" FALSE
 * for what was left unset. The front is a control service for the stream
 * "token" on the D-Bus bus at "busaddr" and a managed sub-pipeline that
 * decodes the video, brings it to "fps" frames a second at 1280x720 and runs
 * DL Streamer's detection (models under "approot"/modules/ai/model) and
 * tracking on it. It reports:
 *
 * - OxuEvent "status" {"online":bool}: every 3 s once the flow counter runs;
 *   {"online":false} every 10 s until the first such report.
 * - OxuAiEvent "ai": one per analysed frame, with DL Streamer's JSON text of
 *   the frame's detections (empty when it has none) and the Base64 text, CR LF
 *   every 72 characters, of the frame as a JPEG picture.
 *
 * With "display" the analysed frames are also shown, boxes drawn, in a
 * window of their own. The front lives until the element is finalized,
 * whatever its state; later property changes are stored but do not reach it.
 *
 * A clip in 8-bit 4:2:0, as cameras send it, a dbus-daemon of its own and the
 * model files that scripts/approot lays out:
 * |[
 * mkdir -p /tmp/oxu
 * gst-launch-1.0 videotestsrc num-buffers=300 ! video/x-raw,format=I420,width=1280,height=720,framerate=25/1 ! \
 *     x264enc ! mp4mux ! filesink location=/tmp/oxu/clip.mp4
 * dbus-daemon --session --address=unix:path=/tmp/oxu/bus --nofork --print-address &
 * scripts/approot /tmp/oxu/approot
 * ]|
 * Then faces, two frames a second, for the stream "cam1" (or any H.264 or
 * H.265 MP4 of yours as "path", and the application root of a deployment as
 * "approot"); "tools/oxu-listen.py unix:path=/tmp/oxu/bus" prints the events:
 * |[
 * gst-launch-1.0 oxuveskmp4src path=/tmp/oxu/clip.mp4 ! oxutargetdetsink approot=/tmp/oxu/approot \
 *     busaddr=unix:path=/tmp/oxu/bus token=cam1 target=3 display=false fps=2.0
 * ]|
 */

#include "gst/gstoxutargetdetsink.h"

#include "gst/ai/oxutargetdetect.h"
#include "gst/oxufrontsink.h"

GST_DEBUG_CATEGORY_STATIC(gst_oxutargetdet_sink_debug);
#define GST_CAT_DEFAULT gst_oxutargetdet_sink_debug

enum {
    PROP_TARGET = OXU_FRAME_SINK_PROP_FIRST_OWN,
    PROP_DISPLAY,
    PROP_FPS,
    PROP_APPROOT,
    PROP_BUSADDR,
    PROP_TOKEN,
};

// The declared default; an instance starts with INITIAL_TARGET.
#define DEFAULT_TARGET 0
#define INITIAL_TARGET 1
#define DEFAULT_DISPLAY FALSE
#define DEFAULT_FPS nullptr
#define DEFAULT_APPROOT nullptr
#define DEFAULT_BUSADDR nullptr
#define DEFAULT_TOKEN nullptr

// Where the header check prints from.
#define HEADER_FAIL_PATH "src/gst/gstoxutargetdetsink.cc"
#define HEADER_FAIL_LINE 655

namespace {

// Under the object lock. A buffer takes "target" and "display" as they stand;
// a property set waits until both have been set.
void gst_oxutargetdet_sink_try_create(GstOxutargetdetSink* self, bool atRender)
{
    bool ready = self->approot && self->busaddr && self->token && self->fps &&
                 (atRender || (self->display_set && self->target_set));
    OxuFrontSinkTryCreate(GST_OBJECT(self), self->created, self->front, ready, [self] {
        return new OxuTargetDetect(self->approot, self->busaddr, self->token,
                                   static_cast<__OxuTargetDetectType>(self->target), self->display != FALSE, self->fps);
    });
}

struct GstOxutargetdetSinkCopy {
    using Instance = GstOxutargetdetSink;
    using Class = GstOxutargetdetSinkClass;
    static constexpr const char* kTypeName = "GstOxutargetdetSink";
    static constexpr const char* kEnumTypeName = "GstOxutargetdetSinkStateError";
    static constexpr const char* kPrefix = "gst_oxutargetdet_sink_";
    static constexpr const char* kLongName = "oxuoxutargetdetsink";
    static constexpr const char* kDescription = "video storage";

    static GstDebugCategory*& Category() { return gst_oxutargetdet_sink_debug; }

    static void InstallProperties(GObjectClass* klass)
    {
        const auto flags = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
        g_object_class_install_property(
            klass, PROP_APPROOT,
            g_param_spec_string("approot", "app root", "application root path", DEFAULT_APPROOT, flags));
        g_object_class_install_property(klass, PROP_BUSADDR,
                                        g_param_spec_string("busaddr", "dbus address",
                                                            "dbus address(tcp:host=127.0.0.1,port=12434)",
                                                            DEFAULT_BUSADDR, flags));
        g_object_class_install_property(
            klass, PROP_TOKEN, g_param_spec_string("token", "vesk token", "token of the camera", DEFAULT_TOKEN, flags));
        g_object_class_install_property(klass, PROP_TARGET,
                                        g_param_spec_int("target", "target",
                                                         "1(person vehicle) 2(vehicle) 3(face) 4(hat head)", -1,
                                                         G_MAXINT, DEFAULT_TARGET, flags));
        g_object_class_install_property(klass, PROP_DISPLAY,
                                        g_param_spec_boolean("display", "display", "display target video",
                                                             DEFAULT_DISPLAY,
                                                             GParamFlags(flags | GST_PARAM_MUTABLE_PLAYING)));
        g_object_class_install_property(
            klass, PROP_FPS,
            g_param_spec_string("fps", "fps", "process fps float string 0.5/1.0/2.0/7.0/25.0", DEFAULT_FPS, flags));
    }

    static void Init(Instance* self)
    {
        self->created = FALSE;
        self->front = nullptr;
        self->approot = nullptr;
        self->busaddr = nullptr;
        self->token = nullptr;
        self->fps = nullptr;
        self->display = DEFAULT_DISPLAY;
        self->display_set = FALSE;
        self->target = INITIAL_TARGET;
        self->target_set = FALSE;
        self->unset_warned = FALSE;
    }

    static gchar** Field(Instance* self, guint id)
    {
        switch (id) {
        case PROP_FPS:
            return &self->fps;
        case PROP_APPROOT:
            return &self->approot;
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
        auto try_create = [](Instance* s) { gst_oxutargetdet_sink_try_create(s, false); };
        if (id != PROP_TARGET && id != PROP_DISPLAY)
            return OxuFrontSinkSetString(self, Field(self, id), value, try_create);
        GST_OBJECT_LOCK(self);
        if (id == PROP_TARGET) {
            self->target = g_value_get_int(value);
            self->target_set = TRUE;
        } else {
            self->display = g_value_get_boolean(value);
            self->display_set = TRUE;
        }
        try_create(self);
        GST_OBJECT_UNLOCK(self);
        return true;
    }

    static bool GetProperty(Instance* self, guint id, GValue* value)
    {
        if (id != PROP_TARGET && id != PROP_DISPLAY)
            return OxuFrontSinkGetString(GST_OBJECT(self), Field(self, id), value);
        GST_OBJECT_LOCK(self);
        if (id == PROP_TARGET)
            g_value_set_int(value, self->target);
        else
            g_value_set_boolean(value, self->display);
        GST_OBJECT_UNLOCK(self);
        return true;
    }

    static GstFlowReturn Render(Instance* self, GstBuffer* buffer)
    {
        return OxuFrontSinkRender(
            self, [](Instance* s) { gst_oxutargetdet_sink_try_create(s, true); },
            [](Instance* s) {
                return OxuFrontSinkUnset(
                    {{"approot", s->approot}, {"busaddr", s->busaddr}, {"token", s->token}, {"fps", s->fps}});
            },
            buffer, HEADER_FAIL_PATH, HEADER_FAIL_LINE);
    }

    static void Finalize(Instance* self)
    {
        delete self->front;
        self->front = nullptr;
        self->created = FALSE;
        for (gchar** field : {&self->approot, &self->busaddr, &self->token, &self->fps})
            g_clear_pointer(field, g_free);
    }
};

} // namespace

GType gst_oxutargetdet_sink_get_type(void)
{
    return OxuFrameSinkTemplate<GstOxutargetdetSinkCopy>::GetType();
}
