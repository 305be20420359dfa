// The model-file reader's deadline, which no real file can be made to miss
// without a slow disk: a deadline already past refuses a file of several
// chunks. The same file, exactly as large as the limit, reads in time.
#include <glib.h>
#include <gtest/gtest.h>

#include "dlstreamer-standin/gvamodelfile.h"
#include "tests/common/mp4clip.h"

namespace {

TEST(GvaModelFile, DeadlinePassedBeforeTheEnd)
{
    oxutest::TempDir dir;
    const std::string path = dir.File("model-proc.json");
    const std::string text(kGvaModelProcLimit, 'x');
    ASSERT_TRUE(g_file_set_contents(path.c_str(), text.data(), gssize(text.size()), nullptr));

    const GvaModelFile late = GvaReadModelFile(path, kGvaModelProcLimit, std::chrono::milliseconds(0));
    EXPECT_FALSE(late.ok);
    EXPECT_FALSE(late.missing);
    EXPECT_NE(late.why.find("not read within 0 ms"), std::string::npos) << late.why;

    const GvaModelFile read = GvaReadModelFile(path, kGvaModelProcLimit);
    EXPECT_TRUE(read.ok) << read.why;
    EXPECT_EQ(read.contents, text);
}

} // namespace
