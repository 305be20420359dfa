// Throughput of the RTP payloaders and depayloaders on one fixed encoded
// clip, beside GStreamer's rtpvp9pay and rtpvp9depay on the same clip.
// Figures go to standard error: the AV1 depayloader prints on standard output.
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "tests/common/rtpclip.h"

extern "C" void gst_plugin_oxu_register(void);

namespace {

constexpr int kFrames = 90;
constexpr int kWidth = 640;
constexpr int kHeight = 360;
// Moving colour bars: frames of a few tens of kilobytes with both encoders.
const char* const kPattern = "smpte horizontal-speed=8";
const char* const kVp9ClipEncoder =
    "vp9enc deadline=1 cpu-used=8 lag-in-frames=0 auto-alt-ref=false keyframe-max-dist=30 "
    "end-usage=cbr target-bitrate=3000000";
const char* const kAv1ClipEncoder =
    "av1enc usage-profile=realtime cpu-used=10 lag-in-frames=0 keyframe-max-dist=30 "
    "target-bitrate=3000";

// One element between a source pad and a counting sink pad of our own.
class Rig {
public:
    Rig(const char* factory, const char* caps)
    {
        element_ = gst_element_factory_make(factory, nullptr);
        src_ = gst_pad_new("src", GST_PAD_SRC);
        sink_ = gst_pad_new("sink", GST_PAD_SINK);
        gst_pad_set_chain_function(sink_, Chain);
        gst_pad_set_chain_list_function(sink_, ChainList);
        gst_pad_set_event_function(sink_, Event);
        gst_pad_set_element_private(sink_, this);
        GstPad* esink = gst_element_get_static_pad(element_, "sink");
        GstPad* esrc = gst_element_get_static_pad(element_, "src");
        gst_pad_link(src_, esink);
        gst_pad_link(esrc, sink_);
        gst_object_unref(esink);
        gst_object_unref(esrc);
        gst_pad_set_active(src_, TRUE);
        gst_pad_set_active(sink_, TRUE);
        gst_element_set_state(element_, GST_STATE_PLAYING);
        gst_pad_push_event(src_, gst_event_new_stream_start("bench"));
        GstCaps* c = gst_caps_from_string(caps);
        gst_pad_push_event(src_, gst_event_new_caps(c));
        gst_caps_unref(c);
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        gst_pad_push_event(src_, gst_event_new_segment(&segment));
    }
    ~Rig()
    {
        gst_element_set_state(element_, GST_STATE_NULL);
        gst_pad_set_active(src_, FALSE);
        gst_pad_set_active(sink_, FALSE);
        gst_object_unref(element_);
        gst_object_unref(src_);
        gst_object_unref(sink_);
        for (GstBuffer* b : kept_)
            gst_buffer_unref(b);
    }
    bool Push(GstBuffer* b) { return gst_pad_push(src_, gst_buffer_ref(b)) == GST_FLOW_OK; }
    // Keeps what comes out instead of dropping it (to build packet sets).
    void Keep() { keep_ = true; }
    std::vector<GstBuffer*>& Kept() { return kept_; }
    size_t outputs = 0;

private:
    static GstFlowReturn Chain(GstPad* pad, GstObject*, GstBuffer* b)
    {
        auto* self = static_cast<Rig*>(gst_pad_get_element_private(pad));
        self->outputs++;
        if (self->keep_)
            self->kept_.push_back(b);
        else
            gst_buffer_unref(b);
        return GST_FLOW_OK;
    }
    static gboolean Event(GstPad*, GstObject*, GstEvent* e)
    {
        gst_event_unref(e);
        return TRUE;
    }
    static GstFlowReturn ChainList(GstPad* pad, GstObject* parent, GstBufferList* list)
    {
        for (guint i = 0; i < gst_buffer_list_length(list); ++i)
            Chain(pad, parent, gst_buffer_ref(gst_buffer_list_get(list, i)));
        gst_buffer_list_unref(list);
        return GST_FLOW_OK;
    }

    GstElement* element_;
    GstPad* src_;
    GstPad* sink_;
    bool keep_ = false;
    std::vector<GstBuffer*> kept_;
};

const char* const kVp9Caps = "video/x-vp9, width=(int)640, height=(int)360, framerate=(fraction)30/1";
const char* const kAv1Caps = "video/x-av1, stream-format=(string)obu-stream, alignment=(string)tu";
const char* const kVp9RtpCaps =
    "application/x-rtp, media=(string)video, clock-rate=(int)90000, encoding-name=(string)VP9, payload=(int)96";
const char* const kAv1RtpCaps =
    "application/x-rtp, media=(string)video, clock-rate=(int)90000, encoding-name=(string)AV1, payload=(int)96";

std::vector<GstBuffer*>& Clip(bool av1)
{
    static std::vector<GstBuffer*> vp9_clip = oxutest::EncodeClip(kVp9ClipEncoder, kFrames, kWidth, kHeight, kPattern);
    static std::vector<GstBuffer*> av1_clip = oxutest::EncodeClip(kAv1ClipEncoder, kFrames, kWidth, kHeight, kPattern);
    return av1 ? av1_clip : vp9_clip;
}

size_t BytesOf(const std::vector<GstBuffer*>& v)
{
    size_t n = 0;
    for (GstBuffer* b : v)
        n += gst_buffer_get_size(b);
    return n;
}

// The packets `pay` makes of the clip; one set per payloader, made once.
std::vector<GstBuffer*>& Packets(const char* pay)
{
    static std::vector<GstBuffer*> sets[2];
    const bool av1 = std::string(pay) == "oxurtpav1pay";
    std::vector<GstBuffer*>& set = sets[av1];
    if (set.empty()) {
        Rig rig(pay, av1 ? kAv1Caps : kVp9Caps);
        rig.Keep();
        for (GstBuffer* f : Clip(av1))
            rig.Push(f);
        set.swap(rig.Kept());
    }
    return set;
}

void Pay(benchmark::State& state, const char* factory, bool av1)
{
    const std::vector<GstBuffer*>& clip = Clip(av1);
    if (clip.size() != size_t(kFrames)) {
        state.SkipWithError("no clip");
        return;
    }
    Rig rig(factory, av1 ? kAv1Caps : kVp9Caps);
    size_t before = rig.outputs;
    for (auto _ : state)
        for (GstBuffer* f : clip)
            rig.Push(f);
    const size_t packets = rig.outputs - before;
    state.SetBytesProcessed(int64_t(state.iterations() * BytesOf(clip)));
    state.counters["packets/s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
    state.counters["packets/frame"] = double(packets) / double(state.iterations() * clip.size());
}

void Depay(benchmark::State& state, const char* factory, const char* pay, bool av1)
{
    const std::vector<GstBuffer*>& packets = Packets(pay);
    if (packets.empty()) {
        state.SkipWithError("no packets");
        return;
    }
    Rig rig(factory, av1 ? kAv1RtpCaps : kVp9RtpCaps);
    // Each pass restarts the sequence numbers; the depayloaders take the
    // jump back as a restart, which costs nothing measurable.
    for (auto _ : state)
        for (GstBuffer* p : packets)
            rig.Push(p);
    state.SetBytesProcessed(int64_t(state.iterations() * BytesOf(packets)));
    state.SetItemsProcessed(int64_t(state.iterations() * packets.size()));
    state.counters["packets/s"] =
        benchmark::Counter(double(state.iterations() * packets.size()), benchmark::Counter::kIsRate);
    state.counters["frames/pass"] = double(rig.outputs) / double(state.iterations());
}

} // namespace

BENCHMARK_CAPTURE(Pay, oxurtpvp9pay, "oxurtpvp9pay", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pay, rtpvp9pay, "rtpvp9pay", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pay, oxurtpav1pay, "oxurtpav1pay", true)->Unit(benchmark::kMillisecond);
// Both VP9 depayloaders get the same packets.
BENCHMARK_CAPTURE(Depay, oxurtpvp9depay, "oxurtpvp9depay", "oxurtpvp9pay", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Depay, rtpvp9depay, "rtpvp9depay", "oxurtpvp9pay", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Depay, oxurtpav1depay, "oxurtpav1depay", "oxurtpav1pay", true)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    gst_plugin_oxu_register();
    benchmark::Initialize(&argc, argv);
    // Standard output belongs to the AV1 depayloader's progress lines.
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    if (!freopen("/dev/null", "w", stdout))
        return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
