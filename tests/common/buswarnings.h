#pragma once
// WARNING messages as a test reads them, and an element that posts a front's
// warnings the way its frame sink does.

#include <gst/gst.h>
#include <string>
#include <vector>

#include "gst/common/oxusinkwarnings.h"
#include "gst/oxufrontsink.h"

namespace oxutest {

struct BusWarning {
    GQuark domain;
    int code;
    std::string text;
    std::string debug;
};

// Takes the WARNING messages on `bus`, waiting at most `wait` for the first.
void TakeWarnings(GstBus* bus, std::vector<BusWarning>& into, GstClockTime wait = 0);

// A sink's stand-in: posts what a front's sub-pipelines left to warn of onto a bus of the test.
class WarningPoster {
public:
    WarningPoster();
    ~WarningPoster();
    WarningPoster(const WarningPoster&) = delete;
    WarningPoster& operator=(const WarningPoster&) = delete;

    // Posts what `warnings` holds; every warning posted so far.
    const std::vector<BusWarning>& Take(OxuSinkWarnings& warnings);

private:
    GstElement* element_;
    GstBus* bus_;
    std::vector<BusWarning> taken_;
};

// Hands a framed buffer to a front (or a sub-pipeline) as its sink's render does, and drops it.
template <class Front> void PushFramed(Front& front, GstBuffer* buffer)
{
    {
        OxuFramedBuffer framed(buffer);
        if (framed.Valid())
            front.PushFrame(framed.Frame());
    }
    gst_buffer_unref(buffer);
}

} // namespace oxutest
