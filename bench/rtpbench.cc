// Throughput of the RTP payloaders and depayloaders on fixed encoded clips
// (640x360, and for VP9 also 1080p), beside GStreamer's rtpvp9pay and
// rtpvp9depay on the same clips.
// Figures go to standard error: the AV1 depayloader prints on standard output.
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "tests/common/rtpclip.h"

// Pushes ready-made video frames or RTP packets through a single GStreamer element and times the
// pushes. A Rig holds that element between two bare pads and counts or keeps what it puts out.
// Frames are encoded once and turned into packet sets by a payloader in a Rig of its own; both are
// cached for the life of the process, so this work stays outside the timed loops. GStreamer must
// be initialised and the plugin registered before the benchmarks run, because a Rig finds its
// element by factory name.
extern "C" void gst_plugin_oxu_register(void);

namespace {

// Three seconds at the 30/1 of the VP9 caps. Pay refuses a clip with any other number of buffers.
constexpr int kFrames = 90;
// Moving colour bars: frames of a few tens of kilobytes with both encoders.
const char* const kPattern = "smpte horizontal-speed=8";

// Indexes kFormats and the caches in Clip and Packets, so the order must match kFormats, and a new
// size needs larger arrays there.
enum Size { k360p, k1080p };
struct Format {
    int width;
    int height;
    // Used for VP9 only; an AV1 clip takes kAv1ClipEncoder at either size.
    const char* vp9_encoder;
};
// With lag-in-frames=0 and auto-alt-ref=false the encoder works without look-ahead or alternate
// reference frames.
const Format kFormats[] = {
    {640, 360,
     "vp9enc deadline=1 cpu-used=8 lag-in-frames=0 auto-alt-ref=false keyframe-max-dist=30 "
     "end-usage=cbr target-bitrate=3000000"},
    {1920, 1080,
     "vp9enc deadline=1 cpu-used=8 lag-in-frames=0 auto-alt-ref=false keyframe-max-dist=30 "
     "end-usage=cbr target-bitrate=8000000"},
};
// av1enc takes its bitrate in kilobits a second and vp9enc in bits, so 3000 here equals the
// 3000000 of the 360p VP9 clip.
const char* const kAv1ClipEncoder = "av1enc usage-profile=realtime cpu-used=10 lag-in-frames=0 keyframe-max-dist=30 "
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
        // The pad callbacks are static and find their Rig through this pointer, so a Rig must stay
        // at one address while its pads live.
        gst_pad_set_element_private(sink_, this);
        GstPad* esink = gst_element_get_static_pad(element_, "sink");
        GstPad* esrc = gst_element_get_static_pad(element_, "src");
        gst_pad_link(src_, esink);
        gst_pad_link(esrc, sink_);
        gst_object_unref(esink);
        gst_object_unref(esrc);
        // Both pads must be active before anything flows: an inactive pad refuses events and
        // buffers.
        gst_pad_set_active(src_, TRUE);
        gst_pad_set_active(sink_, TRUE);
        gst_element_set_state(element_, GST_STATE_PLAYING);
        // GStreamer expects stream-start, caps and segment in this order ahead of the first
        // buffer.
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
        // The element stops before the pads around it are released. Buffers still in kept_ are
        // dropped here; a caller that wants them must move them out first, as Packets does with
        // swap.
        gst_element_set_state(element_, GST_STATE_NULL);
        gst_pad_set_active(src_, FALSE);
        gst_pad_set_active(sink_, FALSE);
        gst_object_unref(element_);
        gst_object_unref(src_);
        gst_object_unref(sink_);
        for (GstBuffer* b : kept_)
            gst_buffer_unref(b);
    }
    // gst_pad_push consumes one reference, so an extra one is taken and the cached buffer survives
    // for the next pass. The shared reference also makes the buffer read-only to the element.
    bool Push(GstBuffer* b) { return gst_pad_push(src_, gst_buffer_ref(b)) == GST_FLOW_OK; }
    // Keeps what comes out instead of dropping it (to build packet sets).
    void Keep() { keep_ = true; }
    std::vector<GstBuffer*>& Kept() { return kept_; }
    // Buffers that came out since construction; each member of a buffer list counts as one.
    size_t outputs = 0;

private:
    // Owns `b`: the reference either moves into kept_ or is dropped here.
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
    // Accepts whatever event the element sends on, so its caps and segment never fail at this end.
    static gboolean Event(GstPad*, GstObject*, GstEvent* e)
    {
        gst_event_unref(e);
        return TRUE;
    }
    static GstFlowReturn ChainList(GstPad* pad, GstObject* parent, GstBufferList* list)
    {
        // The list only lends its buffers while Chain consumes a reference, hence one extra
        // reference for each; the list itself is released afterwards.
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

std::string Vp9Caps(Size size)
{
    return "video/x-vp9, width=(int)" + std::to_string(kFormats[size].width) + ", height=(int)" +
           std::to_string(kFormats[size].height) + ", framerate=(fraction)30/1";
}
const char* const kAv1Caps = "video/x-av1, stream-format=(string)obu-stream, alignment=(string)tu";
const char* const kVp9RtpCaps =
    "application/x-rtp, media=(string)video, clock-rate=(int)90000, encoding-name=(string)VP9, payload=(int)96";
const char* const kAv1RtpCaps =
    "application/x-rtp, media=(string)video, clock-rate=(int)90000, encoding-name=(string)AV1, payload=(int)96";

// Encoded once, on first use.
std::vector<GstBuffer*>& Clip(bool av1, Size size)
{
    // The callers borrow these buffers and must not release them. An empty result is not
    // remembered as a failure: the next call encodes again.
    static std::vector<GstBuffer*> clips[2][2];
    std::vector<GstBuffer*>& clip = clips[av1][size];
    if (clip.empty()) {
        const Format& f = kFormats[size];
        clip = oxutest::EncodeClip(av1 ? kAv1ClipEncoder : f.vp9_encoder, kFrames, f.width, f.height, kPattern);
    }
    return clip;
}

size_t BytesOf(const std::vector<GstBuffer*>& v)
{
    size_t n = 0;
    for (GstBuffer* b : v)
        n += gst_buffer_get_size(b);
    return n;
}

std::string PayCaps(bool av1, Size size)
{
    return av1 ? kAv1Caps : Vp9Caps(size);
}

// Packets as the payloader built them (header, descriptor and piece in memories of their own),
// or as a receiver gets them from udpsrc: one memory each, with one untagged meta (there the
// sender's address).
enum Form { kAsSent, kAsReceived };

GstBuffer* AsReceived(GstBuffer* packet)
{
    GstMapInfo map;
    // Mapping a buffer of several memories presents them as one contiguous block, which the copy
    // then holds as a single memory. Timestamps and flags are not carried over.
    gst_buffer_map(packet, &map, GST_MAP_READ);
    GstBuffer* flat = gst_buffer_new_memdup(map.data, map.size);
    gst_buffer_unmap(packet, &map);
    GstCaps* ref = gst_caps_new_empty_simple("timestamp/x-bench");
    gst_buffer_add_reference_timestamp_meta(flat, ref, 0, GST_CLOCK_TIME_NONE);
    // The meta holds its own reference to the caps.
    gst_caps_unref(ref);
    return flat;
}

// The packets `pay` makes of the clip; one set per payloader, size and form, made once.
std::vector<GstBuffer*>& Packets(const char* pay, Size size, Form form)
{
    static std::vector<GstBuffer*> sets[2][2][2];
    // The slot depends only on AV1 or not, so all VP9 cases must name the same payloader; a second
    // one would get the first one's packets.
    const bool av1 = std::string(pay) == "oxurtpav1pay";
    std::vector<GstBuffer*>& set = sets[av1][size][form];
    if (set.empty() && form == kAsSent) {
        Rig rig(pay, PayCaps(av1, size).c_str());
        rig.Keep();
        for (GstBuffer* f : Clip(av1, size))
            rig.Push(f);
        // Swapping leaves the Rig an empty list, so its destructor does not release the packets
        // now owned by the cache.
        set.swap(rig.Kept());
    } else if (set.empty()) {
        // The received form is derived from the sent form, which this nested call makes first if
        // needed.
        for (GstBuffer* p : Packets(pay, size, kAsSent))
            set.push_back(AsReceived(p));
    }
    return set;
}

void Pay(benchmark::State& state, const char* factory, bool av1, Size size)
{
    const std::vector<GstBuffer*>& clip = Clip(av1, size);
    if (clip.size() != size_t(kFrames)) {
        state.SkipWithError("no clip");
        return;
    }
    Rig rig(factory, PayCaps(av1, size).c_str());
    size_t before = rig.outputs;
    for (auto _ : state)
        for (GstBuffer* f : clip)
            rig.Push(f);
    // Counts the output of every pass. With 10 passes over 90 frames and 27000 packets,
    // packets/frame is 27000 / 900 = 30.
    const size_t packets = rig.outputs - before;
    state.SetBytesProcessed(int64_t(state.iterations() * BytesOf(clip)));
    state.counters["packets/s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
    state.counters["packets/frame"] = double(packets) / double(state.iterations() * clip.size());
}

void Depay(benchmark::State& state, const char* factory, const char* pay, bool av1, Size size, Form form = kAsSent)
{
    const std::vector<GstBuffer*>& packets = Packets(pay, size, form);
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
    // These are the bytes of whole RTP packets, headers included, whereas Pay counts the bytes of
    // the encoded frames.
    state.SetBytesProcessed(int64_t(state.iterations() * BytesOf(packets)));
    state.SetItemsProcessed(int64_t(state.iterations() * packets.size()));
    state.counters["packets/s"] =
        benchmark::Counter(double(state.iterations() * packets.size()), benchmark::Counter::kIsRate);
    // Output buffers averaged over the passes: 90 when each frame of the clip comes out as one
    // buffer.
    state.counters["frames/pass"] = double(rig.outputs) / double(state.iterations());
}

} // namespace

// The name after the function only labels the case, as in Pay/oxurtpvp9pay; the string picks the
// element.
BENCHMARK_CAPTURE(Pay, oxurtpvp9pay, "oxurtpvp9pay", false, k360p)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pay, rtpvp9pay, "rtpvp9pay", false, k360p)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pay, oxurtpvp9pay_1080p, "oxurtpvp9pay", false, k1080p)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pay, rtpvp9pay_1080p, "rtpvp9pay", false, k1080p)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pay, oxurtpav1pay, "oxurtpav1pay", true, k360p)->Unit(benchmark::kMillisecond);
// Both VP9 depayloaders get the same packets.
BENCHMARK_CAPTURE(Depay, oxurtpvp9depay, "oxurtpvp9depay", "oxurtpvp9pay", false, k360p)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Depay, rtpvp9depay, "rtpvp9depay", "oxurtpvp9pay", false, k360p)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Depay, oxurtpvp9depay_1080p, "oxurtpvp9depay", "oxurtpvp9pay", false, k1080p)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Depay, rtpvp9depay_1080p, "rtpvp9depay", "oxurtpvp9pay", false, k1080p)
    ->Unit(benchmark::kMillisecond);
// The same packets again, flattened by AsReceived, so the difference from the cases above shows
// what the memory layout and the meta cost.
BENCHMARK_CAPTURE(Depay, oxurtpvp9depay_received, "oxurtpvp9depay", "oxurtpvp9pay", false, k360p, kAsReceived)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Depay, rtpvp9depay_received, "rtpvp9depay", "oxurtpvp9pay", false, k360p, kAsReceived)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Depay, oxurtpvp9depay_1080p_received, "oxurtpvp9depay", "oxurtpvp9pay", false, k1080p, kAsReceived)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Depay, rtpvp9depay_1080p_received, "rtpvp9depay", "oxurtpvp9pay", false, k1080p, kAsReceived)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Depay, oxurtpav1depay, "oxurtpav1depay", "oxurtpav1pay", true, k360p)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    // Has to follow gst_init and come before the first Rig.
    gst_plugin_oxu_register();
    benchmark::Initialize(&argc, argv);
    // Standard output belongs to the AV1 depayloader's progress lines.
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    // Both streams move to standard error before standard output is sent to /dev/null below;
    // otherwise the figures would vanish with it.
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    if (!freopen("/dev/null", "w", stdout))
        return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
