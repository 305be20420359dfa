// Target detection where DL Streamer is not installed (this program runs
// without any gva* factory on its plug-in path): each missing factory is named
// once on standard error, nothing is built, frames are dropped, and the
// watchdog goes on rebuilding.

#include <gtest/gtest.h>
#include <atomic>
#include <ctime>
#include <string>
#include <vector>

#include "gst/ai/oxutargetdetect.h"
#include "gst/ai/oxutargetdetectgstpl.h"
#include "tests/common/framebuilder.h"
#include "tests/common/outputcapture.h"
#include "tests/common/waituntil.h"

namespace {

const char* const kNoBus = "unix:path=/nonexistent/oxu-test-bus";
const char* const kTeardown = "[tav] pipeline set to destroy";

class NoCallback : public OxuTargetDetectFrameCallback {
public:
    void Online(bool) override {}
    void AiMsg(std::string&, std::string&) override { events++; }
    std::atomic<int> events{0};
};

TEST(TargetDetectWithoutDlStreamer, MissingFactoriesNamedOnceNothingBuiltWatchdogKeepsTrying)
{
    ASSERT_EQ(gst_element_factory_find("gvadetect"), nullptr) << "this program must run without DL Streamer";
    oxutest::StderrCapture err;
    oxutest::StdoutCapture out;
    std::vector<uint8_t> info = oxutest::MakeMediaInfo(OXU_CODEC_H264, 1280, 720);
    std::vector<uint8_t> key = oxutest::MakeKeyPayload(OXU_CODEC_H264, 1280, 720, {0, 0, 0, 1, 0x65, 0x88});
    {
        NoCallback callback;
        OxuTargetDetectGstPl pl({TAV_ENGINE_DEFAULT, "/opt/app", "2.0", OXU_TARGET_VEHICLE, true}, callback);
        __VideoFrame f = oxutest::MakeVideoFrame(OXU_FRAME_MEDIAINFO, OXU_SUBTYPE_MEDIAINFO, info);
        EXPECT_EQ(pl.PushFrame(f), 1u);
        EXPECT_EQ(GST_BIN_NUMCHILDREN(GST_BIN(pl.GetPipeline().GetPipeline())), 0) << "nothing is built";
        f = oxutest::MakeVideoFrame(OXU_FRAME_VIDEO, OXU_SUBTYPE_KEY, key);
        EXPECT_EQ(pl.PushFrame(f), 0u) << "video without a chain is dropped";
    }

    // A front whose watchdog clock the test moves: every stall limit passed is one rebuild.
    std::atomic<time_t> now{1000};
    OxuFrontTiming timing;
    timing.watch.now = [&now] { return now.load(); };
    {
        OxuTargetDetect front("/opt/app", kNoBus, "ai_nofactory", OXU_TARGET_FACE, false, "2.0", timing);
        __VideoFrame f = oxutest::MakeVideoFrame(OXU_FRAME_MEDIAINFO, OXU_SUBTYPE_MEDIAINFO, info);
        front.PushFrame(f);
        for (int rebuilds = 1; rebuilds <= 3; rebuilds++) {
            now += 7;
            EXPECT_TRUE(
                oxutest::WaitUntil([&] { return oxutest::CountLines(out.Text(), kTeardown) >= 1 + rebuilds; }, 20000))
                << "rebuild " << rebuilds;
            f = oxutest::MakeVideoFrame(OXU_FRAME_VIDEO, OXU_SUBTYPE_KEY, key);
            front.PushFrame(f);
        }
    }
    std::string text = err.Text();
    for (const char* factory : {"gvadetect", "gvaclassify", "gvatrack", "gvametaconvert"})
        EXPECT_EQ(oxutest::CountText(text, std::string("missing element factory \"") + factory + "\""), 1)
            << factory << "\n"
            << text;
}

} // namespace
