/*
 * Carries reports from elements to bus handlers: each poster packs a kind and its values into a
 * structure for one helper to post, and a handler calls OxuMessageType to sift out foreign
 * messages and get the kind.
 */
#include "gst/common/oxumessage.h"

// Ownership of the structure moves into the message and on to the bus, so callers free nothing;
// FALSE means it could not be posted, as when the element has no bus.
static gboolean post(GstElement* element, GstStructure* s)
{
    return gst_element_post_message(element, gst_message_new_element(GST_OBJECT_CAST(element), s));
}

gboolean OxuPostIdle(GstElement* element)
{
    return post(element, gst_structure_new(OXU_MESSAGE_NAME, "type", G_TYPE_STRING, OXU_MESSAGE_IDLE, nullptr));
}

gboolean OxuPostCounter(GstElement* element, const char* fps, const char* bitrate)
{
    return post(element, gst_structure_new(OXU_MESSAGE_NAME, "type", G_TYPE_STRING, OXU_MESSAGE_COUNTER, "oxufps",
                                           G_TYPE_STRING, fps, "oxubitrate", G_TYPE_STRING, bitrate, nullptr));
}

gboolean OxuPostPbEvent(GstElement* element, const char* text)
{
    return post(element, gst_structure_new(OXU_MESSAGE_NAME, "type", G_TYPE_STRING, OXU_MESSAGE_PBEVENT, "msg",
                                           G_TYPE_STRING, text, nullptr));
}

gboolean OxuPostDisp(GstElement* element)
{
    return post(element, gst_structure_new(OXU_MESSAGE_NAME, "type", G_TYPE_STRING, OXU_MESSAGE_DISP, "oxustatus",
                                           G_TYPE_BOOLEAN, TRUE, nullptr));
}

const char* OxuMessageType(GstMessage* message)
{
    if (!message || GST_MESSAGE_TYPE(message) != GST_MESSAGE_ELEMENT)
        return nullptr;
    const GstStructure* s = gst_message_get_structure(message);
    if (!s || !gst_structure_has_name(s, OXU_MESSAGE_NAME))
        return nullptr;
    // The string belongs to the message and must not be used after the message is released.
    return gst_structure_get_string(s, "type");
}
