// The event listener (tools/oxu-listen.py) against the demo's own pipeline: the listener on a
// private dbus-daemon, then oxu-demo's pipeline child (oxuveskmp4src ! tee into oxuvqdwrapsink
// and oxutargetdetsink) playing the demo's clip on that bus. The listener must print the
// "status", "vqd" and "ai" events of the demo's two streams, one line each.

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/approot.h"
#include "tests/common/childprocess.h"
#include "tests/common/mp4clip.h"
#include "tests/common/privatebus.h"
#include "tools/common/democlip.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The demo's camera, whose token both its sinks name (tools/oxu-demo.cc).
constexpr char kToken[] = "demo_cam";

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::chrono::milliseconds Left(Clock::time_point deadline)
{
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// The detection text of an "ai" line: a JSON object whose "resolution" is the analysed 1280x720.
::testing::AssertionResult IsDetectionText(const std::string& json)
{
    JsonParser* parser = json_parser_new();
    bool ok = json_parser_load_from_data(parser, json.c_str(), -1, nullptr) && json_parser_get_root(parser) &&
              JSON_NODE_HOLDS_OBJECT(json_parser_get_root(parser));
    JsonObject* resolution = nullptr;
    if (ok) {
        JsonObject* root = json_node_get_object(json_parser_get_root(parser));
        resolution = json_object_has_member(root, "resolution") ? json_object_get_object_member(root, "resolution")
                                                                 : nullptr;
    }
    ok = resolution && json_object_get_int_member_with_default(resolution, "width", 0) == 1280 &&
         json_object_get_int_member_with_default(resolution, "height", 0) == 720;
    g_object_unref(parser);
    if (!ok)
        return ::testing::AssertionFailure() << "not a detection text of a 1280x720 frame: " << json;
    return ::testing::AssertionSuccess();
}

TEST(EventListener, PrintsTheStatusVqdAndAiEventsOfTheDemoPipeline)
{
    const std::string listenerPath = Env("OXUTEST_LISTENER");
    const std::string demoPath = Env("OXUTEST_DEMO");
    ASSERT_FALSE(listenerPath.empty() || demoPath.empty()) << "meson sets OXUTEST_LISTENER and OXUTEST_DEMO";
    oxutest::AppRoot root;
    ASSERT_TRUE(root.Ok());
    oxutest::TempDir dir;
    const std::string clip = dir.File("face.mp4");
    ASSERT_TRUE(oxudraw::MakeDemoClip(clip));
    oxutest::PrivateBus bus;

    oxutest::ChildProcess listener(std::vector<std::string>{listenerPath, bus.Address()}, {});
    ASSERT_TRUE(listener.WaitForOutput("oxu-listen: listening on " + bus.Address() + "\n")) << listener.Output();

    oxutest::ChildProcess pipeline(std::vector<std::string>{demoPath, "--play", clip, "--busaddr", bus.Address(),
                                                            "--approot", root.Path()},
                                   {});
    // The first of each kind comes within seconds; the pipeline plays for the clip's twelve seconds
    // and a few more.
    const auto deadline = Clock::now() + 90s;
    const std::string wanted[] = {
        std::string("\n") + kToken + " status {\"online\":",
        std::string("\n") + kToken + " vqd {\"blur\":",
        std::string("\n") + kToken + " ai {\"objects\":[{\"detection\":",
    };
    for (const std::string& line : wanted)
        EXPECT_TRUE(listener.WaitForOutput(line, Left(deadline))) << "no line starting " << line.substr(1) << " in\n"
                                                                   << listener.Output();

    const auto played = pipeline.WaitForExit(60s);
    ASSERT_TRUE(played) << "the demo's pipeline did not end\n" << pipeline.Output();
    EXPECT_TRUE(WIFEXITED(*played) && WEXITSTATUS(*played) == 0) << pipeline.Output();

    listener.Signal(SIGTERM);
    const auto listened = listener.WaitForExit(10s);
    ASSERT_TRUE(listened);
    EXPECT_TRUE(WIFEXITED(*listened) && WEXITSTATUS(*listened) == 0) << listener.Output();

    // Every event line is the token, the type and the document, as the README shows them.
    const std::string token(kToken);
    const std::regex status(token + " status \\{\"online\":(true|false)\\}");
    const std::regex vqd(token + " vqd \\{\"blur\":(true|false),\"black\":(true|false)\\}");
    const std::regex ai(token + " ai (\\{.*\\}) \\[JPEG, ([1-9][0-9]*) bytes\\]");
    for (const std::string& line : Lines(listener.Output())) {
        if (line.rfind("oxu-listen: ", 0) == 0)
            continue;
        std::smatch m;
        if (std::regex_match(line, m, ai))
            EXPECT_TRUE(IsDetectionText(m[1].str()));
        else
            EXPECT_TRUE(std::regex_match(line, status) || std::regex_match(line, vqd)) << "unexpected line: " << line;
    }
}

} // namespace
