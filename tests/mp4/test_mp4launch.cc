// gst-launch-1.0 itself, as a user runs it, on oxuveskmp4src with a path that
// cannot be played: the source's ERROR ends it, with a failure status.

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/childprocess.h"
#include "tests/common/mp4clip.h"

using namespace oxutest;

namespace {

// Generous: the point is that it ends at all.
constexpr std::chrono::seconds kExitLimit{30};
constexpr int kAttempts = 3;
// What the base class prints when the streaming task ends with a flow error.
constexpr const char* kTaskEnded = "streaming stopped, reason error";

// A plug-in built with sanitizers loads into gst-launch-1.0 only behind their
// runtime; the leaks of gst-launch-1.0 itself are not ours to report.
ChildEnvironment LaunchEnvironment()
{
    ChildEnvironment env;
    const char* runtime = g_getenv("OXU_TEST_SANITIZER_RUNTIME");
    if (runtime && *runtime) {
        env.emplace_back("LD_PRELOAD", runtime);
        env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    }
    return env;
}

TEST(Mp4Launch, UnplayablePathEndsGstLaunch)
{
    TempDir dir;
    const std::string directory = dir.File("dir.mp4");
    ASSERT_EQ(g_mkdir(directory.c_str(), 0700), 0);
    const std::string fifo = dir.File("fifo.mp4");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string text = dir.File("notes.mp4");
    ASSERT_TRUE(g_file_set_contents(text.c_str(), "not a movie\n", -1, nullptr));
    Mp4Spec audioSpec;
    audioSpec.video = Mp4Video::None;
    audioSpec.audio = true;
    const std::string audio = dir.File("audio.mp4");
    ASSERT_TRUE(MakeMp4(audioSpec, audio));

    struct Case {
        const char* label;
        std::string path;
    };
    const Case cases[] = {
        {"missing", dir.File("missing.mp4")},
        {"a directory", directory},
        {"a FIFO", fifo},
        {"not an MP4", text},
        {"audio only", audio},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<int> status;
        std::string output;
        for (int attempt = 1; attempt <= kAttempts && !status; ++attempt) {
            ChildProcess run({"gst-launch-1.0", "oxuveskmp4src", "path=" + c.path, "!", "fakesink"},
                             LaunchEnvironment());
            status = run.WaitForExit(kExitLimit);
            output = run.Output();
            // gst-launch-1.0 (1.22) quits its main loop on an ERROR from its bus's
            // sync handler: an ERROR posted before that loop runs is lost, and
            // with it the end. Once the streaming task has ended with its flow
            // error, the source has done all it can: only then run it again.
            if (!status && output.find(kTaskEnded) == std::string::npos)
                break;
            if (!status)
                std::printf("%s: gst-launch-1.0 lost the quit of an early ERROR; once more\n", c.label);
        }
        if (!status) {
            ADD_FAILURE() << "still running after " << kExitLimit.count() << " s:\n" << output;
            continue;
        }
        ASSERT_TRUE(WIFEXITED(*status)) << output;
        EXPECT_NE(WEXITSTATUS(*status), 0) << output;
        // It is the source's own ERROR that ended it, naming the path.
        EXPECT_NE(output.find("ERROR: from element /GstPipeline:pipeline0/GstOxuVeskMP4Src:oxuveskmp4src0: "),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find("\"" + c.path + "\""), std::string::npos) << output;
    }
}

} // namespace
