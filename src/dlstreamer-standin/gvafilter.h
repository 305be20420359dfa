#pragma once
// What the five stand-in elements share: in-place video filters on BGRx of any
// size and rate. Four of them only read the pixels and write metas.

#include <gst/video/video.h>

#include <exception>

// Adds the BGRx pad templates and the element metadata.
void GvaFilterClassInit(GstElementClass* klass, const char* longname, const char* description);

// A frame mapped for reading with the negotiated format, unmapped when it goes.
class GvaReadFrame {
public:
    // Logs when the frame cannot be mapped.
    GvaReadFrame(GstVideoFilter* filter, GstBuffer* buffer);
    ~GvaReadFrame();
    GvaReadFrame(const GvaReadFrame&) = delete;
    GvaReadFrame& operator=(const GvaReadFrame&) = delete;

    bool Mapped() const { return mapped_; }
    GstVideoFrame* Frame() { return &frame_; }

private:
    GstVideoFrame frame_;
    bool mapped_;
};

// Posts the WARNING for a dropped frame the first time (`warned` is the element's).
void GvaFilterDropped(GstElement* element, bool* warned, const char* what);

// Runs the work of one frame: no exception leaves a GStreamer callback. A
// throw (OpenCV's, the standard library's) drops the frame.
template <class Work> GstFlowReturn GvaFilterRun(GstElement* element, bool* warned, Work&& work) noexcept
{
    try {
        return work();
    } catch (const std::exception& e) {
        GvaFilterDropped(element, warned, e.what());
    } catch (...) {
        GvaFilterDropped(element, warned, "an exception of unknown type");
    }
    return GST_BASE_TRANSFORM_FLOW_DROPPED;
}
