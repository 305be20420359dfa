// One stream of the MP4 road benchmark, in a process of its own, played to the
// end of the clip in real time:
//   oxu:      oxuveskmp4src path=CLIP ! oxuvqdwrapsink busaddr=ADDR token=TOKEN
//   baseline: filesrc location=CLIP ! qtdemux ! h264parse !
//             avdec_h264 max-threads=1 thread-type=slice ! videorate !
//             video/x-raw,framerate=1/1 ! fakesink sync=true
// (the decoder set as the engine's decoders are)
// Prints one line:
//   road=NAME cpu_s=USER+SYSTEM wall_s=SECONDS buffers=N rss_kb=SAMPLE,SAMPLE,...
// with the resident size sampled every 5 s from the start. The oxu road never
// ends by itself (the source sends no end-of-stream): it is measured once the
// source has pushed every frame of the clip and the sink had a second to finish.

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/processusage.h"

namespace {

struct Options {
    std::string road;
    std::string clip;
    std::string busaddr;
    std::string token = "bench";
    long frames = 0; // access units in the clip
};

long RssKb()
{
    return static_cast<long>(oxubench::RssBytes() / 1024);
}

// Samples the resident size every 5 s until stopped.
class RssSampler {
public:
    RssSampler() : thread_([this] { Run(); }) {}
    ~RssSampler() { Stop(); }

    std::vector<long> Stop()
    {
        {
            std::lock_guard<std::mutex> lock(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
        std::lock_guard<std::mutex> lock(lock_);
        return samples_;
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(lock_);
        do
            samples_.push_back(RssKb());
        while (!wake_.wait_for(lock, std::chrono::seconds(5), [this] { return stop_; }));
    }

    std::mutex lock_; // guards stop_ and samples_
    std::condition_variable wake_;
    bool stop_ = false;
    std::vector<long> samples_;
    std::thread thread_;
};

GstPadProbeReturn CountBuffer(GstPad*, GstPadProbeInfo*, gpointer counter)
{
    ++*static_cast<std::atomic<long>*>(counter);
    return GST_PAD_PROBE_OK;
}

bool ParseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--road")
            o.road = value;
        else if (key == "--clip")
            o.clip = value;
        else if (key == "--busaddr")
            o.busaddr = value;
        else if (key == "--token")
            o.token = value;
        else if (key == "--frames")
            o.frames = std::atol(value.c_str());
        else
            return false;
    }
    const bool road = (o.road == "oxu" && !o.busaddr.empty()) || o.road == "baseline";
    return road && !o.clip.empty() && o.frames > 0;
}

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s --road oxu|baseline --clip FILE --frames N [--busaddr ADDRESS --token TOKEN]\n",
                     argv[0]);
        return 2;
    }
    const std::string launch =
        o.road == "oxu" ? "oxuveskmp4src name=src path=\"" + o.clip + "\" ! oxuvqdwrapsink busaddr=\"" + o.busaddr +
                              "\" token=" + o.token
                        : "filesrc location=\"" + o.clip +
                              "\" ! qtdemux ! h264parse ! avdec_h264 max-threads=1 thread-type=slice ! videorate ! "
                              "video/x-raw,framerate=1/1 ! fakesink sync=true";
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(launch.c_str(), &err);
    if (!pipeline || err) {
        std::fprintf(stderr, "%s: %s\n", o.road.c_str(), err ? err->message : "no pipeline");
        return 1;
    }

    std::atomic<long> pushed{0};
    if (GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src")) {
        GstPad* pad = gst_element_get_static_pad(src, "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, CountBuffer, &pushed, nullptr);
        gst_object_unref(pad);
        gst_object_unref(src);
    }

    RssSampler rss;
    const auto start = std::chrono::steady_clock::now();
    // Three times the clip's length at 25 a second is the most it may take.
    const auto limit = start + std::chrono::milliseconds(o.frames * 40 * 3);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    bool done = false, failed = false;
    while (!done && !failed && std::chrono::steady_clock::now() < limit) {
        GstMessage* msg = gst_bus_timed_pop_filtered(bus, 100 * GST_MSECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (msg) {
            done = GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
            failed = !done;
            if (failed) {
                GError* e = nullptr;
                gst_message_parse_error(msg, &e, nullptr);
                std::fprintf(stderr, "%s: %s\n", o.road.c_str(), e ? e->message : "error");
                g_clear_error(&e);
            }
            gst_message_unref(msg);
        }
        // Every access unit and the media-information frame.
        if (o.road == "oxu" && pushed >= o.frames + 1) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            done = true;
        }
    }
    const double cpu = oxubench::CpuSeconds();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::vector<long> samples = rss.Stop();
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (!done) {
        std::fprintf(stderr, "%s: %s\n", o.road.c_str(), failed ? "failed" : "did not finish in time");
        return 1;
    }
    std::string list;
    for (long s : samples)
        list += (list.empty() ? "" : ",") + std::to_string(s);
    std::printf("road=%s cpu_s=%.3f wall_s=%.1f buffers=%ld rss_kb=%s\n", o.road.c_str(), cpu, wall, pushed.load(),
                list.c_str());
    return 0;
}
