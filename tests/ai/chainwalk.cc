/*
 * Turns a built pipeline into lists of element pointers that tests can compare with an expected
 * chain. Walk finds the app source among the children, follows the links to the tee and then does
 * the same from each tee pad. The pointers are borrowed, so they must not be used after the
 * sub-pipeline is gone. PushInfo comes before Walk, since its frame is what makes the chain get
 * built.
 */
#include "tests/ai/chainwalk.h"

#include <gtest/gtest.h>

#include "tests/common/framebuilder.h"

namespace oxutest {

namespace {

GstElement* PeerElement(GstPad* src)
{
    // The peer pad and its parent each arrive with a reference of their own, and both are dropped
    // here. An unlinked pad gives null, which ends the walk in Follow.
    GstPad* peer = gst_pad_get_peer(src);
    if (!peer)
        return nullptr;
    GstElement* e = gst_pad_get_parent_element(peer);
    gst_object_unref(peer);
    if (e)
        gst_object_unref(e); // the pipeline holds it
    return e;
}

// The elements from `e` on along the "src" pads, up to and with a tee or the end.
std::vector<GstElement*> Follow(GstElement* e)
{
    std::vector<GstElement*> out;
    while (e) {
        out.push_back(e);
        if (FactoryName(e) == "tee")
            break;
        // A sink has no "src" pad, so the list ends with it.
        GstPad* src = gst_element_get_static_pad(e, "src");
        if (!src)
            break;
        e = PeerElement(src);
        gst_object_unref(src);
    }
    return out;
}

} // namespace

std::string FactoryName(GstElement* e)
{
    GstElementFactory* f = gst_element_get_factory(e);
    return f ? GST_OBJECT_NAME(f) : "?";
}

std::vector<std::string> Names(const std::vector<GstElement*>& elements)
{
    std::vector<std::string> out;
    for (GstElement* e : elements)
        out.push_back(FactoryName(e));
    return out;
}

GstElement* Find(const std::vector<GstElement*>& elements, const std::string& factory)
{
    for (GstElement* e : elements)
        if (FactoryName(e) == factory)
            return e;
    return nullptr;
}

Built Walk(OxuTargetDetectGstPl& pl)
{
    Built b;
    GstBin* bin = GST_BIN(pl.GetPipeline().GetPipeline());
    b.children = GST_BIN_NUMCHILDREN(bin);
    GstElement* appsrc = nullptr;
    for (GList* l = bin->children; l; l = l->next)
        if (FactoryName(GST_ELEMENT(l->data)) == "appsrc")
            appsrc = GST_ELEMENT(l->data);
    if (!appsrc)
        return b;
    b.main = Follow(appsrc);
    // Follow puts its starting element first, so the list is never empty here.
    GstElement* tee = b.main.back();
    for (GList* l = tee->srcpads; l; l = l->next)
        b.branches.push_back(Follow(PeerElement(GST_PAD(l->data))));
    return b;
}

void PushInfo(OxuTargetDetectGstPl& pl, uint32_t codec)
{
    std::vector<uint8_t> info = MakeMediaInfo(codec, 1280, 720);
    __VideoFrame f = MakeVideoFrame(OXU_FRAME_MEDIAINFO, OXU_SUBTYPE_MEDIAINFO, info);
    EXPECT_EQ(pl.PushFrame(f), 1u);
}

} // namespace oxutest
