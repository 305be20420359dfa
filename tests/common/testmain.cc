// gtest main for every test binary: GStreamer initialised once, plug-ins
// scanned in-process (a forked scanner cannot load a sanitizer build).
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/common/onetime.h"

// Scanning plug-ins creates thousands of quarks, and GLib leaves its first
// quark block behind when the table grows: a child process scans and writes
// the registry file, so this process only reads it.
static void WriteRegistryInChild()
{
    pid_t pid = fork();
    if (pid == 0) {
        gst_init(nullptr, nullptr);
        _exit(0);
    }
    if (pid > 0)
        waitpid(pid, nullptr, 0);
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    gst_registry_fork_set_enabled(FALSE);
    WriteRegistryInChild();
    // What loading the registry allocates once lives for the whole process.
    {
        oxutest::OneTimeAllocations once;
        gst_init(&argc, &argv);
    }
    int rc = RUN_ALL_TESTS();
    gst_deinit();
    return rc;
}
