#pragma once
// What the five stand-in elements share: in-place video filters on BGRx of any
// size and rate. Four of them only read the pixels and write metas.

#include <gst/video/video.h>

// Adds the BGRx pad templates and the element metadata.
void GvaFilterClassInit(GstElementClass* klass, const char* longname, const char* description);

// Maps the frame for reading with the negotiated format; false (and logged) when it cannot.
bool GvaFilterMapRead(GstVideoFilter* filter, GstBuffer* buffer, GstVideoFrame* frame);
