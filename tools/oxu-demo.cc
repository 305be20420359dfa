// oxu-demo: runs the plug-in's main job on an embedded default and prints what
// the plug-in reports. The job is a few seconds of live test video through
// oxucounter; every "oxu" element message is printed as one line, e.g.
//   oxucounter oxufps=25 oxubitrate=0
//   oxuidle
// The counter's tick runs on the default main context, which this program's
// main loop iterates. It ends by itself: after the first "oxuidle" that
// follows the end of the video, or at the deadline. Exit status 0 when at
// least one "oxucounter" message came, 1 otherwise or on a pipeline error.
#include <gst/gst.h>

#include <cstdio>

#include "gst/common/oxumessage.h"

namespace {

// The embedded default job: two seconds of 25 fps video.
constexpr const char* kJob = "videotestsrc is-live=true num-buffers=50 ! video/x-raw,width=320,height=240,framerate=25/1 "
                             "! oxucounter timeout=1 ! fakesink";
constexpr guint kDeadlineSeconds = 5;

struct Demo {
    GMainLoop* loop = nullptr;
    guint deadline = 0; // timeout source id while armed
    bool ended = false; // end of stream seen
    int reports = 0;
    bool failed = false;
};

void PrintOxuMessage(GstMessage* message, Demo& demo)
{
    const char* type = OxuMessageType(message);
    if (!type)
        return;
    const GstStructure* s = gst_message_get_structure(message);
    if (g_strcmp0(type, OXU_MESSAGE_COUNTER) == 0) {
        demo.reports++;
        std::printf("%s oxufps=%s oxubitrate=%s\n", type, gst_structure_get_string(s, "oxufps"),
                    gst_structure_get_string(s, "oxubitrate"));
    } else {
        std::printf("%s\n", type);
    }
    std::fflush(stdout);
    if (g_strcmp0(type, OXU_MESSAGE_IDLE) == 0 && demo.ended)
        g_main_loop_quit(demo.loop);
}

gboolean OnBusMessage(GstBus*, GstMessage* message, gpointer data)
{
    Demo& demo = *static_cast<Demo*>(data);
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ELEMENT:
        PrintOxuMessage(message, demo);
        break;
    case GST_MESSAGE_EOS:
        demo.ended = true;
        break;
    case GST_MESSAGE_ERROR: {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        std::fprintf(stderr, "oxu-demo: %s\n", error->message);
        g_error_free(error);
        demo.failed = true;
        g_main_loop_quit(demo.loop);
        break;
    }
    default:
        break;
    }
    return G_SOURCE_CONTINUE;
}

gboolean OnDeadline(gpointer data)
{
    Demo& demo = *static_cast<Demo*>(data);
    demo.deadline = 0;
    g_main_loop_quit(demo.loop);
    return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(kJob, &error);
    if (!pipeline) {
        std::fprintf(stderr, "oxu-demo: %s\n", error->message);
        g_error_free(error);
        return 1;
    }

    Demo demo;
    demo.loop = g_main_loop_new(nullptr, FALSE);
    GstBus* bus = gst_element_get_bus(pipeline);
    guint watch = gst_bus_add_watch(bus, OnBusMessage, &demo);
    demo.deadline = g_timeout_add_seconds(kDeadlineSeconds, OnDeadline, &demo);

    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        std::fprintf(stderr, "oxu-demo: the pipeline does not start\n");
        demo.failed = true;
    } else {
        g_main_loop_run(demo.loop);
    }

    // The tick that ended the run may have posted a report after its idle
    // message; read it before the way down to NULL flushes the bus.
    while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ELEMENT)) {
        PrintOxuMessage(m, demo);
        gst_message_unref(m);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    g_source_remove(watch);
    if (demo.deadline)
        g_source_remove(demo.deadline);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    g_main_loop_unref(demo.loop);
    return demo.failed || demo.reports == 0 ? 1 : 0;
}
