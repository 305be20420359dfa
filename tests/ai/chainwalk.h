#pragma once
// Walks the chain of a detection sub-pipeline link by link, from its app
// source over the tee into each branch, and feeds a sub-pipeline or a front.

#include <gst/gst.h>
#include <functional>
#include <string>
#include <vector>

#include "gst/ai/oxutargetdetectgstpl.h"
#include "gst/oxufrontsink.h"

namespace oxutest {

std::string FactoryName(GstElement* e);
std::vector<std::string> Names(const std::vector<GstElement*>& elements);
// The first element made by `factory`, or null.
GstElement* Find(const std::vector<GstElement*>& elements, const std::string& factory);

struct Built {
    std::vector<GstElement*> main;                  // appsrc ... tee
    std::vector<std::vector<GstElement*>> branches; // behind the tee, in pad order
    int children = 0;                               // elements in the pipeline
};

Built Walk(OxuTargetDetectGstPl& pl);

// Pushes a media-information frame naming `codec`.
void PushInfo(OxuTargetDetectGstPl& pl, uint32_t codec);
// A feed (for PacedFeeder) that hands each framed buffer to `target`'s
// PushFrame, as a sink's render does, and drops it.
template <class Target> std::function<void(GstBuffer*)> FramedInto(Target& target)
{
    return [&target](GstBuffer* buffer) {
        {
            OxuFramedBuffer framed(buffer, "", 0);
            if (framed.Valid())
                target.PushFrame(framed.Frame());
        }
        gst_buffer_unref(buffer);
    };
}

} // namespace oxutest
