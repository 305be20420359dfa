#pragma once
// Walks the chain of a detection sub-pipeline link by link, from its app
// source over the tee into each branch.

#include <gst/gst.h>
#include <string>
#include <vector>

#include "gst/ai/oxutargetdetectgstpl.h"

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

} // namespace oxutest
