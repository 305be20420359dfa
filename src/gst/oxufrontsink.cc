/*
 * Backs the sinks that hand framed buffers to a front they own. On the property side, strings are
 * replaced and read under the object lock, and the names of those still null are gathered for a
 * single warning. On the data side, a buffer is mapped, its header is checked against its size,
 * and the result is a frame pointing into the mapping. Rejected buffers go through one reporting
 * path whose two flags live in the sink, so they outlast the per-buffer object.
 */
#include "gst/oxufrontsink.h"

#include <cstdio>

#include "gst/common/oxustreamcaps.h"

void OxuFrontSinkStoreString(gchar** field, const GValue* value)
{
    // A null value leaves the field null, which puts the property back among the unset ones.
    g_free(*field);
    *field = g_value_dup_string(value);
}

bool OxuFrontSinkGetString(GstObject* sink, gchar** field, GValue* value)
{
    if (!field)
        return false;
    // A setter frees the old string under this lock, so the copy into the value has to be finished
    // before it is released.
    GST_OBJECT_LOCK(sink);
    g_value_set_string(value, *field);
    GST_OBJECT_UNLOCK(sink);
    return true;
}

void OxuFrontSinkCreateFailed(GstObject* sink, const char* what)
{
    GST_ERROR_OBJECT(sink, "cannot build the front: %s", what);
}

std::string OxuFrontSinkUnset(OxuFrontSinkSettings settings)
{
    std::string names;
    for (const auto& s : settings) {
        // Only null counts as unset; an empty string passes as set.
        if (s.second)
            continue;
        if (!names.empty())
            names += ", ";
        names += std::string("\"") + s.first + "\"";
    }
    return names;
}

void OxuFrontSinkWarnUnset(GstElement* sink, gboolean& warned, const std::string& unset)
{
    if (warned || unset.empty())
        return;
    warned = TRUE;
    GST_ELEMENT_WARNING(sink, RESOURCE, SETTINGS,
                        ("Buffers are dropped until these properties are set: %s", unset.c_str()), (nullptr));
}

namespace {

// What came in, for a sink that takes only the sources' framing: its caps, or
// without caps the first bytes of the buffer.
std::string Arrived(OxuFrameSink* sink, const guint8* data, gsize size)
{
    std::string what;
    if (GstCaps* caps = gst_pad_get_current_caps(GST_BASE_SINK_PAD(sink))) {
        what = "caps \"" + OxuCapsText(caps) + "\"";
        gst_caps_unref(caps);
    } else {
        what = "no caps, a buffer of " + std::to_string(size) + " bytes";
        constexpr gsize kShown = 16;
        for (gsize i = 0; i < size && i < kShown; i++) {
            // Exactly one space, two hex digits and the terminator.
            char hex[4];
            g_snprintf(hex, sizeof(hex), " %02x", data[i]);
            what += (i == 0 ? ":" : "") + std::string(hex);
        }
        if (size > kShown)
            what += " ...";
    }
    return what;
}

void Unframed(OxuFrameSink* sink, const GstMapInfo& map, const char* path, int line)
{
    if (!sink)
        return;
    // The two flags differ in reach: a good buffer clears this one, while nothing here clears the
    // warned one. Bad, bad, good, bad therefore prints two lines but posts one warning.
    if (!sink->unframed_run)
        printf("%s--%d %d\n", path, line, static_cast<int>(OXU_FRAME_HEADER_SIZE));
    sink->unframed_run = TRUE;
    if (sink->unframed_warned)
        return;
    sink->unframed_warned = TRUE;
    std::string what = Arrived(sink, map.data, map.size);
    GST_ELEMENT_WARNING(sink, STREAM, WRONG_TYPE,
                        ("The input is not in the framing that oxuvesksrc and oxuveskmp4src produce, the only one "
                         "the sink takes: buffers are dropped (%s)",
                         what.c_str()),
                        ("a buffer of %" G_GSIZE_FORMAT " bytes does not start with a 32-byte header whose length "
                         "word is the size of the rest",
                         map.size));
}

} // namespace

OxuFramedBuffer::OxuFramedBuffer(GstBuffer* buffer, OxuFrameSink* sink, const char* path, int line) : buffer_(buffer)
{
    mapped_ = gst_buffer_map(buffer_, &map_, GST_MAP_READ);
    if (!mapped_)
        return;
    // Must precede the header read, which needs all 32 bytes, and keeps the subtraction below from
    // wrapping.
    if (map_.size < OXU_FRAME_HEADER_SIZE) {
        Unframed(sink, map_, path, line);
        return;
    }
    OxuFrameHeader h = OxuFrameHeaderRead(map_.data);
    // A 1032-byte buffer has to carry length 1000; a bare header with length 0 passes as an empty
    // frame.
    if (static_cast<guint64>(h.length) != static_cast<guint64>(map_.size - OXU_FRAME_HEADER_SIZE)) {
        Unframed(sink, map_, path, line);
        return;
    }
    if (sink)
        sink->unframed_run = FALSE;
    frame_.type = h.type;
    frame_.subtype = h.subtype;
    frame_.seconds = h.seconds;
    frame_.milliseconds = h.milliseconds;
    // No payload is copied, so the frame is usable only while this object keeps the buffer mapped.
    frame_.data = map_.data + OXU_FRAME_HEADER_SIZE;
    frame_.size = h.length;
    frame_.capacity = h.length;
    frame_.extra = h.extra;
    frame_.extra2 = 0;
    frame_.buffer = buffer_;
    frame_.bufferOffset = OXU_FRAME_HEADER_SIZE;
    valid_ = true;
}

OxuFramedBuffer::~OxuFramedBuffer()
{
    // Also covers buffers that were mapped but then failed the header check.
    if (mapped_)
        gst_buffer_unmap(buffer_, &map_);
}
