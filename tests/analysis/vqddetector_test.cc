// The blur and blinding detectors: levels of synthetic pictures, the alarm's hysteresis
// and the argument checks.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "analysis/vqddetector.h"
#include "analysis/vqdimage.h"

namespace {

// Runs the blur and blinding detectors on pictures computed pixel by pixel, and the alarm rule on
// levels the test chooses. A Picture owns the samples its image header points to, so it has to
// outlive the Analyze calls that use it. A detector must be initialised before Analyze and carries
// its alarm from one picture to the next, so the tests of that memory keep one detector over
// several pictures, while the level tests start with new ones. Failing calls must leave the
// outputs alone, which is checked with preset values.
struct Picture {
    Picture(uint32_t w, uint32_t h, std::function<uint8_t(uint32_t, uint32_t)> pixel) : pixels(size_t(w) * h)
    {
        // The header refers to the vector's memory, which is already at its final size here.
        // Copying a Picture would leave the copy's header pointing at the samples of the original.
        VqdDefineByteImage(&image, w, h, w, 1, nullptr, pixels.data());
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                pixels[size_t(y) * w + x] = pixel(x, y);
    }
    std::vector<uint8_t> pixels;
    VqdByteImage image{};
};

uint8_t Grey(uint32_t, uint32_t)
{
    return 128;
}
// One white column in eight, so 18 of 144: many sharp edges, hence the low blur level of 7, yet
// still a blinding level of 100.
uint8_t ThinLines(uint32_t x, uint32_t)
{
    return x % 8 == 0 ? 255 : 0;
}
// Squares of 16 pixels: at x 20, y 5 the sum is 1 + 0 and the pixel white, at x 20, y 20 it is 1 +
// 1 and the pixel black.
uint8_t Checkerboard(uint32_t x, uint32_t y)
{
    return ((x / 16 + y / 16) & 1) ? 255 : 0;
}
// The one edge lies at column 72, the middle of a picture 144 wide.
uint8_t HalfBlack(uint32_t x, uint32_t)
{
    return x < 72 ? 0 : 255;
}
// At 1280 x 720, thin lines over the left 240 columns only: fewer sharp edges than the
// floor, a blur level of 47.
uint8_t SomeLines(uint32_t x, uint32_t)
{
    return x < 240 && x % 8 == 0 ? 255 : 0;
}

struct Levels {
    const char* name;
    uint8_t (*pixel)(uint32_t, uint32_t);
    int blur, blind;
};

class VqdSyntheticLevels : public testing::TestWithParam<Levels> {};

TEST_P(VqdSyntheticLevels, Measured)
{
    const Levels& c = GetParam();
    // 144 x 112 is the smallest size that Initialize accepts.
    const Picture p(144, 112, c.pixel);
    VqdBlur blur;
    VqdBlind blind;
    ASSERT_EQ(blur.Initialize(144, 112, 50), VQD_OK);
    ASSERT_EQ(blind.Initialize(144, 112, 50), VQD_OK);
    int level = -1;
    uint32_t alarm = 7;
    ASSERT_EQ(blur.Analyze(&p.image, level, alarm), VQD_OK);
    EXPECT_EQ(level, c.blur);
    // A new detector starts with the alarm off, so the level alone decides: 95 against the
    // threshold 50 gives 1, and 7 gives 0.
    EXPECT_EQ(alarm, c.blur >= 50 ? 1u : 0u);
    ASSERT_EQ(blind.Analyze(&p.image, level, alarm), VQD_OK);
    EXPECT_EQ(level, c.blind);
    EXPECT_EQ(alarm, c.blind >= 50 ? 1u : 0u);
}

// The last argument names the instances after their rows. Such names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Pictures144x112, VqdSyntheticLevels,
                         testing::Values(Levels{"uniform_grey", Grey, 100, 100},
                                         Levels{"thin_lines", ThinLines, 7, 100},
                                         Levels{"checkerboard", Checkerboard, 95, 0},
                                         Levels{"half_black", HalfBlack, 100, 100}),
                         [](const testing::TestParamInfo<Levels>& info) { return info.param.name; });

// Feeds chosen levels through the hysteresis that both detectors share.
class ScriptedLevels : public Vqd {
public:
    explicit ScriptedLevels(std::vector<int> levels) : levels_(std::move(levels)) {}
    // Ignores the picture, so callers may pass null. One call more than there are levels makes
    // at() throw.
    VqdError Analyze(const VqdByteImage*, int& level, uint32_t& alarm) override
    {
        if (threshold < 0)
            return VQD_ERR_NOT_INITIALIZED;
        level = levels_.at(next_++);
        // The state has to live in the object: for a level between the off and the on limit, the
        // alarm depends on the call before.
        alarm = UpdateAlarm(on_, level);
        return VQD_OK;
    }

private:
    std::vector<int> levels_;
    size_t next_ = 0;
    bool on_ = false;
};

// Makes a new detector for each sequence, so the alarm starts off, and returns one alarm per
// level.
std::vector<uint32_t> Alarms(uint32_t threshold, const std::vector<int>& levels)
{
    ScriptedLevels d(levels);
    EXPECT_EQ(d.Initialize(144, 112, threshold), VQD_OK);
    std::vector<uint32_t> alarms;
    for (size_t i = 0; i < levels.size(); ++i) {
        int level;
        uint32_t alarm;
        EXPECT_EQ(d.Analyze(nullptr, level, alarm), VQD_OK);
        alarms.push_back(alarm);
    }
    return alarms;
}

TEST(VqdHysteresis, OnAtThresholdOffFiveBelow)
{
    // 50 switches on, 46 is still above the off limit of 45 and keeps the alarm, 45 switches it
    // off.
    EXPECT_EQ(Alarms(50, {49, 50, 46, 45, 50}), (std::vector<uint32_t>{0, 1, 1, 0, 1}));
}

TEST(VqdHysteresis, LowThresholdGoesOffOnlyAtZero)
{
    // Five below 3 would be -2, which no level reaches, so the off limit is 0: levels 1 and 2 keep
    // the alarm on, and 0 ends it.
    EXPECT_EQ(Alarms(3, {2, 3, 1, 2, 0, 3}), (std::vector<uint32_t>{0, 1, 1, 1, 0, 1}));
}

TEST(VqdDetector, InitializeArguments)
{
    struct Case {
        uint32_t w, h, threshold;
        VqdError rc;
    };
    // The first four rows miss one bound by one; the last two are the ends of the threshold range,
    // 1 and 100.
    const Case cases[] = {{143, 112, 50, VQD_ERR_INVALID_ARG}, {144, 111, 50, VQD_ERR_INVALID_ARG},
                          {144, 112, 0, VQD_ERR_INVALID_ARG},  {144, 112, 101, VQD_ERR_INVALID_ARG},
                          {144, 112, 1, VQD_OK},               {144, 112, 100, VQD_OK}};
    for (const Case& c : cases) {
        VqdBlur blur;
        VqdBlind blind;
        EXPECT_EQ(blur.Initialize(c.w, c.h, c.threshold), c.rc) << c.w << "x" << c.h << " t" << c.threshold;
        EXPECT_EQ(blind.Initialize(c.w, c.h, c.threshold), c.rc) << c.w << "x" << c.h << " t" << c.threshold;
    }
    VqdBlind blind;
    // The threshold can be set on a detector that was never initialised, within the same range.
    EXPECT_EQ(blind.SetThreshold(0), VQD_ERR_INVALID_ARG);
    EXPECT_EQ(blind.SetThreshold(100), VQD_OK);
}

TEST(VqdDetector, AnalyzeBeforeInitializeWritesNothing)
{
    const Picture p(144, 112, Grey);
    VqdBlur blur;
    VqdBlind blind;
    int level = -1;
    uint32_t alarm = 7;
    EXPECT_EQ(blur.Analyze(&p.image, level, alarm), VQD_ERR_NOT_INITIALIZED);
    EXPECT_EQ(blind.Analyze(&p.image, level, alarm), VQD_ERR_NOT_INITIALIZED);
    // A refused Initialize leaves the detector as uninitialised as before.
    EXPECT_EQ(blur.Initialize(143, 112, 50), VQD_ERR_INVALID_ARG);
    EXPECT_EQ(blur.Analyze(&p.image, level, alarm), VQD_ERR_NOT_INITIALIZED);
    EXPECT_EQ(level, -1);
    EXPECT_EQ(alarm, 7u);
}

TEST(VqdDetector, WrongSizeKeepsAlarm)
{
    const Picture grey(1280, 720, Grey);
    const Picture small(640, 360, Grey);
    const Picture some_lines(1280, 720, SomeLines);
    VqdBlur blur;
    ASSERT_EQ(blur.Initialize(1280, 720, 50), VQD_OK);
    int level;
    uint32_t alarm;
    // Uniform grey puts the alarm on, the state that the refused picture must not disturb.
    ASSERT_EQ(blur.Analyze(&grey.image, level, alarm), VQD_OK);
    ASSERT_EQ(alarm, 1u);

    level = -1;
    alarm = 7;
    EXPECT_EQ(blur.Analyze(&small.image, level, alarm), VQD_ERR_INVALID_ARG);
    EXPECT_EQ(level, -1);
    EXPECT_EQ(alarm, 7u);

    // Between the off and on levels the alarm shows the state it was left in: still on.
    ASSERT_EQ(blur.Analyze(&some_lines.image, level, alarm), VQD_OK);
    // Outside 46 to 49 the level itself would set the alarm, and the check after it would say
    // nothing about the kept state.
    ASSERT_GT(level, 45);
    ASSERT_LT(level, 50);
    EXPECT_EQ(alarm, 1u);
}

TEST(VqdDetector, BlindingFollowsItsPictures)
{
    const Picture grey(144, 112, Grey), board(144, 112, Checkerboard), small(100, 31, Grey);
    VqdBlind blind;
    ASSERT_EQ(blind.Initialize(144, 112, 50), VQD_OK);
    int level;
    uint32_t alarm;
    ASSERT_EQ(blind.Analyze(&grey.image, level, alarm), VQD_OK);
    EXPECT_EQ(alarm, 1u);
    // 100 x 31 is refused, and the next valid picture is still judged normally: the checkerboard's
    // level of 0 ends the alarm.
    EXPECT_EQ(blind.Analyze(&small.image, level, alarm), VQD_ERR_INVALID_ARG);
    ASSERT_EQ(blind.Analyze(&board.image, level, alarm), VQD_OK);
    EXPECT_EQ(alarm, 0u);
    // No size is bound: a larger picture is judged as well.
    const Picture large(300, 200, Grey);
    ASSERT_EQ(blind.Analyze(&large.image, level, alarm), VQD_OK);
    EXPECT_EQ(level, 100);
}

} // namespace
