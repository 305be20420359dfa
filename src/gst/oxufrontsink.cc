/*
 * Does the type-independent work of the front sinks: it stores and reads string settings, words
 * the messages about an absent or failed front, and turns a GstBuffer into a frame.
 * OxuFrontSinkUnset gathers its text under the object lock, and OxuFrontSinkWarnUnset posts it
 * once the lock is released. An OxuFramedBuffer must outlive the use of its frame, whose data
 * points into the mapping.
 */
#include "gst/oxufrontsink.h"

#include <cstdio>

void OxuFrontSinkStoreString(gchar** field, const GValue* value)
{
    g_free(*field);
    *field = g_value_dup_string(value);
}

bool OxuFrontSinkGetString(GstObject* sink, gchar** field, GValue* value)
{
    if (!field)
        return false;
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
        // Only null counts as unset, so a property holding an empty string is not listed.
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

OxuFramedBuffer::OxuFramedBuffer(GstBuffer* buffer, const char* path, int line) : buffer_(buffer)
{
    mapped_ = gst_buffer_map(buffer_, &map_, GST_MAP_READ);
    if (!mapped_)
        return;
    if (map_.size < OXU_FRAME_HEADER_SIZE) {
        printf("%s--%d %d\n", path, line, static_cast<int>(OXU_FRAME_HEADER_SIZE));
        return;
    }
    OxuFrameHeader h = OxuFrameHeaderRead(map_.data);
    // The match must be exact: a 132-byte buffer needs a length of 100. The subtraction cannot
    // wrap, because shorter buffers returned above.
    if (static_cast<guint64>(h.length) != static_cast<guint64>(map_.size - OXU_FRAME_HEADER_SIZE)) {
        printf("%s--%d %d\n", path, line, static_cast<int>(OXU_FRAME_HEADER_SIZE));
        return;
    }
    frame_.type = h.type;
    frame_.subtype = h.subtype;
    frame_.seconds = h.seconds;
    frame_.milliseconds = h.milliseconds;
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
    // Tests mapped_ rather than valid_, because a buffer with a rejected header is still mapped.
    if (mapped_)
        gst_buffer_unmap(buffer_, &map_);
}
