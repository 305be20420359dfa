// N cameras of one clip in one process, the capacity figure of bench/capacity.sh:
//   oxu:   oxuveskmp4src path=CLIP ! oxuvqdwrapsink busaddr=ADDR token=camK
//   plain: filesrc location=CLIP ! qtdemux ! h264parse !
//          avdec_h264 max-threads=T thread-type=slice ! videorate !
//          video/x-raw,framerate=1/1 ! fakesink sync=true
// one pipeline per camera, all started at once. After a warm-up it measures a
// window and prints one line:
//   road=NAME cameras=N window_s=S cpu_pct=P rss_mib=M threads=T base_threads=B
//   base_rss_mib=R wakeups=W held=H min_rate=X max_rate=Y offline=O
// cpu_pct is the process's CPU over the window in percent of one core; rss_mib
// and threads are the most seen in the window, base_* what the process had
// before the first camera; wakeups counts the times a thread of the process
// went to sleep in the window (its voluntary context switches), per second. A camera held real time when it gave one
// result a second over the window (at least S - 1): "vqd" documents for oxu, each with every "status" document
// {"online":true} (offline counts those that were not), buffers at the sink for plain. min_rate and max_rate are the
// results per second of the slowest and the fastest camera.

#include <dirent.h>
#include <gio/gio.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/processusage.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string road;
    std::string clip;
    std::string busaddr;
    int cameras = 0;
    int decoderThreads = 1;
    int warmup = 15; // seconds
    int window = 40; // seconds
};

double RssMib()
{
    return oxubench::RssBytes() / (1024 * 1024);
}

// Voluntary context switches of every thread of the process so far.
long Sleeps()
{
    long n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
            std::string line;
            while (std::getline(status, line))
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                    n += std::atol(line.c_str() + std::strlen("voluntary_ctxt_switches:"));
        }
        closedir(d);
    }
    return n;
}

// Results of one camera: documents or buffers, counted as they come.
struct Counts {
    long results = 0;
    long offline = 0; // "status" documents that were not {"online":true}
};

// Counts the "OxuEvent" signals of every camera on the bus, by object path,
// on a thread and main context of its own.
class EventCounter {
public:
    explicit EventCounter(const std::string& address)
    {
        GError* err = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        if (!connection_) {
            std::fprintf(stderr, "capacity: no bus connection: %s\n", err ? err->message : "?");
            g_clear_error(&err);
            return;
        }
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        g_main_context_push_thread_default(context_);
        subscription_ =
            g_dbus_connection_signal_subscribe(connection_, nullptr, "org.Vesk.OxuCtl.Gst", "OxuEvent", nullptr,
                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnSignal, this, nullptr);
        g_main_context_pop_thread_default(context_);
        thread_ = std::thread([this] { g_main_loop_run(loop_); });
    }

    ~EventCounter()
    {
        if (!connection_)
            return;
        g_dbus_connection_signal_unsubscribe(connection_, subscription_);
        g_main_loop_quit(loop_);
        thread_.join();
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    bool Connected() const { return connection_ != nullptr; }

    // The counts so far of camera `token`.
    Counts Get(const std::string& token)
    {
        std::lock_guard<std::mutex> hold(lock_);
        return counts_["/oxuctl/gst/" + token];
    }

private:
    static void OnSignal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                         GVariant* params, gpointer self)
    {
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)")))
            return;
        const gchar* type = nullptr;
        const gchar* text = nullptr;
        g_variant_get(params, "(&s&s)", &type, &text);
        auto* counter = static_cast<EventCounter*>(self);
        std::lock_guard<std::mutex> hold(counter->lock_);
        Counts& c = counter->counts_[path];
        if (std::strcmp(type, "vqd") == 0)
            c.results++;
        else if (std::strcmp(type, "status") == 0 && std::strcmp(text, "{\"online\":true}") != 0)
            c.offline++;
    }

    GDBusConnection* connection_ = nullptr;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    guint subscription_ = 0;
    std::thread thread_;
    std::mutex lock_; // guards counts_
    std::map<std::string, Counts> counts_;
};

struct Camera {
    std::string token;
    GstElement* pipeline = nullptr;
    std::atomic<long> buffers{0}; // at the plain road's sink
};

void CountBuffer(GstElement*, GstBuffer*, GstPad*, gpointer camera)
{
    static_cast<Camera*>(camera)->buffers++;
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
        else if (key == "--cameras")
            o.cameras = std::atoi(value.c_str());
        else if (key == "--decoder-threads")
            o.decoderThreads = std::atoi(value.c_str());
        else if (key == "--warmup")
            o.warmup = std::atoi(value.c_str());
        else if (key == "--window")
            o.window = std::atoi(value.c_str());
        else
            return false;
    }
    const bool road = (o.road == "oxu" && !o.busaddr.empty()) || o.road == "plain";
    return road && !o.clip.empty() && o.cameras > 0 && o.decoderThreads >= 0 && o.warmup >= 0 && o.window > 1;
}

std::string Launch(const Options& o, const Camera& c)
{
    if (o.road == "oxu")
        return "oxuveskmp4src path=\"" + o.clip + "\" ! oxuvqdwrapsink busaddr=\"" + o.busaddr + "\" token=" + c.token;
    return "filesrc location=\"" + o.clip +
           "\" ! qtdemux ! h264parse ! avdec_h264 max-threads=" + std::to_string(o.decoderThreads) +
           " thread-type=slice ! videorate ! video/x-raw,framerate=1/1 ! fakesink name=sink sync=true "
           "signal-handoffs=true";
}

// Sleeps until `until`, taking the largest resident size and thread count
// every 5 s, and stops early on a pipeline error.
bool Watch(std::vector<std::unique_ptr<Camera>>& cameras, Clock::time_point until, double& rss, int& threads)
{
    for (;;) {
        rss = std::max(rss, RssMib());
        threads = std::max(threads, oxubench::Threads());
        for (auto& c : cameras) {
            GstBus* bus = gst_element_get_bus(c->pipeline);
            GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
            gst_object_unref(bus);
            if (msg) {
                GError* e = nullptr;
                gst_message_parse_error(msg, &e, nullptr);
                std::fprintf(stderr, "capacity: %s: %s\n", c->token.c_str(), e ? e->message : "error");
                g_clear_error(&e);
                gst_message_unref(msg);
                return false;
            }
        }
        const auto now = Clock::now();
        if (now >= until)
            return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::seconds(5)));
    }
}

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s --road oxu|plain --cameras N --clip FILE [--busaddr ADDRESS] "
                     "[--decoder-threads T] [--warmup S] [--window S]\n",
                     argv[0]);
        return 2;
    }
    std::unique_ptr<EventCounter> events;
    if (o.road == "oxu") {
        events = std::make_unique<EventCounter>(o.busaddr);
        if (!events->Connected())
            return 1;
    }
    const int baseThreads = oxubench::Threads();
    const double baseRss = RssMib();

    std::vector<std::unique_ptr<Camera>> cameras;
    for (int i = 0; i < o.cameras; i++) {
        auto c = std::make_unique<Camera>();
        c->token = "cam" + std::to_string(i + 1);
        GError* err = nullptr;
        c->pipeline = gst_parse_launch(Launch(o, *c).c_str(), &err);
        if (!c->pipeline || err) {
            std::fprintf(stderr, "capacity: %s\n", err ? err->message : "no pipeline");
            return 1;
        }
        if (GstElement* sink = gst_bin_get_by_name(GST_BIN(c->pipeline), "sink")) {
            g_signal_connect(sink, "handoff", G_CALLBACK(CountBuffer), c.get());
            gst_object_unref(sink);
        }
        cameras.push_back(std::move(c));
    }
    const auto start = Clock::now();
    for (auto& c : cameras)
        gst_element_set_state(c->pipeline, GST_STATE_PLAYING);

    double rss = 0;
    int threads = 0;
    auto counts = [&](const Camera& c) { return events ? events->Get(c.token) : Counts{c.buffers.load(), 0}; };
    bool ok = Watch(cameras, start + std::chrono::seconds(o.warmup), rss, threads);
    std::vector<Counts> first;
    for (auto& c : cameras)
        first.push_back(counts(*c));
    const double cpu0 = oxubench::CpuSeconds();
    const long sleeps0 = Sleeps();
    const auto windowStart = Clock::now();
    rss = 0;
    threads = 0;
    ok = ok && Watch(cameras, windowStart + std::chrono::seconds(o.window), rss, threads);
    const double cpu = oxubench::CpuSeconds() - cpu0;
    const long sleeps = Sleeps() - sleeps0;
    const double seconds = std::chrono::duration<double>(Clock::now() - windowStart).count();

    int held = 0;
    long offline = 0;
    double minRate = 1e9, maxRate = 0;
    for (size_t i = 0; i < cameras.size(); i++) {
        const Counts last = counts(*cameras[i]);
        const long results = last.results - first[i].results;
        const long notOnline = last.offline - first[i].offline;
        const double rate = results / seconds;
        minRate = std::min(minRate, rate);
        maxRate = std::max(maxRate, rate);
        offline += notOnline;
        held += results >= o.window - 1 && notOnline == 0;
    }
    for (auto& c : cameras) {
        gst_element_set_state(c->pipeline, GST_STATE_NULL);
        gst_object_unref(c->pipeline);
    }
    if (!ok)
        return 1;
    std::printf("road=%s cameras=%d window_s=%.1f cpu_pct=%.1f rss_mib=%.1f threads=%d base_threads=%d "
                "base_rss_mib=%.1f wakeups=%.0f held=%d min_rate=%.3f max_rate=%.3f offline=%ld\n",
                o.road.c_str(), o.cameras, seconds, 100 * cpu / seconds, rss, threads, baseThreads, baseRss,
                sleeps / seconds, held, minRate, maxRate, offline);
    std::fflush(stdout);
    return 0;
}
