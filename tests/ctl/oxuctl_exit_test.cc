// The ways an OxuCtl ends its process (Exit, losing its name), each in a child process that runs
// OxuCtlChild.Serve of this same program, watched from here.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "ctl/oxuctl.h"
#include "tests/common/busclient.h"
#include "tests/common/childprocess.h"
#include "tests/common/privatebus.h"

namespace
{

using namespace std::chrono_literals;

constexpr char kIface[] = "org.Vesk.OxuCtl.Gst";
constexpr char kBusVar[] = "OXUTEST_CTL_BUS";
constexpr char kIdVar[] = "OXUTEST_CTL_ID";
constexpr char kUsersVar[] = "OXUTEST_CTL_USERS"; // how many OxuCtl of the identifier; 1 when unset

// Run only as the child: serves until something ends the process.
TEST(OxuCtlChild, Serve)
{
    const char* bus = std::getenv(kBusVar);
    const char* id = std::getenv(kIdVar);
    if (!bus || !id)
        GTEST_SKIP() << "run by the tests below in a child process";
    const char* users = std::getenv(kUsersVar);
    std::vector<std::unique_ptr<OxuCtl>> ctls;
    for (int i = 0; i < (users ? std::atoi(users) : 1); i++)
        ctls.push_back(std::make_unique<OxuCtl>(bus, id));
    std::this_thread::sleep_for(60s); // the bound, should nothing end the process
    FAIL() << "the service did not end the process";
}

std::unique_ptr<oxutest::ChildProcess> StartService(const oxutest::PrivateBus& bus, const std::string& id,
                                                    int users = 1)
{
    auto child = std::make_unique<oxutest::ChildProcess>(
        "OxuCtlChild.Serve", std::vector<std::pair<std::string, std::string>>{
                                 {kBusVar, bus.Address()}, {kIdVar, id}, {kUsersVar, std::to_string(users)}});
    EXPECT_TRUE(child->WaitForOutput("Acquired the name org.Vesk.OxuCtl.Gst." + id + "\n")) << child->Output();
    return child;
}

::testing::AssertionResult KilledBySigkill(const std::optional<int>& status)
{
    // An empty status means that the wait ended before the child did. WTERMSIG has a meaning only
    // when WIFSIGNALED holds, hence the order of the tests below. The failure text shows the raw
    // wait status, not an exit code.
    if (!status)
        return ::testing::AssertionFailure() << "the child is still running";
    if (!WIFSIGNALED(*status) || WTERMSIG(*status) != SIGKILL)
        return ::testing::AssertionFailure() << "the child ended with status " << *status;
    return ::testing::AssertionSuccess();
}

TEST(OxuCtlProcess, ExitAnswersThenKillsTheProcessAfter100ms)
{
    oxutest::PrivateBus bus;
    oxutest::BusClient client(bus.Address());
    auto child = StartService(bus, "camx");
    EXPECT_NE(child->Output().find("Acquired a message bus connection\n"), std::string::npos);

    // The clock starts before the call, so the measured time covers the call as well as the delay.
    // That can only lengthen it, and the lower bound below still holds.
    auto start = std::chrono::steady_clock::now();
    GError* error = nullptr;
    GVariant* reply = client.Call("org.Vesk.OxuCtl.Gst.camx", "/oxuctl/gst/camx", kIface, "Exit", &error);
    // A process killed before it had answered would leave the caller with an error instead of a
    // reply, so this also checks that the answer comes first.
    ASSERT_NE(reply, nullptr) << error->message;
    gboolean value = FALSE;
    g_variant_get(reply, "(b)", &value);
    g_variant_unref(reply);
    EXPECT_TRUE(value);

    EXPECT_TRUE(KilledBySigkill(child->WaitForExit()));
    // The process waits 100 ms after answering; only the lower bound is certain.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_NE(child->Output().find("[oxuctl] OnExit \n"), std::string::npos) << child->Output();
}

// Also when two fronts of the process share the service that loses the name.
TEST(OxuCtlProcess, ServiceWithTheSameIdentifierElsewhereTakesTheName)
{
    for (int users : {1, 2}) {
        SCOPED_TRACE(users);
        oxutest::PrivateBus bus;
        oxutest::BusClient client(bus.Address());
        auto child = StartService(bus, "camy", users);
        OxuCtl newer(bus.Address(), "camy");
        EXPECT_TRUE(KilledBySigkill(child->WaitForExit()));
        EXPECT_NE(child->Output().find("Lost the name org.Vesk.OxuCtl.Gst.camy\n[oxuctl] bus exit  \n"),
                  std::string::npos)
            << child->Output();
        // The name is ours now: the newer service answers.
        ASSERT_TRUE(client.WaitForOwner("org.Vesk.OxuCtl.Gst.camy"));
        GError* error = nullptr;
        GVariant* reply = client.Call("org.Vesk.OxuCtl.Gst.camy", "/oxuctl/gst/camy", kIface, "Keepalive", &error);
        ASSERT_NE(reply, nullptr) << error->message;
        g_variant_unref(reply);
    }
}

TEST(OxuCtlProcess, LosingTheBusEndsTheProcess)
{
    // Held by pointer so that the bus can be taken down in the middle of the test, while the child
    // is still connected to it.
    auto bus = std::make_unique<oxutest::PrivateBus>();
    auto child = StartService(*bus, "camz");
    bus.reset();
    EXPECT_TRUE(KilledBySigkill(child->WaitForExit()));
    EXPECT_NE(child->Output().find("Lost the name org.Vesk.OxuCtl.Gst.camz\n[oxuctl] bus exit  \n"), std::string::npos)
        << child->Output();
}

} // namespace
