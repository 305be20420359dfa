// The display branch on an Xvfb server of the test's own, which offers no Xv
// port: with "display" the tee feeds the result branch first and then
// gvawatermark into ximagesink, whose window shows the boxes while the events
// go on; without it there is one branch and no window.

#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <vector>

#include "tests/ai/aiclip.h"
#include "tests/ai/chainwalk.h"
#include "tests/common/buswarnings.h"
#include "tests/common/approot.h"
#include "tests/common/outputcapture.h"
#include "tests/common/pacedfeeder.h"
#include "tests/common/waituntil.h"
#include "tests/common/xserver.h"

// Last: Xlib defines macros that clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

class CountingCallback : public OxuTargetDetectFrameCallback {
public:
    void Online(bool) override {}
    void AiMsg(std::string& json, std::string&) override
    {
        events++;
        if (json.find("\"face\"") != std::string::npos)
            faces++;
    }
    std::atomic<int> events{0};
    std::atomic<int> faces{0};
};

// What the X server shows, through a connection of the test's own.
class Screen {
public:
    explicit Screen(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
    ~Screen()
    {
        if (dpy_)
            XCloseDisplay(dpy_);
    }
    bool Open() const { return dpy_ != nullptr; }

    size_t Windows() const
    {
        Window root, parent, *children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &n))
            return 0;
        if (children)
            XFree(children);
        return n;
    }

    // Pixels of a box colour (one channel full, another empty): neither the
    // drawn face nor its background has any.
    int BoxPixels() const
    {
        const int w = DisplayWidth(dpy_, DefaultScreen(dpy_)), h = DisplayHeight(dpy_, DefaultScreen(dpy_));
        XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), 0, 0, w, h, AllPlanes, ZPixmap);
        if (!img)
            return 0;
        int n = 0;
        for (int y = 0; y < h; y += 2) {
            for (int x = 0; x < w; x += 2) {
                unsigned long p = XGetPixel(img, x, y);
                int c[3] = {int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)};
                bool full = c[0] >= 240 || c[1] >= 240 || c[2] >= 240;
                bool empty = c[0] <= 15 || c[1] <= 15 || c[2] <= 15;
                n += full && empty;
            }
        }
        XDestroyImage(img);
        return n;
    }

private:
    Display* dpy_;
};

class AiDisplay : public ::testing::Test {
protected:
    oxutest::XServer x;
    oxutest::AppRoot root;
    void SetUp() override { ASSERT_TRUE(root.Ok()); }
};

TEST_F(AiDisplay, ResultBranchFirstThenTheWatermarkedWindowWhileEventsGoOn)
{
    const std::vector<std::string> result = {"queue",      "gvametaconvert", "videoconvert",
                                             "capsfilter", "avenc_mjpeg",    "appsink"};
    const std::vector<std::string> shown = {"queue", "gvawatermark", "videoconvert", "ximagesink"};
    oxutest::FaceMotion motion;
    motion.frames = motion.faceFrames = 100;
    motion.toX = 600; // inside the 640x480 screen
    oxutest::EncodedClip clip = oxutest::FaceClip(motion);
    ASSERT_EQ(clip.units.size(), size_t(motion.frames));
    // One connection for the whole test: a server left without clients resets.
    Screen screen(x.Display());
    ASSERT_TRUE(screen.Open());
    for (bool display : {true, false}) {
        const size_t windowsBefore = screen.Windows();
        CountingCallback callback;
        oxutest::StdoutCapture out;
        OxuTargetDetectGstPl pl({TAV_ENGINE_DEFAULT, root.Path(), "5.0", OXU_TARGET_FACE, display}, callback);
        oxutest::PushInfo(pl, OXU_CODEC_H264);
        oxutest::Built b = oxutest::Walk(pl);
        ASSERT_EQ(b.branches.size(), display ? 2u : 1u) << "display " << display;
        EXPECT_EQ(oxutest::Names(b.branches[0]), result) << "the result branch has the first pad";
        if (display) {
            EXPECT_EQ(oxutest::Names(b.branches[1]), shown);
            EXPECT_NE(out.Text().find("display sink: videoconvert ! ximagesink"), std::string::npos) << out.Text();
        }
        {
            oxutest::PacedFeeder feeder([&pl](GstBuffer* b) { oxutest::PushFramed(pl, b); },
                                        oxutest::FrameClip(clip, 1700000000, 0));
            EXPECT_TRUE(oxutest::WaitUntil([&] { return callback.faces >= 10; }, 30000)) << "display " << display;
            if (display) {
                EXPECT_TRUE(oxutest::WaitUntil([&] { return screen.BoxPixels() > 50; }, 10000));
            }
        }
        EXPECT_EQ(screen.Windows(), windowsBefore + (display ? 1 : 0)) << "display " << display;
        if (!display) {
            EXPECT_EQ(screen.BoxPixels(), 0);
        }
    }
}

} // namespace
