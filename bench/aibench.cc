// Cost of one analysed frame of the AI road, decoding excluded: what the
// target-detection sub-pipeline does with each frame that the rate filter lets
// through, stage by stage and whole, on a drawn face:
//   scale      1920x1080 I420 (the decoder's picture) to 1280x720 (videoscale)
//   convert    1280x720 I420 to BGRx (videoconvert)
//   detect     gvadetect, the frontal-face model (the DL Streamer stand-in's cascade)
//   track      gvatrack
//   metaconvert gvametaconvert, the JSON meta
//   jpeg       videoconvert to full-range I420 and avenc_mjpeg
//   base64     the JPEG as Base64 text with line breaks
//   whole      all of these in one pipeline, as the sub-pipeline links them
//   metaconvert-1000, classify-1000
//              gvametaconvert and gvaclassify (the colour model, every frame)
//              on the BGRx frame with 1,000 tracked regions in a grid: the
//              cost must grow with the regions, not with their square
// CPU time is the whole process's, every streaming thread included. It ends
// with what one camera at 2 frames a second costs of one core.
//
//   ai-bench --approot DIR [benchmark options]   (scripts/bench lays DIR out with scripts/approot)

#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gst/ai/oxujpegbase64.h"
#include "tools/common/drawnface.h"

namespace {

std::string approot;

// The caps that the chain puts before its JPEG encoder.
constexpr const char* kFullRange = "video/x-raw,format=I420,colorimetry=1:4:0:0";

std::string Model(const char* file)
{
    return approot + "/modules/ai/model/0002/" + file;
}

std::string Classifier()
{
    const std::string dir = approot + "/modules/ai/model/0003/";
    return "gvaclassify model=" + dir + "FP16/model.xml model-proc=" + dir + "model.json reclassify-interval=1";
}

std::string Detector()
{
    return "gvadetect model=" + Model("FP16/model.xml") + " model-proc=" + Model("model.json") +
           " device=CPU batch-size=1";
}

// One frame of a camera: the drawn face on its background.
GstBuffer* Picture(int width, int height)
{
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, width, height);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, info.size, nullptr);
    GstVideoFrame frame;
    gst_video_frame_map(&frame, &info, buffer, GST_MAP_WRITE);
    oxudraw::FillBackground(&frame);
    oxudraw::DrawFace(&frame, width / 2, height / 2, height * 220 / 720);
    gst_video_frame_unmap(&frame);
    GST_BUFFER_PTS(buffer) = 0;
    GST_BUFFER_DURATION(buffer) = GST_SECOND / 2;
    return buffer;
}

// appsrc ! <middle> ! appsink, fed and drained one buffer at a time.
class Stage {
public:
    Stage(const std::string& caps, const std::string& middle)
    {
        std::string launch = "appsrc name=in format=time caps=\"" + caps + "\" ! " + middle +
                             " ! appsink name=out sync=false max-buffers=1";
        GError* err = nullptr;
        pipeline_ = gst_parse_launch(launch.c_str(), &err);
        if (err) {
            std::fprintf(stderr, "ai-bench: %s: %s\n", launch.c_str(), err->message);
            g_clear_error(&err);
        }
        in_ = gst_bin_get_by_name(GST_BIN(pipeline_), "in");
        out_ = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }
    ~Stage()
    {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(in_);
        gst_object_unref(out_);
        gst_object_unref(pipeline_);
    }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    // Pushes `buffer` (taken) and returns what comes out, or null.
    GstBuffer* Run(GstBuffer* buffer)
    {
        gst_app_src_push_buffer(GST_APP_SRC(in_), buffer);
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out_), 10 * GST_SECOND);
        if (!sample)
            return nullptr;
        GstBuffer* out = gst_buffer_ref(gst_sample_get_buffer(sample));
        gst_sample_unref(sample);
        return out;
    }

private:
    GstElement* pipeline_;
    GstElement* in_;
    GstElement* out_;
};

const char* const kCamera = "video/x-raw,format=I420,width=1920,height=1080,framerate=2/1";
const char* const kScaled = "video/x-raw,format=I420,width=1280,height=720,framerate=2/1";
const char* const kBgrx = "video/x-raw,format=BGRx,width=1280,height=720,framerate=2/1";

struct StageSpec {
    const char* caps;
    std::string middle;
};

std::map<std::string, StageSpec> Stages()
{
    return {
        {"scale", {kCamera, "videoscale ! video/x-raw,width=1280,height=720"}},
        {"convert", {kScaled, "videoconvert ! video/x-raw,format=BGRx"}},
        {"detect", {kBgrx, Detector()}},
        {"track", {kBgrx, "gvatrack"}},
        {"metaconvert", {kBgrx, "gvametaconvert"}},
        {"jpeg", {kBgrx, "videoconvert ! " + std::string(kFullRange) + " ! avenc_mjpeg"}},
        {"metaconvert-1000", {kBgrx, "gvametaconvert"}},
        {"classify-1000", {kBgrx, Classifier()}},
        {"whole",
         {kCamera, "videoscale ! video/x-raw,width=1280,height=720 ! videoconvert ! video/x-raw,format=BGRx ! " +
                       Detector() + " ! gvatrack ! tee ! queue ! gvametaconvert ! videoconvert ! " + kFullRange +
                       " ! avenc_mjpeg"}},
    };
}

constexpr int kManyRegions = 1000;

// A copy of `frame` with kManyRegions regions in a grid of 40 x 25 boxes, each
// as gvadetect, gvatrack and gvaclassify leave it: a "detection" param, an id
// and a classified colour.
GstBuffer* WithManyRegions(GstBuffer* frame)
{
    GstBuffer* out = gst_buffer_copy_deep(frame);
    const int columns = 40, rows = kManyRegions / columns, w = 1280 / columns, h = 720 / rows;
    for (int i = 0; i < kManyRegions; i++) {
        const int x = i % columns * w, y = i / columns * h;
        GstVideoRegionOfInterestMeta* roi = gst_buffer_add_video_region_of_interest_meta(out, "face", x, y, w, h);
        roi->id = i + 1;
        gst_video_region_of_interest_meta_add_param(
            roi, gst_structure_new("detection", "confidence", G_TYPE_DOUBLE, 0.8, "label_id", G_TYPE_INT, 0, "x_min",
                                   G_TYPE_DOUBLE, x / 1280.0, "y_min", G_TYPE_DOUBLE, y / 720.0, "x_max", G_TYPE_DOUBLE,
                                   (x + w) / 1280.0, "y_max", G_TYPE_DOUBLE, (y + h) / 720.0, nullptr));
        gst_video_region_of_interest_meta_add_param(roi, gst_structure_new("color", "label", G_TYPE_STRING, "red",
                                                                           "label_id", G_TYPE_INT, 3, "confidence",
                                                                           G_TYPE_DOUBLE, 0.75, nullptr));
    }
    return out;
}

// The input of each stage: what the stages before it made of the camera picture.
struct Inputs {
    std::map<std::string, GstBuffer*> in;
    std::vector<uint8_t> jpeg;

    Inputs()
    {
        GstBuffer* camera = Picture(1920, 1080);
        in["scale"] = in["whole"] = camera;
        const char* order[] = {"scale", "convert", "detect", "track", "metaconvert", "jpeg"};
        std::map<std::string, StageSpec> stages = Stages();
        GstBuffer* next = gst_buffer_ref(camera);
        for (size_t i = 0; i < G_N_ELEMENTS(order) && next; i++) {
            if (i > 0)
                in[order[i]] = gst_buffer_ref(next);
            Stage stage(stages[order[i]].caps, stages[order[i]].middle);
            GstBuffer* made = stage.Run(next);
            next = made;
        }
        if (in["detect"]) {
            in["metaconvert-1000"] = WithManyRegions(in["detect"]);
            in["classify-1000"] = WithManyRegions(in["detect"]);
        }
        if (next) {
            GstMapInfo map;
            gst_buffer_map(next, &map, GST_MAP_READ);
            jpeg.assign(map.data, map.data + map.size);
            gst_buffer_unmap(next, &map);
            gst_buffer_unref(next);
        }
    }
};

Inputs& TheInputs()
{
    static Inputs inputs;
    return inputs;
}

void BM_Stage(benchmark::State& state, const std::string& name)
{
    StageSpec spec = Stages()[name];
    GstBuffer* input = TheInputs().in[name];
    if (!input) {
        state.SkipWithError("no input: an earlier stage failed");
        return;
    }
    Stage stage(spec.caps, spec.middle);
    GstClockTime pts = 0;
    for (auto _ : state) {
        // Each frame is a buffer of its own, as in the pipeline: in-place
        // stages must not pay for a copy.
        state.PauseTiming();
        GstBuffer* frame = gst_buffer_copy_deep(input);
        GST_BUFFER_PTS(frame) = pts;
        pts += GST_SECOND / 2;
        state.ResumeTiming();
        GstBuffer* out = stage.Run(frame);
        if (!out) {
            state.SkipWithError("the stage gave nothing");
            break;
        }
        gst_buffer_unref(out);
    }
}

void BM_Base64(benchmark::State& state)
{
    const std::vector<uint8_t>& jpeg = TheInputs().jpeg;
    if (jpeg.empty()) {
        state.SkipWithError("no JPEG: an earlier stage failed");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(OxuJpegBase64(jpeg.data(), jpeg.size()));
    state.counters["jpeg_bytes"] = double(jpeg.size());
}

// Keeps the CPU time of the whole chain and of the Base64 text for the closing line.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration)
                continue;
            // Both run in milliseconds.
            if (r.benchmark_name().rfind("whole", 0) == 0)
                wholeMs = r.GetAdjustedCPUTime();
            if (r.benchmark_name().rfind("base64", 0) == 0)
                base64Ms = r.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double wholeMs = 0;
    double base64Ms = 0;
};

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    for (int i = 1; i + 1 < argc; i++)
        if (std::strcmp(argv[i], "--approot") == 0) {
            approot = argv[i + 1];
            std::memmove(&argv[i], &argv[i + 2], sizeof(char*) * size_t(argc - i - 1));
            argc -= 2;
            break;
        }
    if (approot.empty()) {
        std::fprintf(stderr, "usage: ai-bench --approot DIR [benchmark options]\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    for (const char* name :
         {"scale", "convert", "detect", "track", "metaconvert", "jpeg", "whole", "metaconvert-1000", "classify-1000"})
        benchmark::RegisterBenchmark(name, BM_Stage, std::string(name))
            ->Unit(benchmark::kMillisecond)
            ->MeasureProcessCPUTime()
            ->UseRealTime();
    benchmark::RegisterBenchmark("base64", BM_Base64)->Unit(benchmark::kMillisecond);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.wholeMs > 0) {
        const double frameMs = reporter.wholeMs + reporter.base64Ms;
        std::printf("One analysed 1280x720 frame: %.1f ms of CPU (whole chain %.1f + Base64 %.2f), decoding not "
                    "included.\nOne camera at 2 frames a second: %.1f%% of one core; at N frames a second, N x "
                    "%.2f%%.\n",
                    frameMs, reporter.wholeMs, reporter.base64Ms, frameMs * 2 / 10.0, frameMs / 10.0);
    }
    benchmark::Shutdown();
    return 0;
}
