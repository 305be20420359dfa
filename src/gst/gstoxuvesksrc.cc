/**
 * SECTION:element-oxuvesksrc
 *
 * Delivers the frames of one camera stream from the streaming server's
 * WebSocket API at "ws://host/api/v1/zvbveskweb?" followed by the query built
 * from the properties, or by "pburl" ("wss://" with "https"). Every buffer is
 * a 32-byte frame header in host byte order followed by the payload; buffers
 * carry no caps and no timestamps. The connection is made off the
 * state-change thread, each attempt within 5 s, and replaced whenever the
 * server stays silent for about 10 s; a stop ends an attempt at once.
 *
 * Text frames from the server are posted as element messages: structure
 * "oxu" with the string fields "type" = "pbevent" and "msg" (the text).
 * Setting "pbcmd" sends its value to the server as one text frame.
 *
 * Errors and warnings, with the values of "token" and "session" left out:
 * - ERROR (RESOURCE, SETTINGS) at start without "host" or "token";
 * - WARNING (RESOURCE, SETTINGS) for a "host" that is not host:port and for a
 *   "pburl" that holds a control character: nothing is requested;
 * - WARNING (RESOURCE, OPEN_READ) "Could not connect to <url>: <reason>" at
 *   the first failed attempt of an outage (refused, no answer, TLS, an answer
 *   other than a valid 101);
 * - WARNING (RESOURCE, READ) "The server closed the connection to <url>:
 *   <code> "<reason>"" when the server's close starts an outage.
 * One WARNING per outage: it lasts until a media frame arrives again, which
 * is logged at INFO.
 *
 * ## Example launch line
 * The frames of the camera CAMERA (a token that your streaming server knows)
 * from the server at 127.0.0.1:8080 (yours, as host:port) into oxuvfssink;
 * with no server there the source warns "Could not connect to ..." and tries
 * again:
 * |[
 * gst-launch-1.0 oxuvesksrc host=127.0.0.1:8080 token=CAMERA ! oxuvfssink
 * ]|
 */

#include "gst/gstoxuvesksrc.h"

#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "oxuconfig.h"
#include "gst/source/oxuvaqueue.h"
#include "gst/source/oxuvasrcsteps.h"
#include "gst/source/oxuveskquery.h"
#include "gst/source/oxuvesksrcconnection.h"
#include "gst/source/oxuwshandshake.h"

GST_DEBUG_CATEGORY_STATIC(gst_oxu_vesk_src_debug);
#define GST_CAT_DEFAULT gst_oxu_vesk_src_debug

enum {
    PROP_0,
    PROP_HOST,
    PROP_TOKEN,
    PROP_SESSION,
    PROP_PROFILE,
    PROP_PBURL,
    PROP_PBCMD,
    PROP_H265,
    PROP_HTTPS,
};

#define DEFAULT_H265 TRUE
#define DEFAULT_HTTPS FALSE

namespace {

// Strings, booleans and the connection pointer are guarded by the object lock;
// lock order: object lock, then the connection's client lock ("pbcmd").
struct OxuVeskSrcPrivate {
    gchar* host = nullptr;
    gchar* token = nullptr;
    gchar* session = nullptr;
    gchar* profile = nullptr;
    gchar* pburl = nullptr;
    OxuVeskSrcConnection* connection = nullptr;
    OxuVAQueue* queue = nullptr; // first start to dispose
    std::atomic<bool> flushing{false};
    gboolean h265 = DEFAULT_H265;
    gboolean https = DEFAULT_HTTPS;
    OxuVeskSrcTiming timing;
};

} // namespace

struct _GstOxuVeskSrc {
    GstPushSrc parent;
    OxuVeskSrcPrivate* priv;
};

G_DEFINE_TYPE_WITH_CODE(GstOxuVeskSrc, gst_oxu_vesk_src, GST_TYPE_PUSH_SRC,
                        GST_DEBUG_CATEGORY_INIT(gst_oxu_vesk_src_debug, "oxuvesksrc", 0, "oxuvesksrc element"))

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

static void gst_oxu_vesk_src_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec);
static void gst_oxu_vesk_src_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static void gst_oxu_vesk_src_dispose(GObject* object);
static void gst_oxu_vesk_src_finalize(GObject* object);
static gboolean gst_oxu_vesk_src_start(GstBaseSrc* base);
static gboolean gst_oxu_vesk_src_stop(GstBaseSrc* base);
static gboolean gst_oxu_vesk_src_unlock(GstBaseSrc* base);
static gboolean gst_oxu_vesk_src_unlock_stop(GstBaseSrc* base);
static gboolean gst_oxu_vesk_src_is_seekable(GstBaseSrc* base);
static gboolean gst_oxu_vesk_src_get_size(GstBaseSrc* base, guint64* size);
static gboolean gst_oxu_vesk_src_do_seek(GstBaseSrc* base, GstSegment* segment);
static gboolean gst_oxu_vesk_src_query(GstBaseSrc* base, GstQuery* query);
static GstFlowReturn gst_oxu_vesk_src_create(GstPushSrc* push, GstBuffer** buf);

static void gst_oxu_vesk_src_class_init(GstOxuVeskSrcClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseSrcClass* base_class = GST_BASE_SRC_CLASS(klass);
    GstPushSrcClass* push_class = GST_PUSH_SRC_CLASS(klass);

    gobject_class->set_property = gst_oxu_vesk_src_set_property;
    gobject_class->get_property = gst_oxu_vesk_src_get_property;
    gobject_class->dispose = gst_oxu_vesk_src_dispose;
    gobject_class->finalize = gst_oxu_vesk_src_finalize;

    const GParamFlags rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    const GParamFlags rw_playing = static_cast<GParamFlags>(rw | GST_PARAM_MUTABLE_PLAYING);
    g_object_class_install_property(
        gobject_class, PROP_HOST,
        g_param_spec_string("host", "vesk host", "vesk proto host(192.168.1.20:8080)", nullptr, rw));
    g_object_class_install_property(gobject_class, PROP_TOKEN,
                                    g_param_spec_string("token", "vesk token", "token of the camera", nullptr, rw));
    g_object_class_install_property(gobject_class, PROP_SESSION,
                                    g_param_spec_string("session", "session", "auth session for the api", nullptr, rw));
    g_object_class_install_property(gobject_class, PROP_PROFILE,
                                    g_param_spec_string("profile", "profile", "stream profile", nullptr, rw));
    g_object_class_install_property(gobject_class, PROP_PBURL,
                                    g_param_spec_string("pburl", "pburl", "playback url", nullptr, rw));
    g_object_class_install_property(
        gobject_class, PROP_PBCMD,
        g_param_spec_string("pbcmd", "pbcmd", "playback cmd", nullptr,
                            static_cast<GParamFlags>(G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(gobject_class, PROP_H265,
                                    g_param_spec_boolean("h265", "h265", "h265 support", DEFAULT_H265, rw_playing));
    g_object_class_install_property(gobject_class, PROP_HTTPS,
                                    g_param_spec_boolean("https", "https", "use https", DEFAULT_HTTPS, rw_playing));

    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "oxuvesksrc", "Source/Network/Vesk", "vesk api src",
                                          OXU_ELEMENT_AUTHOR);

    base_class->start = GST_DEBUG_FUNCPTR(gst_oxu_vesk_src_start);
    base_class->stop = GST_DEBUG_FUNCPTR(gst_oxu_vesk_src_stop);
    base_class->unlock = GST_DEBUG_FUNCPTR(gst_oxu_vesk_src_unlock);
    base_class->unlock_stop = GST_DEBUG_FUNCPTR(gst_oxu_vesk_src_unlock_stop);
    base_class->is_seekable = GST_DEBUG_FUNCPTR(gst_oxu_vesk_src_is_seekable);
    base_class->get_size = GST_DEBUG_FUNCPTR(gst_oxu_vesk_src_get_size);
    base_class->do_seek = GST_DEBUG_FUNCPTR(gst_oxu_vesk_src_do_seek);
    base_class->query = GST_DEBUG_FUNCPTR(gst_oxu_vesk_src_query);
    push_class->create = GST_DEBUG_FUNCPTR(gst_oxu_vesk_src_create);
}

static void gst_oxu_vesk_src_init(GstOxuVeskSrc* self)
{
    self->priv = new OxuVeskSrcPrivate();
}

static void replace_string(gchar** slot, const GValue* value)
{
    g_free(*slot);
    *slot = g_value_dup_string(value);
}

static void gst_oxu_vesk_src_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    GstOxuVeskSrc* self = GST_OXU_VESK_SRC(object);
    OxuVeskSrcPrivate* p = self->priv;

    GST_OBJECT_LOCK(self);
    switch (prop_id) {
    case PROP_HOST:
        replace_string(&p->host, value);
        break;
    case PROP_TOKEN:
        replace_string(&p->token, value);
        break;
    case PROP_SESSION:
        replace_string(&p->session, value);
        break;
    case PROP_PROFILE:
        replace_string(&p->profile, value);
        break;
    case PROP_PBURL:
        replace_string(&p->pburl, value);
        break;
    case PROP_PBCMD: {
        const gchar* cmd = g_value_get_string(value);
        if (cmd && p->connection)
            p->connection->PlayCmd(cmd);
        break;
    }
    case PROP_H265:
        p->h265 = g_value_get_boolean(value);
        break;
    case PROP_HTTPS:
        p->https = g_value_get_boolean(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
    GST_OBJECT_UNLOCK(self);
}

static void gst_oxu_vesk_src_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    GstOxuVeskSrc* self = GST_OXU_VESK_SRC(object);
    OxuVeskSrcPrivate* p = self->priv;

    GST_OBJECT_LOCK(self);
    switch (prop_id) {
    case PROP_HOST:
        g_value_set_string(value, p->host);
        break;
    case PROP_TOKEN:
        g_value_set_string(value, p->token);
        break;
    case PROP_SESSION:
        g_value_set_string(value, p->session);
        break;
    case PROP_PROFILE:
        g_value_set_string(value, p->profile);
        break;
    case PROP_PBURL:
        g_value_set_string(value, p->pburl);
        break;
    case PROP_H265:
        g_value_set_boolean(value, p->h265);
        break;
    case PROP_HTTPS:
        g_value_set_boolean(value, p->https);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
    GST_OBJECT_UNLOCK(self);
}

static void gst_oxu_vesk_src_dispose(GObject* object)
{
    OxuVeskSrcPrivate* p = GST_OXU_VESK_SRC(object)->priv;
    for (gchar** s : {&p->host, &p->token, &p->session, &p->profile, &p->pburl})
        g_clear_pointer(s, g_free);
    delete p->queue; // the teardown: every pooled and queued buffer
    p->queue = nullptr;
    G_OBJECT_CLASS(gst_oxu_vesk_src_parent_class)->dispose(object);
}

static void gst_oxu_vesk_src_finalize(GObject* object)
{
    delete GST_OXU_VESK_SRC(object)->priv;
    G_OBJECT_CLASS(gst_oxu_vesk_src_parent_class)->finalize(object);
}

static gboolean gst_oxu_vesk_src_start(GstBaseSrc* base)
{
    GstOxuVeskSrc* self = GST_OXU_VESK_SRC(base);
    OxuVeskSrcPrivate* p = self->priv;

    GST_OBJECT_LOCK(self);
    std::string host = p->host ? p->host : "";
    const bool no_host = !p->host, no_token = !p->token;
    OxuVeskQueryParams params;
    std::string token = p->token ? p->token : "", profile = p->profile ? p->profile : "",
                session = p->session ? p->session : "", pburl = p->pburl ? p->pburl : "";
    params.token = p->token ? token.c_str() : nullptr;
    params.profile = p->profile ? profile.c_str() : nullptr;
    params.session = p->session ? session.c_str() : nullptr;
    params.pburl = p->pburl ? pburl.c_str() : nullptr;
    params.h265 = p->h265;
    const bool https = p->https;
    const bool need_connection = !p->connection;
    const OxuVeskSrcTiming timing = p->timing;
    GST_OBJECT_UNLOCK(self);

    if (no_host || no_token) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                          ("%s", no_host && no_token ? "\"host\" and \"token\" are not set"
                                 : no_host           ? "\"host\" is not set"
                                                     : "\"token\" is not set"),
                          (nullptr));
        return FALSE;
    }
    // The text goes whole into the request line: a CR or LF would add lines of its own.
    const bool refused = params.pburl && OxuHasControlChar(pburl);
    if (refused)
        GST_ELEMENT_WARNING(self, RESOURCE, SETTINGS, ("\"pburl\" holds a control character: nothing is requested"),
                            (nullptr));
    // A stop leaves the flag set; a new start must deliver again.
    p->flushing = false;
    try {
        const std::string query = OxuVeskBuildQuery(params);
        if (!p->queue) {
            p->queue = new OxuVAQueue(OxuVeskQueueName(query));
            p->queue->Prefill();
        }
        if (need_connection && !refused) {
            auto* connection = new OxuVeskSrcConnection(host, query, https, *p->queue, GST_OBJECT_CAST(self), timing);
            GST_OBJECT_LOCK(self);
            p->connection = connection;
            GST_OBJECT_UNLOCK(self);
        }
    } catch (const std::exception& e) {
        GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("cannot start: %s", e.what()), (nullptr));
        return FALSE;
    }
    return TRUE;
}

static gboolean gst_oxu_vesk_src_stop(GstBaseSrc* base)
{
    auto* p = GST_OXU_VESK_SRC(base)->priv;
    return OxuVASrcStop(base, p->flushing, p->queue, p->connection);
}

static gboolean gst_oxu_vesk_src_unlock(GstBaseSrc* base)
{
    auto* p = GST_OXU_VESK_SRC(base)->priv;
    return OxuVASrcUnlock(base, p->flushing, p->queue);
}

static gboolean gst_oxu_vesk_src_unlock_stop(GstBaseSrc* base)
{
    return OxuVASrcUnlockStop(base, GST_OXU_VESK_SRC(base)->priv->flushing);
}

static gboolean gst_oxu_vesk_src_is_seekable(GstBaseSrc*)
{
    return FALSE;
}

static gboolean gst_oxu_vesk_src_get_size(GstBaseSrc*, guint64* size)
{
    *size = G_MAXUINT64;
    return TRUE;
}

static gboolean gst_oxu_vesk_src_do_seek(GstBaseSrc*, GstSegment*)
{
    return TRUE;
}

static gboolean gst_oxu_vesk_src_query(GstBaseSrc* base, GstQuery* query)
{
    return GST_BASE_SRC_CLASS(gst_oxu_vesk_src_parent_class)->query(base, query);
}

static GstFlowReturn gst_oxu_vesk_src_create(GstPushSrc* push, GstBuffer** buf)
{
    OxuVeskSrcPrivate* p = GST_OXU_VESK_SRC(push)->priv;
    // A live server comes back after an outage: wait for frames as long as it takes.
    return OxuVAQueueCreate(p->queue, p->flushing, buf, OXU_VA_WAIT_FOREVER);
}

void gst_oxu_vesk_src_set_check_interval(GstOxuVeskSrc* src, std::chrono::milliseconds interval)
{
    GST_OBJECT_LOCK(src);
    src->priv->timing.check_interval = interval;
    GST_OBJECT_UNLOCK(src);
}

void gst_oxu_vesk_src_set_connect_timeout(GstOxuVeskSrc* src, std::chrono::milliseconds timeout)
{
    GST_OBJECT_LOCK(src);
    src->priv->timing.connect_timeout = timeout;
    GST_OBJECT_UNLOCK(src);
}
