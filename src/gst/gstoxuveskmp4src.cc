/**
 * SECTION:element-oxuveskmp4src
 *
 * Plays the H.264 ("avc") or H.265 ("hvc1"/"hev1") video track of a local MP4
 * file into the same framed stream as oxuvesksrc: every buffer is a 32-byte
 * frame header in host byte order followed by the payload, with no caps and
 * no timestamps. A media-information frame comes first, then key frames with
 * their {codec, width, height} prefix and parameter sets, and the other
 * frames, at most 25 a second. At the end of the file no further buffer and
 * no end-of-stream follow; the streaming task pauses once the queue has stayed
 * empty for about 6 s.
 *
 * Errors, each naming the path and the cause. At start, which then fails:
 * (RESOURCE, SETTINGS) without "path"; (RESOURCE, NOT_FOUND) for a file that
 * does not exist and (RESOURCE, OPEN_READ) for one that cannot be opened or is
 * not a regular file (a directory, a FIFO, a device). Once the file is read,
 * one ERROR: (STREAM, WRONG_TYPE) for a file that is no MP4, (STREAM,
 * CODEC_NOT_FOUND) for one without an H.264 or H.265 track that it plays, or
 * the reader's own error; the frames queued before it are still pushed, then
 * the streaming task ends with a flow error.
 *
 * ## Example launch line
 * A clip in 8-bit 4:2:0, as cameras send it (without the I420 caps x264enc
 * writes High 4:4:4, which the video-quality chain cannot take), and a
 * dbus-daemon of its own:
 * |[
 * mkdir -p /tmp/oxu
 * gst-launch-1.0 videotestsrc num-buffers=300 ! video/x-raw,format=I420,width=1280,height=720,framerate=25/1 ! \
 *     x264enc ! mp4mux ! filesink location=/tmp/oxu/clip.mp4
 * dbus-daemon --session --address=unix:path=/tmp/oxu/bus --nofork --print-address &
 * ]|
 * Then the clip (or any H.264 or H.265 MP4 of yours as "path") into
 * video-quality diagnosis for the stream "cam1":
 * |[
 * gst-launch-1.0 oxuveskmp4src path=/tmp/oxu/clip.mp4 ! oxuvqdwrapsink busaddr=unix:path=/tmp/oxu/bus token=cam1
 * ]|
 */

#include "gst/gstoxuveskmp4src.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <string>

#include "oxuconfig.h"
#include "gst/source/oxuvaqueue.h"
#include "gst/source/oxuvasrcsteps.h"
#include "gst/source/oxuveskmp4src.h"

GST_DEBUG_CATEGORY_STATIC(gst_oxu_vesk_mp4src_debug);
#define GST_CAT_DEFAULT gst_oxu_vesk_mp4src_debug

enum {
    PROP_0,
    PROP_PATH,
};

#define DEFAULT_PATH nullptr

namespace {

// path and reader are guarded by the object lock.
struct OxuVeskMP4SrcPrivate {
    gchar* path = DEFAULT_PATH;
    OxuVeskMP4Src* reader = nullptr; // start to stop
    OxuVAQueue* queue = nullptr;     // first start to dispose
    std::atomic<bool> flushing{false};
    std::atomic<bool> failed{false}; // the reader has posted its ERROR; cleared by start
};

} // namespace

struct _GstOxuVeskMP4Src {
    GstPushSrc parent;
    OxuVeskMP4SrcPrivate* priv;
};

G_DEFINE_TYPE_WITH_CODE(GstOxuVeskMP4Src, gst_oxu_vesk_mp4src, GST_TYPE_PUSH_SRC,
                        GST_DEBUG_CATEGORY_INIT(gst_oxu_vesk_mp4src_debug, "oxuveskmp4src", 0, "oxuveskmp4src element"))

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

static void gst_oxu_vesk_mp4src_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec);
static void gst_oxu_vesk_mp4src_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static void gst_oxu_vesk_mp4src_dispose(GObject* object);
static void gst_oxu_vesk_mp4src_finalize(GObject* object);
static gboolean gst_oxu_vesk_mp4src_start(GstBaseSrc* base);
static gboolean gst_oxu_vesk_mp4src_stop(GstBaseSrc* base);
static gboolean gst_oxu_vesk_mp4src_unlock(GstBaseSrc* base);
static gboolean gst_oxu_vesk_mp4src_unlock_stop(GstBaseSrc* base);
static gboolean gst_oxu_vesk_mp4src_is_seekable(GstBaseSrc* base);
static gboolean gst_oxu_vesk_mp4src_get_size(GstBaseSrc* base, guint64* size);
static gboolean gst_oxu_vesk_mp4src_do_seek(GstBaseSrc* base, GstSegment* segment);
static gboolean gst_oxu_vesk_mp4src_query(GstBaseSrc* base, GstQuery* query);
static GstFlowReturn gst_oxu_vesk_mp4src_create(GstPushSrc* push, GstBuffer** buf);

static void gst_oxu_vesk_mp4src_class_init(GstOxuVeskMP4SrcClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseSrcClass* base_class = GST_BASE_SRC_CLASS(klass);
    GstPushSrcClass* push_class = GST_PUSH_SRC_CLASS(klass);

    gobject_class->set_property = gst_oxu_vesk_mp4src_set_property;
    gobject_class->get_property = gst_oxu_vesk_mp4src_get_property;
    gobject_class->dispose = gst_oxu_vesk_mp4src_dispose;
    gobject_class->finalize = gst_oxu_vesk_mp4src_finalize;

    g_object_class_install_property(
        gobject_class, PROP_PATH,
        g_param_spec_string("path", "file path", "file path", DEFAULT_PATH,
                            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "oxuveskmp4src", "Source/Network/Vesk", "vesk api src",
                                          OXU_ELEMENT_AUTHOR);

    base_class->start = GST_DEBUG_FUNCPTR(gst_oxu_vesk_mp4src_start);
    base_class->stop = GST_DEBUG_FUNCPTR(gst_oxu_vesk_mp4src_stop);
    base_class->unlock = GST_DEBUG_FUNCPTR(gst_oxu_vesk_mp4src_unlock);
    base_class->unlock_stop = GST_DEBUG_FUNCPTR(gst_oxu_vesk_mp4src_unlock_stop);
    base_class->is_seekable = GST_DEBUG_FUNCPTR(gst_oxu_vesk_mp4src_is_seekable);
    base_class->get_size = GST_DEBUG_FUNCPTR(gst_oxu_vesk_mp4src_get_size);
    base_class->do_seek = GST_DEBUG_FUNCPTR(gst_oxu_vesk_mp4src_do_seek);
    base_class->query = GST_DEBUG_FUNCPTR(gst_oxu_vesk_mp4src_query);
    push_class->create = GST_DEBUG_FUNCPTR(gst_oxu_vesk_mp4src_create);
}

static void gst_oxu_vesk_mp4src_init(GstOxuVeskMP4Src* self)
{
    self->priv = new OxuVeskMP4SrcPrivate();
}

static void gst_oxu_vesk_mp4src_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    GstOxuVeskMP4Src* self = GST_OXU_VESK_MP4SRC(object);

    switch (prop_id) {
    case PROP_PATH:
        GST_OBJECT_LOCK(self);
        g_free(self->priv->path);
        self->priv->path = g_value_dup_string(value);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void gst_oxu_vesk_mp4src_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    GstOxuVeskMP4Src* self = GST_OXU_VESK_MP4SRC(object);

    switch (prop_id) {
    case PROP_PATH:
        GST_OBJECT_LOCK(self);
        g_value_set_string(value, self->priv->path);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void gst_oxu_vesk_mp4src_dispose(GObject* object)
{
    OxuVeskMP4SrcPrivate* p = GST_OXU_VESK_MP4SRC(object)->priv;
    g_clear_pointer(&p->path, g_free);
    delete p->queue; // the teardown: every pooled and queued buffer
    p->queue = nullptr;
    G_OBJECT_CLASS(gst_oxu_vesk_mp4src_parent_class)->dispose(object);
}

static void gst_oxu_vesk_mp4src_finalize(GObject* object)
{
    delete GST_OXU_VESK_MP4SRC(object)->priv;
    G_OBJECT_CLASS(gst_oxu_vesk_mp4src_parent_class)->finalize(object);
}

// Opens the file as filesrc does, without waiting, so that a FIFO or a device
// cannot hold the state change, and looks at what it is: only a regular file
// is read (by the reader, which opens it again by name).
static gboolean gst_oxu_vesk_mp4src_check_file(GstOxuVeskMP4Src* self, const std::string& path)
{
    const int fd = g_open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("File \"%s\" not found.", path.c_str()),
                              ("%s", g_strerror(err)));
        else
            GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Could not open file \"%s\" for reading.", path.c_str()),
                              ("%s", g_strerror(err)));
        return FALSE;
    }
    struct stat st;
    const int stated = fstat(fd, &st);
    const int err = errno;
    close(fd);
    if (stated != 0) {
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Could not get info on \"%s\".", path.c_str()),
                          ("%s", g_strerror(err)));
        return FALSE;
    }
    if (S_ISDIR(st.st_mode)) {
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("\"%s\" is a directory.", path.c_str()), (nullptr));
        return FALSE;
    }
    if (!S_ISREG(st.st_mode)) {
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("\"%s\" is not a regular file.", path.c_str()), (nullptr));
        return FALSE;
    }
    return TRUE;
}

static gboolean gst_oxu_vesk_mp4src_start(GstBaseSrc* base)
{
    GstOxuVeskMP4Src* self = GST_OXU_VESK_MP4SRC(base);
    OxuVeskMP4SrcPrivate* p = self->priv;

    GST_OBJECT_LOCK(self);
    const bool have = p->path != nullptr;
    const std::string path = have ? p->path : "";
    const bool need_reader = !p->reader;
    GST_OBJECT_UNLOCK(self);

    if (!have) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("\"path\" is not set"), (nullptr));
        return FALSE;
    }
    if (!gst_oxu_vesk_mp4src_check_file(self, path))
        return FALSE;
    // A stop leaves the flag set; a new start must deliver again.
    p->flushing = false;
    p->failed = false; // the reader that failed is gone
    try {
        if (!p->queue) {
            p->queue = new OxuVAQueue(path);
            p->queue->Prefill();
        }
        if (need_reader) {
            // The ERROR first, then the end of the task, so the application learns the cause first.
            OxuVAQueue* queue = p->queue;
            auto fail = [self, p, queue](GQuark domain, gint code, const std::string& text, const std::string& debug) {
                gst_element_message_full(GST_ELEMENT(self), GST_MESSAGE_ERROR, domain, code, g_strdup(text.c_str()),
                                         g_strdup(debug.c_str()), __FILE__, GST_FUNCTION, __LINE__);
                p->failed = true;
                queue->WakeConsumer();
            };
            auto* reader = new OxuVeskMP4Src(path, *p->queue, GST_OBJECT_CAST(self), fail);
            GST_OBJECT_LOCK(self);
            p->reader = reader;
            GST_OBJECT_UNLOCK(self);
        }
    } catch (const std::exception& e) {
        GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("cannot start: %s", e.what()), (nullptr));
        return FALSE;
    }
    return TRUE;
}

static gboolean gst_oxu_vesk_mp4src_stop(GstBaseSrc* base)
{
    auto* p = GST_OXU_VESK_MP4SRC(base)->priv;
    return OxuVASrcStop(base, p->flushing, p->queue, p->reader);
}

static gboolean gst_oxu_vesk_mp4src_unlock(GstBaseSrc* base)
{
    auto* p = GST_OXU_VESK_MP4SRC(base)->priv;
    return OxuVASrcUnlock(base, p->flushing, p->queue);
}

static gboolean gst_oxu_vesk_mp4src_unlock_stop(GstBaseSrc* base)
{
    return OxuVASrcUnlockStop(base, GST_OXU_VESK_MP4SRC(base)->priv->flushing);
}

static gboolean gst_oxu_vesk_mp4src_is_seekable(GstBaseSrc*)
{
    return FALSE;
}

static gboolean gst_oxu_vesk_mp4src_get_size(GstBaseSrc*, guint64* size)
{
    *size = G_MAXUINT64;
    return TRUE;
}

static gboolean gst_oxu_vesk_mp4src_do_seek(GstBaseSrc*, GstSegment*)
{
    return TRUE;
}

static gboolean gst_oxu_vesk_mp4src_query(GstBaseSrc* base, GstQuery* query)
{
    return GST_BASE_SRC_CLASS(gst_oxu_vesk_mp4src_parent_class)->query(base, query);
}

static GstFlowReturn gst_oxu_vesk_mp4src_create(GstPushSrc* push, GstBuffer** buf)
{
    OxuVeskMP4SrcPrivate* p = GST_OXU_VESK_MP4SRC(push)->priv;
    // A file that has ended has nothing more to deliver: give up after the limit.
    return OxuVAQueueCreate(p->queue, p->flushing, buf, OXU_VA_WAIT_LIMIT, &p->failed);
}
