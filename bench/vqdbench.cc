// Per-frame cost of the video-quality analysis on one core: the blur and blinding
// measures, the whole oxuvqd chain function, and, as the reference, the recipe most
// often used for blur detection: OpenCV's variance of the Laplacian.
//
// Run it with scripts/bench; it ends with the ratio of blur + blinding to OpenCV.
#include <benchmark/benchmark.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <map>
#include <string>
#include <vector>

#ifdef OXU_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include "analysis/vqdimage.h"
#include "analysis/vqdmeasure.h"

G_BEGIN_DECLS
GST_PLUGIN_STATIC_DECLARE(oxu);
G_END_DECLS

namespace {

// A camera-like picture: smooth shading, objects with edges of every contrast, sensor noise.
std::vector<uint8_t> Scene(int w, int h)
{
    // The cast widens before multiplying, so the product is computed in size_t rather than int.
    std::vector<uint8_t> pixels(size_t(w) * h);
    // A fixed seed gives the same picture on every run, so times and reported levels can be
    // compared between runs.
    uint32_t noise = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            noise = noise * 1664525u + 1013904223u;
            // Shading runs from 60 at the top left to 60 + 99 + 49 = 208 at the bottom right of a
            // 1280 x 720 frame.
            int v = 60 + 100 * x / w + 50 * y / h;
            // One in three of the 97 x 61 tiles is brightened, by 40 to 120 in steps of 20
            // depending on its column.
            if (((x / 97) + (y / 61)) % 3 == 0)
                v += 40 + (x / 97) % 5 * 20;
            // The top three bits of the generator give 0 to 7, hence noise of -4 to 3.
            v += int(noise >> 29) - 4;
            // The sum can reach 208 + 120 + 3 = 331, which would wrap to a dark pixel without the
            // clamp.
            pixels[size_t(y) * w + x] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    return pixels;
}

// Owns the pixel storage behind three single-channel images without row padding. The images are
// set up with pointers into the vectors, so a copied Frame would still refer to the buffers of its
// source.
struct Frame {
    Frame(int w, int h) : pixels(Scene(w, h)), s1(size_t(w) * h), s2(size_t(w) * h)
    {
        VqdDefineByteImage(&image, w, h, w, 1, nullptr, pixels.data());
        VqdDefineByteImage(&scratch1, w, h, w, 1, nullptr, s1.data());
        VqdDefineByteImage(&scratch2, w, h, w, 1, nullptr, s2.data());
    }
    std::vector<uint8_t> pixels, s1, s2;
    VqdByteImage image{}, scratch1{}, scratch2{};
};

// Call this after the timing loop, when the iteration count is final. kIsRate divides the count by
// the elapsed time: 500 iterations in half a second show as 1000.
void SetFrameCounters(benchmark::State& state)
{
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_VqdMeasureBlur(benchmark::State& state)
{
    Frame f(int(state.range(0)), int(state.range(1)));
    int level = 0;
    for (auto _ : state) {
        VqdMeasureBlur(&f.image, &f.scratch1, &f.scratch2, &level);
        // Keeps the compiler from dropping a result that nothing else in the loop reads.
        benchmark::DoNotOptimize(level);
    }
    // Showing the level beside the time reveals a speed-up that also changed the result.
    state.counters["level"] = level;
    SetFrameCounters(state);
}

void BM_VqdMeasureBlinding(benchmark::State& state)
{
    Frame f(int(state.range(0)), int(state.range(1)));
    int level = 0;
    for (auto _ : state) {
        VqdMeasureBlinding(&f.image, &level);
        benchmark::DoNotOptimize(level);
    }
    state.counters["level"] = level;
    SetFrameCounters(state);
}

// Times both measures in one loop so that the ratio has a single numerator. RatioReporter looks
// this function up by name, so renaming it silently removes the ratio line.
void BM_VqdBlurAndBlinding(benchmark::State& state)
{
    Frame f(int(state.range(0)), int(state.range(1)));
    int blur = 0, blind = 0;
    for (auto _ : state) {
        VqdMeasureBlur(&f.image, &f.scratch1, &f.scratch2, &blur);
        VqdMeasureBlinding(&f.image, &blind);
        benchmark::DoNotOptimize(blur);
        benchmark::DoNotOptimize(blind);
    }
    SetFrameCounters(state);
}

// One I420 frame in, one marked frame out, through the element's pads.
void BM_OxuVqdChain(benchmark::State& state)
{
    const int w = int(state.range(0)), h = int(state.range(1));
    // The harness creates the element by its registered name, so main must have registered the
    // plug-in first.
    GstHarness* harness = gst_harness_new("oxuvqd");
    const std::string caps = "video/x-raw,format=I420,width=" + std::to_string(w) + ",height=" + std::to_string(h) +
                             ",framerate=1/1";
    gst_harness_set_src_caps_str(harness, caps.c_str());
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, w, h);
    // Scene packs its rows, while GStreamer rounds I420 strides up to a multiple of four. Both
    // widths in FrameSizes are such multiples, so the rows line up; another width might shear the
    // picture.
    const std::vector<uint8_t> luma = Scene(w, h);
    GstBuffer* frame = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    // Fills the chroma planes with neutral grey; the luma copy then overwrites the first w * h
    // bytes, so the order matters.
    gst_buffer_memset(frame, 0, 128, GST_VIDEO_INFO_SIZE(&info));
    gst_buffer_fill(frame, 0, luma.data(), luma.size());
    gst_buffer_add_video_meta(frame, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420, w, h);
    for (auto _ : state) {
        // A new buffer over the same memory each time, as a decoder's pool would hand out.
        gst_harness_push(harness, gst_buffer_copy(frame));
        // The pull waits for the output, so each iteration covers the frame's full passage, and
        // releasing it keeps frames from piling up in the harness.
        gst_buffer_unref(gst_harness_pull(harness));
    }
    gst_buffer_unref(frame);
    gst_harness_teardown(harness);
    SetFrameCounters(state);
}

#ifdef OXU_BENCH_OPENCV
void BM_OpenCVLaplacianVariance(benchmark::State& state)
{
    Frame f(int(state.range(0)), int(state.range(1)));
    // Wraps the existing pixels without copying, so f must outlive this header. cv::Mat takes rows
    // before columns.
    const cv::Mat image(int(f.image.height), int(f.image.width), CV_8UC1, f.pixels.data(), f.image.stride);
    cv::Mat laplacian;
    cv::Scalar mean, stddev;
    for (auto _ : state) {
        // The Laplacian has negative values, which an 8-bit result would clip, changing the
        // variance.
        cv::Laplacian(image, laplacian, CV_64F);
        cv::meanStdDev(laplacian, mean, stddev);
        // Read-only use: the read-write form can clobber a double with this compiler.
        const double variance = stddev[0] * stddev[0];
        benchmark::DoNotOptimize(variance);
    }
    state.counters["variance"] = stddev[0] * stddev[0];
    SetFrameCounters(state);
}
#endif

// The order matters: the benchmarks read range(0) as width and range(1) as height. Sharing these
// sizes also lets RatioReporter pair results by their argument string.
void FrameSizes(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"w", "h"})->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_VqdMeasureBlur)->Apply(FrameSizes);
BENCHMARK(BM_VqdMeasureBlinding)->Apply(FrameSizes);
BENCHMARK(BM_VqdBlurAndBlinding)->Apply(FrameSizes);
BENCHMARK(BM_OxuVqdChain)->Apply(FrameSizes);
#ifdef OXU_BENCH_OPENCV
BENCHMARK(BM_OpenCVLaplacianVariance)->Apply(FrameSizes);
#endif

// The console output, then blur + blinding over the OpenCV recipe for each frame size,
// from the median of the repetitions when there are several.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    // Results arrive over several calls, so they are only collected here and compared in Finalize.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // Other aggregates, such as mean and standard deviation, must not be mixed in with the
            // single runs.
            if (run.error_occurred || !(median || run.run_type == Run::RT_Iteration))
                continue;
            const std::string name = run.run_name.function_name;
            Times& t = times_[run.run_name.args][name];
            if (median)
                t.median = run.GetAdjustedCPUTime();
            else
                t.runs.push_back(run.GetAdjustedCPUTime());
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // Indexing by name adds an empty entry for a benchmark that did not run; its median is 0,
        // so no ratio is printed for that size.
        for (auto& [size, by_name] : times_) {
            const double ours = Median(by_name["BM_VqdBlurAndBlinding"]);
            const double opencv = Median(by_name["BM_OpenCVLaplacianVariance"]);
            if (ours > 0 && opencv > 0)
                std::printf("blur + blinding / OpenCV Laplacian variance (%s): %.2f\n", size.c_str(), ours / opencv);
        }
    }

private:
    struct Times {
        double median = 0;
        std::vector<double> runs;
    };
    // Prefers the library's median. Otherwise it takes the middle run, the upper one for an even
    // count: 1, 2, 3, 4 gives 3.
    static double Median(Times& t)
    {
        if (t.median > 0 || t.runs.empty())
            return t.median;
        std::sort(t.runs.begin(), t.runs.end());
        return t.runs[t.runs.size() / 2];
    }
    std::map<std::string, std::map<std::string, Times>> times_;
};

} // namespace

int main(int argc, char** argv)
{
    // Removes GStreamer's own options from argv before the benchmark library rejects what it does
    // not know.
    gst_init(&argc, &argv);
    GST_PLUGIN_STATIC_REGISTER(oxu);
#ifdef OXU_BENCH_OPENCV
    // Keeps OpenCV on one core, like the measures it is compared with.
    cv::setNumThreads(1);
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                 : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
