// The road from the streaming server to D-Bus: a CivetWeb server sends framed
// H.264 from GStreamer's encoder, oxuvesksrc receives it, oxuvqdwrapsink
// analyses it and reports on a private dbus-daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gst/gstoxuvesksrc.h"
#include "tests/common/encodedclip.h"
#include "tests/common/oxuevents.h"
#include "tests/common/privatebus.h"
#include "tests/common/wsserver.h"

using namespace std::chrono_literals;

namespace {

const std::string kOnline = "{\"online\":true}";

// Sends the clip as a camera does, one frame every 40 ms stamped with the time
// of sending, while `sending` is set: the media information once (each one
// would add a chain to the sink's sub-pipeline), then the access units in a
// loop, starting again at a key frame after every pause.
class Camera {
public:
    Camera(oxutest::WsTestServer& server, const oxutest::EncodedClip& clip) : server_(server)
    {
        frames_ = oxutest::FrameClip(clip, 0, 0);
        thread_ = std::thread([this] { Run(); });
    }
    ~Camera()
    {
        stop_ = true;
        thread_.join();
        for (GstBuffer* b : frames_)
            gst_buffer_unref(b);
    }
    void Send(bool on) { sending_ = on; }
    int Sent() const { return sent_; }

private:
    void Run()
    {
        const auto epoch = std::chrono::system_clock::now().time_since_epoch();
        auto next = std::chrono::steady_clock::now();
        const auto start = next;
        for (size_t i = 0; !stop_; i = i + 1 < frames_.size() ? i + 1 : 1) {
            while (!sending_ && !stop_) {
                std::this_thread::sleep_for(10ms);
                i = 1; // the first access unit is a key frame
                next = std::chrono::steady_clock::now();
            }
            if (stop_)
                break;
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(epoch + (next - start)).count();
            if (server_.SendBinary(oxutest::WireFromFramed(frames_[i], ms / 1000, ms % 1000)))
                sent_++;
            next += 40ms;
            std::this_thread::sleep_until(next);
        }
    }

    oxutest::WsTestServer& server_;
    std::vector<GstBuffer*> frames_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> sending_{true};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

class SourceRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        client.Watch("org.Vesk.OxuCtl.Gst", "OxuEvent");
        oxutest::ClipSpec spec;
        spec.frames = 50;
        spec.width = 640;
        spec.height = 360;
        spec.pattern = "smpte";
        spec.extra = "horizontal-speed=4";
        clip = oxutest::EncodeClip(spec);
    }

    void Start(const std::string& token)
    {
        pipeline = gst_pipeline_new(nullptr);
        src = gst_element_factory_make("oxuvesksrc", nullptr);
        GstElement* sink = gst_element_factory_make("oxuvqdwrapsink", nullptr);
        ASSERT_TRUE(src && sink);
        g_object_set(src, "host", server.Address().c_str(), "token", "T", nullptr);
        gst_oxu_vesk_src_set_check_interval(GST_OXU_VESK_SRC(src), 1s);
        g_object_set(sink, "busaddr", bus.Address().c_str(), "token", token.c_str(), nullptr);
        gst_bin_add_many(GST_BIN(pipeline), src, sink, nullptr);
        ASSERT_TRUE(gst_element_link(src, sink));
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
    }

    void TearDown() override
    {
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline); // the sink's front goes with it, before the bus
        }
    }

    bool WaitOnlineAndVqd(size_t vqd_docs, std::chrono::seconds timeout)
    {
        return oxutest::WaitForEvents(
            client,
            [&](const auto& docs) {
                return oxutest::CountDocs(docs, "status", kOnline) > 0 &&
                       oxutest::OxuEvents(client, "vqd").size() >= vqd_docs;
            },
            timeout);
    }

    GstState State()
    {
        GstState s = GST_STATE_VOID_PENDING;
        gst_element_get_state(pipeline, &s, nullptr, 0);
        return s;
    }

    oxutest::PrivateBus bus;
    oxutest::BusClient client{bus.Address()};
    oxutest::WsTestServer server;
    oxutest::EncodedClip clip;
    GstElement* pipeline = nullptr;
    GstElement* src = nullptr;
};

TEST_F(SourceRoad, ServerFramesBecomeStatusAndVqdSignals)
{
    ASSERT_FALSE(clip.units.empty());
    Start("road_src");
    ASSERT_TRUE(server.WaitAccepted(1, 10s));
    Camera camera(server, clip);
    EXPECT_TRUE(WaitOnlineAndVqd(2, 30s));
    for (const auto& d : oxutest::OxuEvents(client, "vqd"))
        EXPECT_EQ(d.msg, "{\"blur\":false,\"black\":false}");
}

// A 15 s outage, the server keeping or closing its connection: frames reach
// the sink again without any state change, and the reports come back.
TEST_F(SourceRoad, DeliveryResumesAfterServerOutage)
{
    ASSERT_FALSE(clip.units.empty());
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "server closes" : "server keeps the connection");
        client.ClearSignals();
        Start(close ? "road_close" : "road_keep");
        ASSERT_TRUE(server.WaitAccepted(server.Accepted() + 1, 10s));
        {
            Camera camera(server, clip);
            ASSERT_TRUE(WaitOnlineAndVqd(1, 30s));

            camera.Send(false);
            if (close)
                server.SendClose();
            std::this_thread::sleep_for(15s); // the outage itself, not synchronisation
            client.Sync();
            client.ClearSignals();
            ASSERT_EQ(State(), GST_STATE_PLAYING);

            camera.Send(true);
            EXPECT_TRUE(WaitOnlineAndVqd(2, 40s));
            EXPECT_EQ(State(), GST_STATE_PLAYING);
        }
        GstBus* gbus = gst_element_get_bus(pipeline);
        GstMessage* m = gst_bus_pop_filtered(gbus, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
        EXPECT_EQ(m, nullptr);
        if (m)
            gst_message_unref(m);
        gst_object_unref(gbus);
        TearDown();
        pipeline = nullptr;
    }
}

} // namespace
