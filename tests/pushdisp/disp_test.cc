// Display: the sink's "disp" message, the sub-pipeline's drops and its
// silence towards the front, and the picture drawn into a window of the test
// on an Xvfb server started by the fixture.

#include <gst/app/gstappsrc.h>
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gst/common/oxumessage.h"
#include "gst/display/oxudisp.h"
#include "gst/display/oxudispgstpl.h"
#include "gst/gstoxudispsink.h"
#include "tests/common/encodedclip.h"
#include "tests/common/framebuilder.h"
#include "tests/common/mediainfoflood.h"
#include "tests/common/pacedfeeder.h"
#include "tests/common/waituntil.h"
#include "tests/common/xserver.h"

// Last: Xlib defines macros that clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Bool
#undef Status

namespace {

using namespace std::chrono_literals;

OxuDisp* Front(GstElement* sink)
{
    return reinterpret_cast<GstOxudispSink*>(sink)->front;
}

// How many "disp" messages with "oxustatus" TRUE wait on `bus`; any other
// "disp" message fails the test.
int PopDispMessages(GstBus* bus)
{
    int n = 0;
    while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ELEMENT)) {
        const char* type = OxuMessageType(m);
        if (type && std::strcmp(type, OXU_MESSAGE_DISP) == 0) {
            gboolean status = FALSE;
            EXPECT_TRUE(gst_structure_get_boolean(gst_message_get_structure(m), "oxustatus", &status));
            EXPECT_TRUE(status);
            n++;
        }
        gst_message_unref(m);
    }
    return n;
}

class DispTest : public ::testing::Test {
protected:
    oxutest::XServer x;
};

TEST_F(DispTest, Identity)
{
    GstElementFactory* factory = gst_element_factory_find("oxudispsink");
    ASSERT_NE(factory, nullptr);
    EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_LONGNAME), "oxuoxudispsink");
    EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_DESCRIPTION), "video sink");
    gst_object_unref(factory);

    GstElement* sink = gst_element_factory_make("oxudispsink", nullptr);
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "window-handle");
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->param_id, 11u);
    EXPECT_EQ(G_PARAM_SPEC_VALUE_TYPE(spec), G_TYPE_POINTER);
    EXPECT_STREQ(g_param_spec_get_nick(spec), "windows handle");
    EXPECT_STREQ(g_param_spec_get_blurb(spec), "Display windows handle");
    EXPECT_TRUE(spec->flags & G_PARAM_WRITABLE);
    EXPECT_FALSE(spec->flags & G_PARAM_READABLE) << "the handle is write-only";
    EXPECT_EQ(g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "busaddr"), nullptr);
    EXPECT_EQ(Front(sink), nullptr) << "setting nothing builds nothing";
    g_object_set(sink, "window-handle", GSIZE_TO_POINTER(0x1234), nullptr);
    EXPECT_EQ(Front(sink), nullptr) << "the handle alone builds nothing";
    gst_object_unref(sink);
}

// Frame kinds of a sequence: I media information, K key frame, P other
// frame, B a buffer with a bad header, V a video frame with subtype 4.
GstBuffer* Make(char kind)
{
    const std::vector<uint8_t> coded = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
    switch (kind) {
    case 'I':
        return oxutest::MakeFrameBuffer({OXU_FRAME_MEDIAINFO, OXU_SUBTYPE_MEDIAINFO},
                                        oxutest::MakeMediaInfo(OXU_CODEC_H264, 320, 240));
    case 'K':
        return oxutest::MakeFrameBuffer({OXU_FRAME_VIDEO, OXU_SUBTYPE_KEY},
                                        oxutest::MakeKeyPayload(OXU_CODEC_H264, 320, 240, coded));
    case 'P':
        return oxutest::MakeFrameBuffer({OXU_FRAME_VIDEO, OXU_SUBTYPE_OTHER}, coded);
    case 'V':
        return oxutest::MakeFrameBuffer({OXU_FRAME_VIDEO, OXU_SUBTYPE_MEDIAINFO},
                                        oxutest::MakeMediaInfo(OXU_CODEC_H264, 320, 240));
    default: // 'B'
        return gst_buffer_new_allocate(nullptr, 10, nullptr);
    }
}

TEST_F(DispTest, StatusMessageOnceAtTheFirstKeyFrameAfterMediaInformation)
{
    struct Row {
        const char* frames;
        int postedAt; // index of the frame that posts the message, -1 for none
    };
    const Row rows[] = {
        {"KKPK", -1},   // no media information: nothing
        {"KIPKIKK", 3}, // the first key frame after it, once in the element's life
        {"IIPPK", 4},   // non-key frames do not count
        {"BKIK", 3},    // a bad header sets nothing
        {"VK", 1},      // subtype 4 counts whatever the type
        {"PVPK", 3},
    };
    for (const Row& r : rows) {
        GstHarness* h = gst_harness_new("oxudispsink");
        gst_harness_set_src_caps_str(h, "application/x-oxu");
        GstBus* bus = gst_bus_new();
        gst_element_set_bus(h->element, bus);
        int postedAt = -1;
        for (int i = 0; r.frames[i]; i++) {
            EXPECT_EQ(gst_harness_push(h, Make(r.frames[i])), GST_FLOW_OK) << r.frames << " at " << i;
            // The first buffer builds the front whatever it holds, with no handle set.
            EXPECT_NE(Front(h->element), nullptr) << r.frames << " at " << i;
            int n = PopDispMessages(bus);
            EXPECT_LE(n, 1);
            if (n > 0) {
                EXPECT_EQ(postedAt, -1) << r.frames << ": posted twice";
                postedAt = i;
            }
        }
        EXPECT_EQ(postedAt, r.postedAt) << r.frames;
        // Messages left on the bus hold the element: drop them before it goes.
        gst_element_set_bus(h->element, nullptr);
        gst_bus_set_flushing(bus, TRUE);
        gst_object_unref(bus);
        gst_harness_teardown(h);
    }
}

// Stands in for the display front: counts what reaches it.
class CountingCallback : public OxuDispFrameCallback {
public:
    void Online(bool) override { reports++; }
    std::atomic<int> reports{0};
};

// Counts the flow counter's messages on a sub-pipeline's bus.
class CounterWatch : public TavGstBusMsgHandler {
public:
    void OnHandleElement(GstBus*, TavGstMsg* msg) override
    {
        const char* type = OxuMessageType(msg->GetMessage());
        if (type && std::strcmp(type, OXU_MESSAGE_COUNTER) == 0)
            messages++;
    }
    std::atomic<int> messages{0};
};

oxutest::EncodedClip Clip(int frames)
{
    oxutest::ClipSpec spec;
    spec.frames = frames;
    spec.pattern = "smpte";
    return oxutest::EncodeClip(spec);
}

TEST_F(DispTest, KeyFramesNamingNoCodecAreDroppedAndCounterMessagesNeverReachTheFront)
{
    oxutest::EncodedClip clip = Clip(250);
    ASSERT_EQ(clip.units.size(), 250u);
    ASSERT_TRUE(clip.units[0].key);
    CountingCallback callback;
    CounterWatch watch; // outlives the sub-pipeline whose bus it is on
    OxuDispGstPl pl({0, TAV_ENGINE_DISPLAY}, callback);
    pl.GetPipeline().GetBus().AddMessageHandler(&watch);

    auto key = [&](uint32_t codec) { return oxutest::MakeKeyPayload(codec, 320, 240, clip.units[0].data); };
    std::vector<uint8_t> info = oxutest::MakeMediaInfo(OXU_CODEC_H264, 320, 240);
    std::vector<uint8_t> delta = clip.units[1].data;
    std::vector<uint8_t> none = key(OXU_CODEC_NONE);
    std::vector<uint8_t> h264 = key(OXU_CODEC_H264);
    __VideoFrame f = oxutest::MakeVideoFrame(OXU_FRAME_VIDEO, OXU_SUBTYPE_OTHER, delta);
    EXPECT_EQ(pl.PushFrame(f), 0u) << "no chain before the first media-information frame";
    f = oxutest::MakeVideoFrame(OXU_FRAME_MEDIAINFO, OXU_SUBTYPE_MEDIAINFO, info);
    EXPECT_EQ(pl.PushFrame(f), 1u);
    f = oxutest::MakeVideoFrame(OXU_FRAME_VIDEO, OXU_SUBTYPE_KEY, none);
    EXPECT_EQ(pl.PushFrame(f), 0u) << "a key frame naming no codec is dropped";
    f = oxutest::MakeVideoFrame(OXU_FRAME_VIDEO, OXU_SUBTYPE_KEY, h264);
    EXPECT_EQ(pl.PushFrame(f), 1u);

    // The rest of the clip plays in real time; the counter reports the flow
    // on the bus and none of it turns into an alive report.
    {
        oxutest::PacedFeeder feeder(
            [&pl](GstBuffer* b) {
                {
                    GstMapInfo map;
                    gst_buffer_map(b, &map, GST_MAP_READ);
                    OxuFrameHeader h = OxuFrameHeaderRead(map.data);
                    __VideoFrame frame{};
                    frame.type = h.type;
                    frame.subtype = h.subtype;
                    frame.seconds = h.seconds;
                    frame.milliseconds = h.milliseconds;
                    frame.size = h.length;
                    frame.data = map.data + OXU_FRAME_HEADER_SIZE;
                    pl.PushFrame(frame);
                    gst_buffer_unmap(b, &map);
                }
                gst_buffer_unref(b);
            },
            oxutest::FrameClip(clip, 1700000000, 0));
        // Without a control service nothing iterates the default main context,
        // where the counter's tick lives: the application does it.
        EXPECT_TRUE(oxutest::WaitUntil(
            [&] {
                g_main_context_iteration(nullptr, FALSE);
                return watch.messages >= 4;
            },
            20000));
    }
    EXPECT_EQ(callback.reports, 0);
}

// A window of the test's own, away from the corner where a sink's own window opens.
class TestWindow {
public:
    explicit TestWindow(const std::string& display)
    {
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_)
            return;
        Window root = DefaultRootWindow(dpy_);
        unsigned long black = BlackPixel(dpy_, DefaultScreen(dpy_));
        win_ = XCreateSimpleWindow(dpy_, root, 320, 240, 320, 240, 0, black, black);
        XMapWindow(dpy_, win_);
        XSync(dpy_, False);
        before_ = TopLevels();
    }
    ~TestWindow()
    {
        if (!dpy_)
            return;
        XDestroyWindow(dpy_, win_);
        XCloseDisplay(dpy_);
    }
    bool Open() const { return dpy_ != nullptr; }
    Window Id() const { return win_; }

    // True when the window shows more than one colour.
    bool Drawn(Window w) const
    {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy_, w, &a) || a.map_state != IsViewable || a.width < 2 || a.height < 2)
            return false;
        XImage* img = XGetImage(dpy_, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
        if (!img)
            return false;
        unsigned long first = XGetPixel(img, 0, 0);
        bool varied = false;
        for (int y = 0; y < a.height && !varied; y += 4)
            for (int x = 0; x < a.width && !varied; x += 4)
                varied = XGetPixel(img, x, y) != first;
        XDestroyImage(img);
        return varied;
    }
    bool OursDrawn() const { return Drawn(win_); }
    // A digest of what the window shows.
    unsigned long Picture() const
    {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy_, win_, &a))
            return 0;
        XImage* img = XGetImage(dpy_, win_, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
        if (!img)
            return 0;
        unsigned long digest = 0;
        for (int y = 0; y < a.height; y += 2)
            for (int x = 0; x < a.width; x += 2)
                digest = digest * 31 + XGetPixel(img, x, y);
        XDestroyImage(img);
        return digest;
    }
    // True when a top-level window that was not there before shows a picture.
    bool NewWindowDrawn() const
    {
        for (Window w : TopLevels()) {
            bool old = false;
            for (Window b : before_)
                old = old || b == w;
            if (!old && Drawn(w))
                return true;
        }
        return false;
    }

private:
    std::vector<Window> TopLevels() const
    {
        Window root, parent;
        Window* children = nullptr;
        unsigned int n = 0;
        std::vector<Window> out;
        if (XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &n)) {
            out.assign(children, children + n);
            XFree(children);
        }
        return out;
    }

    Display* dpy_ = nullptr;
    Window win_ = 0;
    std::vector<Window> before_;
};

// A new pipeline of appsrc ! oxudispsink.
GstElement* DispPipeline(GstElement*& src, GstElement*& sink)
{
    GstElement* pipeline = gst_pipeline_new(nullptr);
    src = gst_element_factory_make("appsrc", nullptr);
    sink = gst_element_factory_make("oxudispsink", nullptr);
    gst_bin_add_many(GST_BIN(pipeline), src, sink, nullptr);
    gst_element_link(src, sink);
    return pipeline;
}

// appsrc ! oxudispsink, fed in real time.
TEST_F(DispTest, WindowHandleSetBeforeTheFirstBufferIsWhereThePictureGoes)
{
    oxutest::EncodedClip clip = Clip(250);
    ASSERT_EQ(clip.units.size(), 250u);
    enum When { kBefore, kNever, kAfter };
    const struct {
        const char* name;
        When when;
    } rows[] = {{"before", kBefore}, {"never", kNever}, {"after", kAfter}};
    for (const auto& r : rows) {
        TestWindow window(x.Display());
        ASSERT_TRUE(window.Open());
        GstElement *src, *sink;
        GstElement* pipeline = DispPipeline(src, sink);
        gpointer handle = GSIZE_TO_POINTER(static_cast<gsize>(window.Id()));
        if (r.when == kBefore)
            g_object_set(sink, "window-handle", handle, nullptr);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        {
            oxutest::PacedFeeder feeder([src](GstBuffer* b) { gst_app_src_push_buffer(GST_APP_SRC(src), b); },
                                        oxutest::FrameClip(clip, 1700000000, 0));
            if (r.when == kAfter) {
                ASSERT_TRUE(oxutest::WaitUntil([&] { return Front(sink) != nullptr; }, 10000));
                g_object_set(sink, "window-handle", handle, nullptr);
            }
            if (r.when == kBefore) {
                EXPECT_TRUE(oxutest::WaitUntil([&] { return window.OursDrawn(); }, 20000)) << r.name;
                EXPECT_FALSE(window.NewWindowDrawn()) << r.name;
            } else {
                EXPECT_TRUE(oxutest::WaitUntil([&] { return window.NewWindowDrawn(); }, 20000)) << r.name;
                EXPECT_FALSE(window.OursDrawn()) << r.name;
            }
        }
        GstBus* bus = gst_element_get_bus(pipeline);
        EXPECT_EQ(PopDispMessages(bus), 1) << r.name;
        gst_object_unref(bus);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
}

// A server that reconnects at every frame repeats its media information 200
// times while the video flows: the display keeps its one chain, so heap and
// threads stay flat and the picture keeps moving.
TEST_F(DispTest, TwoHundredMediaInformationFramesKeepOneChain)
{
    oxutest::ClipSpec spec;
    spec.frames = 350;
    spec.extra = "horizontal-speed=4";
    oxutest::EncodedClip clip = oxutest::EncodeClip(spec);
    ASSERT_EQ(clip.units.size(), size_t(spec.frames));
    TestWindow window(x.Display());
    ASSERT_TRUE(window.Open());
    GstElement *src, *sink;
    GstElement* pipeline = DispPipeline(src, sink);
    g_object_set(sink, "window-handle", GSIZE_TO_POINTER(static_cast<gsize>(window.Id())), nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    {
        std::vector<GstBuffer*> buffers = oxutest::FrameClip(clip, 1700000000, 0);
        oxutest::MediaInfoFlood flood([src](GstBuffer* b) { gst_app_src_push_buffer(GST_APP_SRC(src), b); },
                                      gst_buffer_ref(buffers[0]), 200);
        oxutest::PacedFeeder feeder([&flood](GstBuffer* b) { flood.Push(b); }, std::move(buffers));
        // Nothing else iterates the default main context, where the counter's
        // tick lives; without its messages the manager would rebuild.
        auto until = [](auto done, int ms) {
            return oxutest::WaitUntil(
                [&] {
                    g_main_context_iteration(nullptr, FALSE);
                    return done();
                },
                ms);
        };
        // The first picture shows the chain decoding (its threads started, however
        // loaded the machine): what the process holds then is the baseline. It
        // must come while the server still repeats its block.
        ASSERT_TRUE(until([&] { return window.OursDrawn(); }, 20000));
        ASSERT_LT(flood.Sent(), 200) << "no picture while the media information kept coming";
        oxutest::ProcessUsage before = oxutest::ProcessUsage::Now();
        ASSERT_TRUE(until([&] { return flood.Sent() == 200; }, 30000));
        oxutest::ProcessUsage after = oxutest::ProcessUsage::Now();
        unsigned long shown = window.Picture();
        EXPECT_TRUE(until([&] { return window.OursDrawn() && window.Picture() != shown; }, 10000));

        EXPECT_TRUE(oxutest::Flat(before, after));
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

} // namespace
