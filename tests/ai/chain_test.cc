// The chain the detection sub-pipeline builds on a media-information frame,
// walked link by link: the elements in order, the classifier of the vehicle
// target behind the tracker, the branches behind the tee and the settings.

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "gst/ai/oxutargetdetectgstpl.h"
#include "tests/common/approot.h"
#include "tests/ai/chainwalk.h"
#include "tests/common/framebuilder.h"

namespace {

// Builds real detection pipelines from small configurations, pushes one media-information frame
// into each and inspects the elements that result, without sending any video. Every case makes its
// own OxuTargetDetectGstPl and must push the frame before looking, because the codec named there
// decides the parser and decoder. Walk then yields the main chain up to the tee and the branches
// behind it, which are compared by factory name, by property and by caps text. The callback does
// nothing, since the checks concern structure and settings, not events.
class NoCallback : public OxuTargetDetectFrameCallback {
public:
    void Online(bool) override {}
    void AiMsg(std::string&, std::string&) override {}
};

// g_object_get hands back an allocated copy of the string, so it is freed here once copied. An
// unset property becomes "(null)", because a std::string can't be built from a null pointer.
std::string Str(GstElement* e, const char* property)
{
    gchar* v = nullptr;
    g_object_get(e, property, &v, nullptr);
    std::string s = v ? v : "(null)";
    g_free(v);
    return s;
}

class TargetDetectChain : public ::testing::Test {
protected:
    oxutest::AppRoot root;
    NoCallback callback;
    // A fatal failure here keeps the test body from running without the model files.
    void SetUp() override { ASSERT_TRUE(root.Ok()); }
    __OxuTargetDetectConf Conf(__OxuTargetDetectType target, const char* fps)
    {
        // The closing false turns display off, which is why the tests expect a single branch
        // behind the tee.
        return {TAV_ENGINE_DEFAULT, root.Path(), fps, target, false};
    }
};

TEST_F(TargetDetectChain, ElementsInOrderWithTheClassifierBehindTheTrackerForVehicles)
{
    const std::vector<std::string> result = {"queue",      "gvametaconvert", "videoconvert",
                                             "capsfilter", "avenc_mjpeg",    "appsink"};
    // The last row casts 9 to a target and expects what the person-and-vehicle row gets: detector
    // 0001 and no classifier.
    const struct {
        __OxuTargetDetectType target;
        uint32_t codec;
        const char* parser;
        const char* decoder;
        const char* detectorCode;
        bool classifier;
    } rows[] = {
        {OXU_TARGET_FACE, OXU_CODEC_H264, "h264parse", "avdec_h264", "0002", false},
        {OXU_TARGET_VEHICLE, OXU_CODEC_H265, "h265parse", "avdec_h265", "0004", true},
        {OXU_TARGET_PERSON_VEHICLE, OXU_CODEC_H264, "h264parse", "avdec_h264", "0001", false},
        {static_cast<__OxuTargetDetectType>(9), OXU_CODEC_H264, "h264parse", "avdec_h264", "0001", false},
    };
    for (const auto& r : rows) {
        OxuTargetDetectGstPl pl(Conf(r.target, "2.0"), callback);
        oxutest::PushInfo(pl, r.codec);
        oxutest::Built b = oxutest::Walk(pl);
        // "parser" and "decoder" are placeholders at indexes 1 and 3, overwritten from the row
        // just below.
        std::vector<std::string> main = {"appsrc",       "parser",     "oxucounter", "decoder",
                                         "videorate",    "capsfilter", "videoscale", "capsfilter",
                                         "videoconvert", "capsfilter", "gvadetect",  "gvatrack"};
        main[1] = r.parser;
        main[3] = r.decoder;
        if (r.classifier)
            main.push_back("gvaclassify");
        main.push_back("tee");
        EXPECT_EQ(oxutest::Names(b.main), main) << "target " << r.target;
        // Fatal, because branches[0] is indexed right after.
        ASSERT_EQ(b.branches.size(), 1u) << "one tee pad without display";
        EXPECT_EQ(oxutest::Names(b.branches[0]), result);
        // A face row counts 13 main elements and 6 in the branch, 19 in all; the vehicle row has
        // 20. An element left unlinked in the bin would raise the count though the walk can't
        // reach it.
        EXPECT_EQ(b.children, int(main.size() + result.size())) << "nothing else in the pipeline";

        GstElement* detector = oxutest::Find(b.main, "gvadetect");
        EXPECT_EQ(Str(detector, "model"), root.Model(r.detectorCode));
        EXPECT_EQ(Str(detector, "model-proc"), root.ModelProc(r.detectorCode));
        EXPECT_EQ(Str(detector, "device"), "CPU");
        // Starts at a value other than the expected one, so a read that sets nothing fails the
        // check; the variables below do the same.
        gint batch = 0;
        g_object_get(detector, "batch-size", &batch, nullptr);
        EXPECT_EQ(batch, 1);
        // Rows without a classifier skip this block; its presence or absence is already settled by
        // the name comparison above.
        if (GstElement* classifier = oxutest::Find(b.main, "gvaclassify")) {
            EXPECT_EQ(Str(classifier, "model"), root.Model("0003"));
            EXPECT_EQ(Str(classifier, "model-proc"), root.ModelProc("0003"));
            guint interval = 1;
            g_object_get(classifier, "reclassify-interval", &interval, nullptr);
            EXPECT_EQ(interval, 0u);
        }
        gboolean live = FALSE, qos = TRUE, sync = TRUE;
        // Must be 64 bits wide, since g_object_get writes through the pointer by the property's
        // own type.
        guint64 maxBuffers = 0;
        g_object_get(b.main[0], "is-live", &live, "max-buffers", &maxBuffers, nullptr);
        EXPECT_TRUE(live);
        EXPECT_EQ(maxBuffers, 3u);
        g_object_get(b.main[3], "qos", &qos, nullptr);
        EXPECT_FALSE(qos) << "the decoder's QoS is off";
        g_object_get(b.branches[0].back(), "sync", &sync, nullptr);
        EXPECT_FALSE(sync);
    }
}

// The caps of the rate, size and format filters, in chain order.
std::vector<std::string> FilterCaps(const oxutest::Built& b)
{
    std::vector<std::string> out;
    for (GstElement* e : b.main) {
        if (oxutest::FactoryName(e) != "capsfilter")
            continue;
        GstCaps* caps = nullptr;
        // The caps come with a reference of their own, dropped at the end of the pass.
        g_object_get(e, "caps", &caps, nullptr);
        gchar* text = gst_caps_to_string(caps);
        out.push_back(text);
        g_free(text);
        gst_caps_unref(caps);
    }
    return out;
}

TEST_F(TargetDetectChain, FiltersFixTheRateThenTheSizeThenBgrx)
{
    // "0.5" expects 0/1, so its fraction is dropped rather than replaced by a default, while "abc"
    // and "-1" expect 5/1.
    const struct {
        const char* fps;
        const char* rate;
    } rows[] = {{"0.5", "0/1"}, {"2.0", "2/1"}, {"25.0", "25/1"}, {"", "5/1"}, {"abc", "5/1"}, {"-1", "5/1"}};
    for (const auto& r : rows) {
        OxuTargetDetectGstPl pl(Conf(OXU_TARGET_FACE, r.fps), callback);
        oxutest::PushInfo(pl, OXU_CODEC_H264);
        // Comparing whole vectors checks the number and order of the filters as well as their
        // text.
        std::vector<std::string> expected = {std::string("video/x-raw, framerate=(fraction)") + r.rate,
                                             "video/x-raw, width=(int)1280, height=(int)720",
                                             "video/x-raw, format=(string)BGRx"};
        EXPECT_EQ(FilterCaps(oxutest::Walk(pl)), expected) << "\"" << r.fps << "\"";
    }
}

TEST_F(TargetDetectChain, CodecsWithoutAChainBuildNothing)
{
    for (uint32_t codec : {OXU_CODEC_VP9, OXU_CODEC_AV1, OXU_CODEC_NONE}) {
        OxuTargetDetectGstPl pl(Conf(OXU_TARGET_FACE, "2.0"), callback);
        oxutest::PushInfo(pl, codec);
        EXPECT_EQ(GST_BIN_NUMCHILDREN(GST_BIN(pl.GetPipeline().GetPipeline())), 0) << codec;
    }
}

} // namespace
