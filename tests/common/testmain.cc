// gtest main for every test binary: GStreamer initialised once, in-process registry scan.
#include <gst/gst.h>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Loading the plug-in in a forked scanner breaks under the sanitizers.
    gst_registry_fork_set_enabled(FALSE);
    gst_init(&argc, &argv);
    int rc = RUN_ALL_TESTS();
    gst_deinit();
    return rc;
}
