// One control service per bus address and token in a process, shared by every front that names
// it. Two services fighting over one name would end their process, so each case on a bus runs in
// a child process (OxuCtlSharedChild.*, this same program) whose own checks decide; the parent
// asks that it passed and ended on its own.

#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ctl/oxuctl.h"
#include "tests/ai/aiclip.h"
#include "tests/common/approot.h"
#include "tests/common/busclient.h"
#include "tests/common/childprocess.h"
#include "tests/common/encodedclip.h"
#include "tests/common/oxuevents.h"
#include "tests/common/pacedfeeder.h"
#include "tests/common/privatebus.h"
#include "tests/common/waituntil.h"

namespace {

using namespace std::chrono_literals;

constexpr char kIface[] = "org.Vesk.OxuCtl.Gst";
constexpr char kBusVar[] = "OXUTEST_CTL_BUS";

std::string NameOf(const std::string& id)
{
    return "org.Vesk.OxuCtl.Gst." + id;
}

std::string PathOf(const std::string& id)
{
    return "/oxuctl/gst/" + id;
}

// The private bus of the parent, in the child; null in the parent.
const char* ChildBus()
{
    return std::getenv(kBusVar);
}

::testing::AssertionResult AnswersKeepalive(oxutest::BusClient& client, const std::string& id)
{
    GError* error = nullptr;
    GVariant* reply = client.Call(NameOf(id), PathOf(id), kIface, "Keepalive", &error);
    if (!reply) {
        auto r = ::testing::AssertionFailure() << error->message;
        g_error_free(error);
        return r;
    }
    g_variant_unref(reply);
    return ::testing::AssertionSuccess();
}

// The senders of the signals collected so far.
std::set<std::string> Senders(const oxutest::BusClient& client)
{
    std::set<std::string> senders;
    for (const auto& s : client.Signals())
        senders.insert(s.sender);
    return senders;
}

TEST(OxuCtlSharedChild, TwoServicesOfOneToken)
{
    if (!ChildBus())
        GTEST_SKIP() << "run by OxuCtlShared in a child process";
    const std::string bus = ChildBus();
    oxutest::BusClient client(bus);
    client.Watch(kIface);

    auto first = std::make_unique<OxuCtl>(bus, "cam1");
    ASSERT_TRUE(client.WaitForOwner(NameOf("cam1")));
    auto second = std::make_unique<OxuCtl>(bus, "cam1");
    first->PostMsg("status", "first");
    second->PostMsg("status", "second");
    ASSERT_TRUE(client.WaitForSignals(2));
    EXPECT_TRUE(AnswersKeepalive(client, "cam1"));

    // The service outlives the first of its users.
    first.reset();
    EXPECT_TRUE(AnswersKeepalive(client, "cam1"));
    second->PostMsg("status", "second alone");
    ASSERT_TRUE(client.WaitForSignals(3));
    client.Sync();
    for (const auto& s : client.Signals())
        EXPECT_EQ(s.path, PathOf("cam1"));
    EXPECT_EQ(Senders(client).size(), 1u) << "one connection serves both";

    // The last one gives the name up, and the token can be served again.
    second.reset();
    EXPECT_TRUE(client.WaitForOwner(NameOf("cam1"), false));
    OxuCtl again(bus, "cam1");
    EXPECT_TRUE(client.WaitForOwner(NameOf("cam1")));
    EXPECT_TRUE(AnswersKeepalive(client, "cam1"));
}

// Fronts of one camera come and go on several threads at once: whenever a service is replaced by
// a newer one of the same token, the older one loses the name, and that must not end the process.
TEST(OxuCtlSharedChild, UsersComeAndGoOnManyThreads)
{
    if (!ChildBus())
        GTEST_SKIP() << "run by OxuCtlShared in a child process";
    const std::string bus = ChildBus();
    oxutest::BusClient client(bus);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&bus, t] {
            for (int round = 0; round < 25; round++) {
                OxuCtl ctl(bus, "cam1");
                ctl.PostMsg("status", std::to_string(t));
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(client.WaitForOwner(NameOf("cam1"), false));
}

// Two analyses of one camera: appsrc ! tee ! oxuvqdwrapsink and oxutargetdetsink, one token,
// fifteen seconds of video, all of which the process lives through.
TEST(OxuCtlSharedChild, VideoQualityAndTargetDetectionOfOneCamera)
{
    if (!ChildBus())
        GTEST_SKIP() << "run by OxuCtlShared in a child process";
    const std::string bus = ChildBus();
    const std::string token = "cam_shared";
    constexpr int kFrames = 15 * 25;
    oxutest::AppRoot root;
    ASSERT_TRUE(root.Ok());
    oxutest::ClipSpec spec;
    spec.frames = kFrames;
    oxutest::EncodedClip clip = oxutest::EncodeClip(spec);
    ASSERT_EQ(clip.units.size(), size_t(kFrames));
    oxutest::BusClient client(bus);
    client.Watch(kIface);

    GstElement* pipeline = gst_parse_launch(
        ("appsrc name=src is-live=false block=true max-buffers=8 ! tee name=t "
         "t. ! queue ! oxuvqdwrapsink busaddr=" +
         bus + " token=" + token +
         " t. ! queue ! oxutargetdetsink name=ai fps=2.0 target=3 display=false busaddr=" + bus + " token=" + token)
            .c_str(),
        nullptr);
    ASSERT_NE(pipeline, nullptr);
    GstElement* ai = gst_bin_get_by_name(GST_BIN(pipeline), "ai");
    g_object_set(ai, "approot", root.Path().c_str(), nullptr);
    gst_object_unref(ai);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    {
        // Paced as a camera sends: the sub-pipelines' app sources never hold a sender back, so a
        // watchdog rebuild on a loaded machine would drop a whole clip pushed at once.
        oxutest::PacedFeeder feeder([src](GstBuffer* b) { gst_app_src_push_buffer(GST_APP_SRC(src), b); },
                                    oxutest::FrameClip(clip, 1700000000, 0));
        EXPECT_TRUE(oxutest::WaitForEvents(
            client,
            [&](const auto&) {
                return feeder.Done() && !oxutest::AiEvents(client).empty() &&
                       !oxutest::OxuEvents(client, "vqd").empty();
            },
            60s));
    }
    client.Sync();
    for (const auto& s : client.Signals())
        EXPECT_EQ(s.path, PathOf(token));
    EXPECT_EQ(Senders(client).size(), 1u);

    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(pipeline); // finalizes both sinks and with them the service
    EXPECT_TRUE(client.WaitForOwner(NameOf(token), false));
}

// The WARNING messages on `bus`, waiting at most `wait` for the first, counted by the name of
// the element that posted them.
void CountWarnings(GstBus* bus, std::map<std::string, int>& counts, GstClockTime wait = 0)
{
    while (GstMessage* m = gst_bus_timed_pop_filtered(bus, wait, GST_MESSAGE_WARNING)) {
        counts[GST_MESSAGE_SRC_NAME(m)]++;
        gst_message_unref(m);
        wait = 0;
    }
}

// Two sinks of one camera on a bus address with no bus behind it: the one service they share
// fails once, and each sink warns of it once, however long the video runs.
TEST(OxuCtlSharedNoBus, EachSinkWarnsOnce)
{
    oxutest::EncodedClip clip = oxutest::EncodeClip({});
    ASSERT_EQ(clip.units.size(), 50u);
    GstElement* pipeline =
        gst_parse_launch("appsrc name=src block=true max-buffers=8 ! tee name=t "
                         "t. ! queue ! oxuvqdwrapsink name=first busaddr=unix:path=/nonexistent/bus token=cam_nobus "
                         "t. ! queue ! oxuvqdwrapsink name=second busaddr=unix:path=/nonexistent/bus token=cam_nobus",
                         nullptr);
    ASSERT_NE(pipeline, nullptr);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::map<std::string, int> warnings;
    uint64_t second = 1700000000;
    auto play = [&] {
        auto feeder = std::make_unique<oxutest::PacedFeeder>(
            [src](GstBuffer* b) { gst_app_src_push_buffer(GST_APP_SRC(src), b); }, oxutest::FrameClip(clip, second, 0),
            10ms);
        second += 2;
        return feeder;
    };
    {
        // The sinks post at a buffer: the clip plays until both have warned, then once more.
        auto feeder = play();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (warnings.size() < 2 && std::chrono::steady_clock::now() < deadline) {
            CountWarnings(bus, warnings, 100 * GST_MSECOND);
            if (feeder->Done())
                feeder = play();
        }
        ASSERT_TRUE(oxutest::WaitUntil([&] { return feeder->Done(); }, 10000));
        feeder = play();
        ASSERT_TRUE(oxutest::WaitUntil([&] { return feeder->Done(); }, 10000));
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    CountWarnings(bus, warnings);
    EXPECT_EQ(warnings, (std::map<std::string, int>{{"first", 1}, {"second", 1}}));
    gst_object_unref(bus);
    gst_object_unref(src);
    gst_object_unref(pipeline);
}

class OxuCtlShared : public ::testing::Test {
protected:
    // Runs the child case `name`: it must pass and end on its own.
    void ExpectChildPasses(const std::string& name, std::chrono::seconds bound)
    {
        oxutest::ChildProcess child("OxuCtlSharedChild." + name, {{kBusVar, bus.Address()}});
        std::optional<int> status = child.WaitForExit(bound);
        ASSERT_TRUE(status) << "still running\n" << child.Output();
        EXPECT_FALSE(WIFSIGNALED(*status)) << "killed by signal " << WTERMSIG(*status) << "\n" << child.Output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << child.Output();
        EXPECT_NE(child.Output().find("[  PASSED  ] 1 test"), std::string::npos) << child.Output();
    }
    oxutest::PrivateBus bus;
};

TEST_F(OxuCtlShared, TwoServicesOfOneTokenShareTheName)
{
    ExpectChildPasses("TwoServicesOfOneToken", 60s);
}

TEST_F(OxuCtlShared, UsersComingAndGoingDoNotEndTheProcess)
{
    ExpectChildPasses("UsersComeAndGoOnManyThreads", 60s);
}

TEST_F(OxuCtlShared, TwoSinksOfOneCameraReportOnOneService)
{
    ExpectChildPasses("VideoQualityAndTargetDetectionOfOneCamera", 200s);
}

} // namespace
