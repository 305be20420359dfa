// The reporting front's shared parts: compact JSON documents, the status timer
// and its teardown against a running callback, and the "timeout" documents of
// a video-quality front whose stream never starts, seen on a private bus.

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>

#include "gst/common/oxureportingfront.h"
#include "gst/vqd/oxuvqdwrapper.h"
#include "tests/common/oxuevents.h"
#include "tests/common/privatebus.h"
#include "tests/common/waituntil.h"

namespace {

using namespace std::chrono_literals;

TEST(JsonDocuments, CompactBooleansInTheOrderSet)
{
    EXPECT_EQ(OxuJsonBooleans({{"online", true}}), "{\"online\":true}");
    EXPECT_EQ(OxuJsonBooleans({{"online", false}}), "{\"online\":false}");
    EXPECT_EQ(OxuJsonBooleans({{"blur", false}, {"black", true}}), "{\"blur\":false,\"black\":true}");
    EXPECT_EQ(OxuJsonBooleans({{"black", true}, {"blur", true}}), "{\"black\":true,\"blur\":true}");
}

// Iterates GLib's default main context on a thread of its own, as a control service does.
class DefaultContextThread {
public:
    DefaultContextThread()
        : thread_([this] {
              while (!stop_)
                  g_main_context_iteration(nullptr, TRUE);
          })
    {}
    ~DefaultContextThread()
    {
        stop_ = true;
        g_main_context_wakeup(nullptr);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(FrontTimer, DestructionWaitsForARunningCallbackAndStopsIt)
{
    DefaultContextThread loop;
    std::atomic<bool> inside{false};
    std::atomic<int> fired{0};
    auto* payload = new int(0);
    auto* timer = new OxuFrontTimer(5ms, [&] {
        inside = true;
        std::this_thread::sleep_for(50ms);
        ++*payload; // freed right after the timer: a late callback would be a use after free
        fired++;
        inside = false;
    });
    ASSERT_TRUE(oxutest::WaitUntil([&] { return inside.load(); }, 5000));
    delete timer;
    EXPECT_FALSE(inside) << "the destructor returned while the callback still ran";
    int seen = fired;
    delete payload;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fired, seen);
}

class VqdFrontTimeouts : public ::testing::Test {
protected:
    oxutest::PrivateBus bus;
    oxutest::BusClient client{bus.Address()};
    void SetUp() override { client.Watch("org.Vesk.OxuCtl.Gst", "OxuEvent"); }
};

TEST_F(VqdFrontTimeouts, RepeatUntilTheFirstAliveReportWhateverItsVerdict)
{
    const std::string offline = "{\"online\":false}";
    OxuFrontTiming timing;
    timing.statusPeriod = 200ms;
    testing::internal::CaptureStdout();
    auto* front = new OxuVqdWrapper(bus.Address(), "front_timeouts", timing);
    bool repeated = oxutest::WaitForEvents(
        client, [&](const auto& docs) { return oxutest::CountDocs(docs, "status", offline) >= 3; }, 10s);

    front->Online(false);
    front->Event(true, false);
    ASSERT_TRUE(oxutest::WaitForEvents(
        client, [](const auto& docs) { return oxutest::CountDocs(docs, "vqd", "{\"blur\":true,\"black\":false}"); },
        10s));
    size_t afterReport = oxutest::OxuEvents(client, "status").size();
    std::this_thread::sleep_for(600ms); // three periods
    client.Sync();
    size_t later = oxutest::OxuEvents(client, "status").size();
    delete front;
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(repeated);
    EXPECT_EQ(later, afterReport) << "no timeout document after the first alive report";
    EXPECT_NE(out.find("timeout {\"online\":false}\n"), std::string::npos);
    EXPECT_NE(out.find("status {\"online\":false}\n"), std::string::npos);
    EXPECT_NE(out.find("vqd {\"blur\":true,\"black\":false}\n"), std::string::npos);
}

} // namespace
