// The main job on its embedded default: a private dbus-daemon, an H.264 MP4
// clip of a drawn face moving through the picture, played by oxuveskmp4src
// through a tee into oxuvqdwrapsink and oxutargetdetsink (faces, two frames a
// second), and the D-Bus events that come back, printed by a client of the
// demo's own, each once, timed from the start. The pipeline runs in a child
// process whose console lines go to a log file. Each "ai" event's picture is
// written, with the boxes of its detection text drawn in, to a folder. Exits
// 0 once "status", "vqd" and "ai" events with a face found have arrived.
//
//   oxu-demo --approot DIR --out DIR     (scripts/demo lays out DIR with scripts/approot)

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gst/gst.h>
#include <json-glib/json-glib.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tools/common/democlip.h"

namespace {

// One camera, two analyses: both sinks name its token and report on its one control service.
constexpr const char* kToken = "demo_cam";
// The reader plays the clip in real time and sends no end-of-stream: the
// pipeline gets its length, longer than one ten-second status period, and a
// few seconds for the last events.
constexpr int kPlaySeconds = oxudraw::kDemoClipFrames / oxudraw::kDemoClipFps + 4;

// Set first thing in main; the times printed by the demo count from it.
gint64 start_time = 0;

double Elapsed()
{
    return double(g_get_monotonic_time() - start_time) / G_TIME_SPAN_SECOND;
}

// A session-type bus of the demo's own on a unix socket in `dir`; its own
// messages go to `log`.
class DemoBus {
public:
    // Returns false at the first step that fails. A daemon that was already started is still
    // stopped by the destructor.
    bool Start(const std::string& dir, const std::string& log)
    {
        std::string config = dir + "/bus.conf";
        // The policy lets clients of this bus own any name and receive any message, so the sinks
        // and the demo's client need no further rules.
        std::string text = "<busconfig><type>session</type><listen>unix:dir=" + dir +
                           "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        if (!g_file_set_contents(config.c_str(), text.c_str(), -1, nullptr))
            return false;
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
        g_subprocess_launcher_set_stderr_file_path(launcher, log.c_str());
        std::string arg = "--config-file=" + config;
        // With --nofork the daemon stays the direct child, so the signal and the wait in the
        // destructor reach it. The address is printed to descriptor 1, the pipe read below.
        daemon_ = g_subprocess_launcher_spawn(launcher, nullptr, "dbus-daemon", "--nofork", "--print-address=1",
                                              arg.c_str(), nullptr);
        g_object_unref(launcher);
        if (!daemon_)
            return false;
        // The address is the daemon's first line.
        GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_));
        // Waits until the daemon has printed its address, by which time it can be connected to.
        // Null means that it ended without printing one.
        gchar* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
        g_object_unref(out);
        if (!line)
            return false;
        // The strip works in place and returns the same pointer, so the text is copied into the
        // string before it is freed.
        address_ = g_strstrip(line);
        g_free(line);
        return !address_.empty();
    }

    ~DemoBus()
    {
        if (daemon_) {
            g_subprocess_send_signal(daemon_, SIGTERM);
            // The wait makes sure that the daemon has ended before main returns.
            g_subprocess_wait(daemon_, nullptr, nullptr);
            g_object_unref(daemon_);
        }
    }

    const std::string& Address() const { return address_; }

private:
    GSubprocess* daemon_ = nullptr;
    std::string address_;
};

// One found object as the detection text gives it; fields that the text leaves out keep a neutral
// value.
struct Box {
    std::string label;
    double confidence = 0;
    int x = 0, y = 0, w = 0, h = 0;
};

// The objects of a detection text; false when it is not a JSON object.
bool ReadBoxes(const std::string& json, std::vector<Box>& boxes)
{
    JsonParser* parser = json_parser_new();
    // A text can load without an error and still leave no root, as an empty one does, so the root
    // is checked before its type.
    bool ok = json_parser_load_from_data(parser, json.c_str(), -1, nullptr) && json_parser_get_root(parser) &&
              JSON_NODE_HOLDS_OBJECT(json_parser_get_root(parser));
    if (ok) {
        JsonObject* root = json_node_get_object(json_parser_get_root(parser));
        // An object without "objects" still counts as parsed and yields no boxes; OnSignal then
        // prints "no objects" instead of calling the text malformed.
        JsonArray* objects =
            json_object_has_member(root, "objects") ? json_object_get_array_member(root, "objects") : nullptr;
        for (guint i = 0; objects && i < json_array_get_length(objects); i++) {
            JsonObject* o = json_array_get_object_element(objects, i);
            JsonObject* d = json_object_get_object_member(o, "detection");
            Box b;
            // A missing label shows as "?" and a missing confidence as 0, so an incomplete entry
            // is still listed. The label is copied, because the parser owns the text and is
            // released below.
            b.label = d && json_object_has_member(d, "label") ? json_object_get_string_member(d, "label") : "?";
            b.confidence =
                d && json_object_has_member(d, "confidence") ? json_object_get_double_member(d, "confidence") : 0;
            b.x = int(json_object_get_int_member_with_default(o, "x", 0));
            b.y = int(json_object_get_int_member_with_default(o, "y", 0));
            b.w = int(json_object_get_int_member_with_default(o, "w", 0));
            b.h = int(json_object_get_int_member_with_default(o, "h", 0));
            boxes.push_back(b);
        }
    }
    g_object_unref(parser);
    return ok;
}

// Decodes the Base64 JPEG, draws the boxes and writes it to `path`.
bool WritePicture(const std::string& base64, const std::vector<Box>& boxes, const std::string& path)
{
    gsize size = 0;
    guchar* bytes = g_base64_decode(base64.c_str(), &size);
    // The matrix wraps the decoded bytes without copying them, so they may be freed only after
    // imdecode has built its own picture. Data that is no image gives an empty picture, and the
    // function returns false.
    cv::Mat picture = size ? cv::imdecode(cv::Mat(1, int(size), CV_8UC1, bytes), cv::IMREAD_COLOR) : cv::Mat();
    g_free(bytes);
    if (picture.empty())
        return false;
    for (const Box& b : boxes) {
        const cv::Scalar green(0, 255, 0);
        // The coordinates are used as pixels of this picture, without scaling.
        cv::rectangle(picture, cv::Rect(b.x, b.y, b.w, b.h), green, 3);
        char caption[64];
        g_snprintf(caption, sizeof caption, "%s %.2f", b.label.c_str(), b.confidence);
        // The caption's baseline sits 8 pixels above the box but not higher than row 20, so a box
        // at y=5 gets its caption at 20 and it stays inside the picture.
        cv::putText(picture, caption, cv::Point(b.x, std::max(20, b.y - 8)), cv::FONT_HERSHEY_SIMPLEX, 0.8, green, 2);
    }
    return cv::imwrite(path, picture);
}

// What the events add up to. OnSignal fills it while main iterates its own context, on the same
// thread, so it needs no lock. It must outlive the subscription that holds its address.
struct Report {
    std::string pictures;
    // Also numbers the pictures: the count after an event's arrival becomes part of the file name.
    std::map<std::string, int> perType;
    // The key joins the stream, the type and the text, so a repeated event raises its count and
    // appears once in the summary.
    std::map<std::string, int> documents; // "status" and "vqd" texts
    std::map<std::string, int> labels;
    // Goes up by one for each box labelled "face", so an event with two faces adds two; main asks
    // just whether it is above zero.
    int aiWithFace = 0;
};

// Tells the two signals apart by name and by argument types, prints one line for each event and
// adds it to the report. Other signals are dropped. The strings are borrowed from `params` and
// last no longer than this call, so whatever goes into the report is copied.
void OnSignal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* member, GVariant* params,
              gpointer data)
{
    // The object path ends in the stream's token.
    const gchar* stream = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
    auto* report = static_cast<Report*>(data);
    const gchar* type = nullptr;
    const gchar* msg = nullptr;
    const gchar* jpg = nullptr;
    // The types are checked before unpacking, because g_variant_get requires a format that matches
    // the value.
    if (g_str_equal(member, "OxuAiEvent") && g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)")))
        g_variant_get(params, "(&s&s&s)", &type, &msg, &jpg);
    else if (g_str_equal(member, "OxuEvent") && g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)")))
        g_variant_get(params, "(&s&s)", &type, &msg);
    else
        return;
    const int n = ++report->perType[type];
    // A null picture marks the two-string signal; its text is printed and counted as it came.
    if (!jpg) {
        report->documents[std::string(stream) + ": " + type + " " + msg]++;
        g_print("[%6.1f s] %-8s %-6s %s\n", Elapsed(), stream, type, msg);
        return;
    }
    std::vector<Box> boxes;
    const bool parsed = ReadBoxes(msg, boxes);
    std::string line;
    for (const Box& b : boxes) {
        char one[128];
        // Cuts an overlong entry at 127 characters. The separator goes in front from the second
        // box on.
        g_snprintf(one, sizeof one, "%s%s %.2f [x=%d y=%d w=%d h=%d]", line.empty() ? "" : "; ", b.label.c_str(),
                   b.confidence, b.x, b.y, b.w, b.h);
        line += one;
        report->labels[b.label]++;
        report->aiWithFace += b.label == "face";
    }
    // Three cases without boxes are kept apart: a text that is not JSON, an empty text, and a
    // valid text that lists nothing.
    if (!parsed)
        line = *msg ? "(detection text is not JSON)" : "(no detection text)";
    else if (boxes.empty())
        line = "no objects";
    gchar* name = g_strdup_printf("%s/ai-%04d.jpg", report->pictures.c_str(), n);
    // Written even when no box was found, so the folder shows what the detector saw in those cases
    // too.
    const bool written = WritePicture(jpg, boxes, name);
    g_print("[%6.1f s] %-8s %-6s %s%s\n", Elapsed(), stream, type, line.c_str(),
            written ? "" : " (picture does not decode)");
    g_free(name);
}

// The pipeline, in the child: runs for kPlaySeconds, then stops.
int Play(const std::string& clip, const std::string& busaddr, const std::string& approot)
{
    GstElement* pipeline = gst_pipeline_new("demo");
    GstElement* src = gst_element_factory_make("oxuveskmp4src", nullptr);
    GstElement* tee = gst_element_factory_make("tee", nullptr);
    GstElement* vqdQueue = gst_element_factory_make("queue", nullptr);
    GstElement* vqd = gst_element_factory_make("oxuvqdwrapsink", nullptr);
    GstElement* aiQueue = gst_element_factory_make("queue", nullptr);
    GstElement* ai = gst_element_factory_make("oxutargetdetsink", nullptr);
    if (!src || !tee || !vqdQueue || !vqd || !aiQueue || !ai) {
        g_printerr("[demo] the oxu plug-in or GStreamer's core elements are not on the plug-in path\n");
        return 1;
    }
    g_object_set(src, "path", clip.c_str(), nullptr);
    g_object_set(vqd, "busaddr", busaddr.c_str(), "token", kToken, nullptr);
    g_object_set(ai, "approot", approot.c_str(), "busaddr", busaddr.c_str(), "token", kToken, "target", 3, "display",
                 FALSE, "fps", "2.0", nullptr);
    gst_bin_add_many(GST_BIN(pipeline), src, tee, vqdQueue, vqd, aiQueue, ai, nullptr);
    gst_element_link(src, tee);
    gst_element_link_many(tee, vqdQueue, vqd, nullptr);
    gst_element_link_many(tee, aiQueue, ai, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    g_usleep(kPlaySeconds * G_USEC_PER_SEC);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return 0;
}

// Collects the result of the wait and ends main's loop; the exit status itself is read there
// later.
void OnChildExit(GObject* child, GAsyncResult* result, gpointer done)
{
    g_subprocess_wait_finish(G_SUBPROCESS(child), result, nullptr);
    *static_cast<bool*>(done) = true;
}

} // namespace

int main(int argc, char** argv)
{
    start_time = g_get_monotonic_time();
    gchar* approot = nullptr;
    gchar* out = nullptr;
    gchar* play = nullptr;
    gchar* busaddr = nullptr;
    GOptionEntry entries[] = {
        {"approot", 0, 0, G_OPTION_ARG_FILENAME, &approot, "application root with the AI model files", "DIR"},
        {"out", 0, 0, G_OPTION_ARG_FILENAME, &out, "folder for the clip, the log and the pictures", "DIR"},
        {"play", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_FILENAME, &play, "run the pipeline on CLIP", "CLIP"},
        {"busaddr", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_STRING, &busaddr, "bus of the pipeline", "ADDRESS"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    GOptionContext* options = g_option_context_new("- the oxu plug-in's main job on a clip of its own");
    g_option_context_add_main_entries(options, entries, nullptr);
    g_option_context_add_group(options, gst_init_get_option_group());
    GError* err = nullptr;
    if (!g_option_context_parse(options, &argc, &argv, &err) || !approot || (!play && !out)) {
        g_printerr("%s\n", err ? err->message : "usage: oxu-demo --approot DIR --out DIR");
        return 2;
    }
    g_option_context_free(options);
    if (play) {
        const int rc = Play(play, busaddr ? busaddr : "", approot);
        g_free(play);
        g_free(busaddr);
        g_free(approot);
        return rc;
    }

    const std::string dir = out;
    const std::string log = dir + "/pipeline.log";
    Report report;
    report.pictures = dir + "/pictures";
    g_mkdir_with_parents(report.pictures.c_str(), 0755);
    g_print("[%6.1f s] making the clip: %d frames of a drawn face at 1280x720 (x264enc)\n", Elapsed(),
            oxudraw::kDemoClipFrames);
    const std::string clip = dir + "/face.mp4";
    if (!oxudraw::MakeDemoClip(clip)) {
        g_printerr("[demo] cannot make the clip (x264enc, mp4mux, rawvideoparse)\n");
        return 1;
    }
    DemoBus bus;
    if (!bus.Start(dir, log)) {
        g_printerr("[demo] cannot start dbus-daemon\n");
        return 1;
    }
    g_print("[%6.1f s] private bus at %s\n", Elapsed(), bus.Address().c_str());

    // The demo's client runs on a context of its own.
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GDBusConnection* client =
        g_dbus_connection_new_for_address_sync(bus.Address().c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    if (!client) {
        g_printerr("[demo] cannot connect to the private bus\n");
        return 1;
    }
    guint sub = g_dbus_connection_signal_subscribe(client, nullptr, "org.Vesk.OxuCtl.Gst", nullptr, nullptr, nullptr,
                                                   G_DBUS_SIGNAL_FLAGS_NONE, OnSignal, &report, nullptr);

    g_print("[%6.1f s] playing %s: oxuveskmp4src ! tee ! oxuvqdwrapsink, tee ! oxutargetdetsink target=3 fps=2.0\n",
            Elapsed(), clip.c_str());
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_MERGE);
    g_subprocess_launcher_set_stdout_file_path(launcher, log.c_str());
    GSubprocess* child = g_subprocess_launcher_spawn(launcher, &err, "/proc/self/exe", "--play", clip.c_str(),
                                                     "--busaddr", bus.Address().c_str(), "--approot", approot, nullptr);
    g_object_unref(launcher);
    if (!child) {
        g_printerr("[demo] cannot start the pipeline: %s\n", err ? err->message : "");
        return 1;
    }
    bool done = false;
    g_subprocess_wait_async(child, nullptr, OnChildExit, &done);
    const gint64 deadline = g_get_monotonic_time() + (kPlaySeconds + 30) * G_TIME_SPAN_SECOND;
    while (!done && g_get_monotonic_time() < deadline)
        g_main_context_iteration(ctx, TRUE);
    if (!done) {
        g_printerr("[demo] the pipeline did not stop in time\n");
        g_subprocess_force_exit(child);
        while (!done)
            g_main_context_iteration(ctx, TRUE);
    }
    const bool clean = g_subprocess_get_if_exited(child) && g_subprocess_get_exit_status(child) == 0;
    g_object_unref(child);
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_dbus_connection_signal_unsubscribe(client, sub);
    g_dbus_connection_close_sync(client, nullptr, nullptr);
    g_object_unref(client);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);

    g_print("\n[demo] summary\n");
    for (const auto& [type, n] : report.perType)
        g_print("  %-8s %d events\n", type.c_str(), n);
    for (const auto& [text, n] : report.documents)
        g_print("  %4d x %s\n", n, text.c_str());
    for (const auto& [label, n] : report.labels)
        g_print("  %4d x %s found\n", n, label.c_str());
    g_print("  pipeline console: %s%s\n", log.c_str(), clean ? "" : " (the pipeline did not end cleanly)");
    g_print("  pictures with their boxes: %s\n", report.pictures.c_str());
    const bool ok = report.perType["status"] > 0 && report.perType["vqd"] > 0 && report.aiWithFace > 0;
    g_print("[demo] %s\n", ok ? "status, vqd and ai events with a face found: OK"
                              : "missing status, vqd or ai events with a face found");
    g_free(approot);
    g_free(out);
    return ok ? 0 : 1;
}
