#pragma once
// The "oxu" family of element messages: a structure named "oxu" whose string
// field "type" says what it reports.

#include <gst/gst.h>

#define OXU_MESSAGE_NAME "oxu"
#define OXU_MESSAGE_IDLE "oxuidle"
#define OXU_MESSAGE_COUNTER "oxucounter"
#define OXU_MESSAGE_PBEVENT "pbevent"
#define OXU_MESSAGE_DISP "disp"

// Posters: each posts an element message whose source is `element`.
gboolean OxuPostIdle(GstElement* element);
gboolean OxuPostCounter(GstElement* element, const char* fps, const char* bitrate);
gboolean OxuPostPbEvent(GstElement* element, const char* text);
gboolean OxuPostDisp(GstElement* element);

// The "type" of an "oxu" message, or null when the message is not of the
// family (not an element message, another structure name, no string "type").
const char* OxuMessageType(GstMessage* message);
