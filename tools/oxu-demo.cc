// The main job on its embedded default: a private dbus-daemon, a short H.264
// MP4 clip made with GStreamer's encoder, played by oxuveskmp4src into
// oxuvqdwrapsink, and the OxuEvent signals that come back, printed by a D-Bus
// client of the demo's own. Exits 0 once "status" and "vqd" events have
// arrived, 1 otherwise.

#include <gio/gio.h>
#include <gst/gst.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/common/mp4clip.h"

namespace {

constexpr const char* kToken = "demo";

// A session-type bus of the demo's own on a unix socket in a temporary directory.
struct DemoBus {
    std::string dir;
    std::string address;
    GPid pid = 0;

    bool Start()
    {
        gchar* d = g_dir_make_tmp("oxu-demo-XXXXXX", nullptr);
        if (!d)
            return false;
        dir = d;
        g_free(d);
        std::string config = dir + "/bus.conf";
        std::string text = "<busconfig><type>session</type><listen>unix:dir=" + dir +
                           "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        if (!g_file_set_contents(config.c_str(), text.c_str(), -1, nullptr))
            return false;
        std::string arg = "--config-file=" + config;
        const gchar* argv[] = {"dbus-daemon", "--nofork", "--print-address=1", arg.c_str(), nullptr};
        gint out = -1;
        if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                      nullptr, &pid, nullptr, &out, nullptr, nullptr))
            return false;
        // The address is the daemon's first line; wait for it at most 10 s.
        GIOChannel* ch = g_io_channel_unix_new(out);
        GPollFD fd = {out, G_IO_IN, 0};
        gchar* line = nullptr;
        if (g_poll(&fd, 1, 10000) > 0)
            g_io_channel_read_line(ch, &line, nullptr, nullptr, nullptr);
        g_io_channel_unref(ch);
        close(out);
        if (!line)
            return false;
        address = g_strstrip(line);
        g_free(line);
        return !address.empty();
    }

    ~DemoBus()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            g_spawn_close_pid(pid);
        }
        if (!dir.empty()) {
            GDir* d = g_dir_open(dir.c_str(), 0, nullptr);
            for (const gchar* n = d ? g_dir_read_name(d) : nullptr; n; n = g_dir_read_name(d))
                g_unlink((dir + "/" + n).c_str());
            if (d)
                g_dir_close(d);
            g_rmdir(dir.c_str());
        }
    }
};

struct Seen {
    int status = 0;
    int vqd = 0;
};

void OnEvent(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* params,
             gpointer data)
{
    const gchar* type;
    const gchar* msg;
    g_variant_get(params, "(&s&s)", &type, &msg);
    g_print("[demo] OxuEvent from %s: %s %s\n", sender, type, msg);
    auto* seen = static_cast<Seen*>(data);
    seen->status += g_str_equal(type, "status");
    seen->vqd += g_str_equal(type, "vqd");
}

// Twelve seconds of colour bars at 1280 x 720, 25 a second: longer than one
// ten-second status period.
constexpr int kClipFrames = 300;

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    DemoBus bus;
    if (!bus.Start()) {
        g_printerr("[demo] cannot start dbus-daemon\n");
        return 1;
    }
    g_print("[demo] private bus at %s\n", bus.address.c_str());

    // The demo's client runs on a context of its own; the plug-in's control
    // service owns GLib's default one.
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    Seen seen;
    GDBusConnection* client =
        g_dbus_connection_new_for_address_sync(bus.address.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    if (!client) {
        g_printerr("[demo] cannot connect to the private bus\n");
        return 1;
    }
    guint sub = g_dbus_connection_signal_subscribe(client, nullptr, "org.Vesk.OxuCtl.Gst", "OxuEvent", nullptr, nullptr,
                                                   G_DBUS_SIGNAL_FLAGS_NONE, OnEvent, &seen, nullptr);

    g_print("[demo] encoding the clip\n");
    oxutest::TempDir dir;
    const std::string clip = dir.File("demo.mp4");
    oxutest::Mp4Spec spec;
    spec.frames = kClipFrames;
    spec.width = 1280;
    spec.height = 720;
    if (!oxutest::MakeMp4(spec, clip)) {
        g_printerr("[demo] cannot make the MP4 clip (x264enc, mp4mux)\n");
        return 1;
    }

    GstElement* pipeline = gst_pipeline_new("demo");
    GstElement* src = gst_element_factory_make("oxuveskmp4src", nullptr);
    GstElement* sink = gst_element_factory_make("oxuvqdwrapsink", nullptr);
    if (!src || !sink) {
        g_printerr("[demo] oxuveskmp4src or oxuvqdwrapsink is not on the plug-in path\n");
        return 1;
    }
    g_object_set(src, "path", clip.c_str(), nullptr);
    g_object_set(sink, "busaddr", bus.address.c_str(), "token", kToken, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), src, sink, nullptr);
    gst_element_link(src, sink);
    g_print("[demo] playing %s with oxuveskmp4src into oxuvqdwrapsink\n", clip.c_str());
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    // The reader plays 25 access units a second and sends no end-of-stream:
    // give the clip its length and its last documents three more seconds.
    gint64 end = g_get_monotonic_time() + (kClipFrames / 25 + 3) * G_TIME_SPAN_SECOND;
    while (g_get_monotonic_time() < end) {
        if (!g_main_context_iteration(ctx, FALSE))
            g_usleep(20000);
    }

    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_dbus_connection_signal_unsubscribe(client, sub);
    g_dbus_connection_close_sync(client, nullptr, nullptr);
    g_object_unref(client);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);

    g_print("[demo] received %d status and %d vqd events\n", seen.status, seen.vqd);
    return seen.status > 0 && seen.vqd > 0 ? 0 : 1;
}
